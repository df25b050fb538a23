// The page's modules as the host serves them, imported straight into node: the pure ones need
// no document.
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { defaultDistDir } from '../support/server.mjs';

export function pageModule(name) {
    return import(pathToFileURL(join(defaultDistDir(), 'js', `${name}.js`)).href);
}
