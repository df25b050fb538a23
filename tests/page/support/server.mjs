// A tiny static server for the assembled page on 127.0.0.1. It serves the fake runtime in place
// of the host's, puts its own origin where the host puts the directory's image origin, and
// answers flag and map requests with small images (the flag of ZZ is missing, as a flag the
// directory does not have).
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import { join, normalize, extname, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

const TYPES = {
    '.html': 'text/html; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.webp': 'image/webp',
    '.svg': 'image/svg+xml',
    '.woff2': 'font/woff2',
    '.ttf': 'font/ttf',
};

const FLAG_SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="20" height="14"><rect width="20" height="14" fill="#36c"/></svg>';

export function defaultDistDir() {
    return process.env.KV_FRONTEND_DIST || join(here, '..', '..', '..', 'build', 'page', 'frontend-dist');
}

// imgOrigin: the origin the page's image policy allows besides its own (default: this server).
export async function startPageServer(distDir = defaultDistDir(), { imgOrigin = '' } = {}) {
    const runtime = await readFile(join(here, 'fake_runtime.js'));
    const requests = [];
    let origin = '';
    const server = http.createServer(async (req, res) => {
        const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
        requests.push(path);
        const send = (status, type, body, cache = 'no-store') => {
            res.writeHead(status, { 'Content-Type': type, 'Cache-Control': cache });
            res.end(body);
        };
        if (path === '/runtime.js') return send(200, TYPES['.js'], runtime);
        // Images are cacheable, as the directory serves them.
        if (path === '/img/flags/ZZ.svg') return send(404, 'text/plain', 'not found');
        if (/^\/img\/flags\/[A-Z0-9_-]+\.svg$/.test(path)) return send(200, TYPES['.svg'], FLAG_SVG, 'max-age=3600');
        const rel = normalize(path === '/' ? '/index.html' : path).replace(/^(\.\.[/\\])+/, '');
        try {
            let body = await readFile(join(distDir, rel));
            if (rel === '/index.html') body = Buffer.from(body.toString('utf8').replaceAll('%KV_IMG_ORIGIN%', imgOrigin || origin));
            send(200, TYPES[extname(rel)] || 'application/octet-stream', body);
        } catch {
            send(404, 'text/plain', 'not found');
        }
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    origin = `http://127.0.0.1:${server.address().port}`;
    return {
        origin,
        imgOrigin: imgOrigin || origin,
        url: `${origin}/index.html`,
        requests,
        close: () => new Promise((resolve) => server.close(resolve)),
    };
}
