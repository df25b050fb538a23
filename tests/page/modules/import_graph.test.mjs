// The page's modules import one way: no circle, and no module imports from a layer above its
// own (the layers as frontend/README.md lists them). Read from the sources, not the assembled
// page, so that the check needs no build.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

const ROOT = new URL('../../../frontend/', import.meta.url);
const SRC = new URL('src/', ROOT);

// Every static import and re-export of a sibling module ('./name.js'), by module name.
export function importsOf(source) {
    const out = new Set();
    const pattern = /^\s*(?:import|export)\s[^;]*?\sfrom\s+['"]\.\/([\w-]+)\.js['"]|^\s*import\s+['"]\.\/([\w-]+)\.js['"]/gm;
    for (const m of source.matchAll(pattern)) out.add(m[1] || m[2]);
    return out;
}

function readGraph() {
    const graph = new Map();
    for (const file of readdirSync(SRC)) {
        const m = /^([\w-]+)\.js(?:\.in)?$/.exec(file);
        if (m) graph.set(m[1], importsOf(readFileSync(new URL(file, SRC), 'utf8')));
    }
    return graph;
}

// One circle of the graph as a path (first module repeated at the end), or null.
export function findCycle(graph) {
    const colour = new Map(); // absent: not seen; 1: on the current path; 2: done
    const path = [];
    const visit = (name) => {
        colour.set(name, 1);
        path.push(name);
        for (const next of graph.get(name) || []) {
            if (colour.get(next) === 1) return [...path.slice(path.indexOf(next)), next];
            if (!colour.has(next)) {
                const found = visit(next);
                if (found) return found;
            }
        }
        path.pop();
        colour.set(name, 2);
        return null;
    };
    for (const name of [...graph.keys()].sort()) {
        if (colour.has(name)) continue;
        const found = visit(name);
        if (found) return found;
    }
    return null;
}

// The README's numbered layer list: "1. `config`, `bridge` — …", lowest first.
function readLayers() {
    const text = readFileSync(new URL('README.md', ROOT), 'utf8');
    const section = text.split(/^## /m).find((s) => s.startsWith('Modules'));
    assert.ok(section, 'frontend/README.md has a "Modules" section');
    const layerOf = new Map();
    for (const line of section.split('\n')) {
        const m = /^(\d+)\.\s+(.*)$/.exec(line);
        if (!m) continue;
        const names = m[2].split('—')[0].matchAll(/`([\w-]+)`/g);
        for (const [, name] of names) layerOf.set(name, Number(m[1]));
    }
    return layerOf;
}

test('the check finds a circle where there is one, and none in a tree', () => {
    const g = (edges) => new Map(Object.entries(edges).map(([k, v]) => [k, new Set(v)]));
    assert.deepEqual(findCycle(g({ a: ['b'], b: ['c'], c: ['a'] })), ['a', 'b', 'c', 'a']);
    assert.deepEqual(findCycle(g({ a: ['b', 'c'], b: ['c'], c: [], d: ['d'] })), ['d', 'd']);
    assert.equal(findCycle(g({ a: ['b', 'c'], b: ['c'], c: [] })), null);
    const src = "import { x } from './one.js';\nexport { y } from \"./two.js\";\nimport './three.js';\n" +
        "import {\n  a,\n  b,\n} from './four.js';\nconst s = \"import z from './not.js'\";\n";
    assert.deepEqual([...importsOf(src)].sort(), ['four', 'one', 'three', 'two']);
});

test('frontend/src imports in no circle', () => {
    const graph = readGraph();
    assert.ok(graph.size > 10, `read ${graph.size} modules`);
    const cycle = findCycle(graph);
    assert.equal(cycle, null, cycle ? `import circle: ${cycle.join(' → ')}` : '');
});

test('every module has a layer in the README and imports only from its layer or below', () => {
    const graph = readGraph();
    const layerOf = readLayers();
    const problems = [];
    for (const [name, imports] of graph) {
        if (!layerOf.has(name)) {
            problems.push(`${name} has no layer`);
            continue;
        }
        for (const dep of imports) {
            if (!graph.has(dep)) problems.push(`${name} imports ${dep}, which does not exist`);
            else if (layerOf.get(dep) > layerOf.get(name)) problems.push(`${name} (layer ${layerOf.get(name)}) imports ${dep} (layer ${layerOf.get(dep)})`);
        }
    }
    for (const name of layerOf.keys()) if (!graph.has(name)) problems.push(`the README lists ${name}, which does not exist`);
    assert.deepEqual(problems, []);
});
