// "servers-updated" as a delta of the version the page holds: every shape of tick draws exactly
// what the whole state of that version draws, and a delta of another version makes the page take
// the whole state from GetInitialState.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowserEnv, openPage, callsOf } from './support/harness.mjs';
import { server, uiState } from './support/fixtures.mjs';

const env = useBrowserEnv();

// Hands the page a push; `whole` becomes what GetInitialState and RefreshServers answer.
async function deliver(page, payload, whole) {
    await page.evaluate(([p, w]) => {
        if (w) window.__kvFake.setState(w);
        window.__kvFake.emit('servers-updated', p);
    }, [payload, whole]);
}

// What the list shows: per drawn row its address, name, players and selection; the count label
// and the status line.
function snapshot(page) {
    return page.evaluate(() => ({
        rows: Array.from(document.querySelectorAll('#list-body .server-row'), (r) => [
            r.querySelector('.cell-server__ip').textContent,
            r.querySelector('.cell-server__name-text').textContent,
            r.querySelector('.cell-players').textContent,
            r.classList.contains('is-selected'),
        ]),
        count: document.getElementById('server-count').textContent,
        status: document.getElementById('status-text').textContent,
    }));
}

// Fourteen rows; three share rank and name, so that only their addresses order them.
function baseRows() {
    return Array.from({ length: 14 }, (_, i) => server(i, i >= 5 && i <= 7 ? { rank: 6, name: 'Tied' } : { online_players: i % 5 }));
}

function wholeAfter(rows, delta) {
    const byAddress = new Map(rows.map((r) => [r.address, r]));
    for (const a of delta.removed) byAddress.delete(a);
    for (const r of delta.changed ?? []) byAddress.set(r.address, r);
    for (const p of delta.patched ?? []) byAddress.set(p.address, { ...byAddress.get(p.address), ...p });
    for (const r of delta.added) byAddress.set(r.address, r);
    return [...byAddress.values()];
}

const fresh = (i, overrides) => server(100 + i, { address: `127.0.2.${i}:27015`, ...overrides });

// Tick shapes: each makes a delta of the rows it is given.
const SHAPES = [
    ['adds', (rows) => ({ added: [fresh(1, { rank: 0.5 }), fresh(2, { rank: 6, name: 'Tied' }), fresh(3, { rank: 99 })], changed: [], removed: [] })],
    ['removes', (rows) => ({ added: [], changed: [], removed: [rows[0].address, rows[6].address, rows[13].address] })],
    ['changes', (rows) => ({ added: [], changed: [2, 5, 9, 11].map((i) => ({ ...rows[i], online_players: 7, ping: 30 + i, ping_label: `${30 + i} ms`, name: `${rows[i].name}*` })), removed: [] })],
    ['patches: the fields that changed, one moving its row', (rows) => ({ added: [], changed: [], patched: [{ address: rows[3].address, online_players: 8, players_label: '8/10' }, { address: rows[10].address, rank: 0.2 }, { address: rows[6].address, name: 'Tied' }], removed: [] })],
    ['a change moves rows across the sort', (rows) => ({ added: [], changed: [{ ...rows[13], rank: 0.1 }, { ...rows[0], rank: 100 }, { ...rows[7], rank: 6, name: 'Tied' }], removed: [] })],
    ['adds, removes and changes at once', (rows) => ({ added: [fresh(4, { rank: 3 })], changed: [{ ...rows[4], online_players: 0, rank: 12.5 }], removed: [rows[2].address, rows[5].address] })],
];

// Runs the shapes in the page's present sort and filters: each from a fresh whole state, then
// compared with the whole state of the same version.
async function runShapes(page, version) {
    for (const [shape, make] of SHAPES) {
        const rows = baseRows();
        await deliver(page, uiState(rows, { version: ++version }));
        await page.click('#list-body .server-row:nth-child(3)');
        const selected = (await snapshot(page)).rows.find((r) => r[3])[0];
        const delta = { delta: true, base: version, version: version + 1, ...make(rows) };
        const whole = uiState(wholeAfter(rows, delta), { version: ++version });
        await deliver(page, { ...uiState([]), ...delta, servers: undefined }, whole);
        const fromDelta = await snapshot(page);
        await deliver(page, whole);
        const fromWhole = await snapshot(page);
        assert.deepEqual(fromDelta, fromWhole, shape);
        assert.ok(fromDelta.count.endsWith(`${whole.servers.length} servers`), `${shape}: ${fromDelta.count}`);
        if (!delta.removed.includes(selected)) assert.equal(fromDelta.rows.find((r) => r[3])?.[0], selected, `${shape}: the selection follows its server`);
    }
    return version;
}

test('every tick shape draws what the whole state draws, in any sort and filter', async () => {
    const { page, context, errors } = await openPage(env, { init: { state: uiState(baseRows(), { version: 1 }) } });
    let version = await runShapes(page, 1);
    await page.click('.sort-btn[data-sort="players"]');
    await page.fill('#search', 'e');
    version = await runShapes(page, version);
    await page.click('.sort-btn[data-sort="ping"]');
    await page.fill('#search', '');
    await page.setChecked('#hide-empty', true);
    await runShapes(page, version);
    assert.deepEqual(await callsOf(page, 'GetInitialState'), [[{ deltas: true }]], 'no delta fell back to the whole state');
    assert.deepEqual(errors, []);
    await context.close();
});

test('a whole state between deltas, a refresh and a delta of another version', async () => {
    const { page, context, errors } = await openPage(env, { init: { state: uiState(baseRows(), { version: 5 }) } });
    const rows = baseRows();
    const step = async (payload, whole) => {
        await deliver(page, payload, whole);
        return snapshot(page);
    };
    const drawnOf = async (whole) => {
        const other = await openPage(env, { init: { state: whole } });
        const shown = await snapshot(other.page);
        await other.context.close();
        return shown;
    };

    // A whole state (a resync pushed by the back end), then a delta on its version.
    const resynced = rows.slice(3).map((r) => ({ ...r, online_players: 9 }));
    await step(uiState(resynced, { version: 9 }));
    let delta = { delta: true, base: 9, version: 10, added: [fresh(1, { rank: 2.5 })], changed: [], removed: [resynced[0].address] };
    let shown = await step({ ...uiState([]), ...delta, servers: undefined });
    assert.deepEqual(shown, await drawnOf(uiState(wholeAfter(resynced, delta), { version: 10 })), 'a delta on a pushed whole state');

    // A refresh answers a whole state; the next delta builds on its version.
    const refreshed = rows.slice(0, 6);
    await page.evaluate((w) => window.__kvFake.setState(w), uiState(refreshed, { version: 11 }));
    await page.click('#refresh-btn');
    await page.waitForFunction(() => document.getElementById('server-count').textContent === '6 servers');
    delta = { delta: true, base: 11, version: 12, added: [], changed: [{ ...refreshed[1], rank: 50 }], removed: [refreshed[0].address] };
    shown = await step({ ...uiState([]), ...delta, servers: undefined });
    assert.deepEqual(shown, await drawnOf(uiState(wholeAfter(refreshed, delta), { version: 12 })), 'a delta on a refreshed state');
    const initialCalls = (await callsOf(page, 'GetInitialState')).length;

    // A delta of a version the page does not hold is not applied: the whole state is asked for.
    const current = rows.slice(7).map((r) => ({ ...r, name: `Now ${r.name}` }));
    const stale = { delta: true, base: 30, version: 31, added: [fresh(9, { rank: 0.1 })], changed: [], removed: [] };
    await deliver(page, { ...uiState([]), ...stale, servers: undefined }, uiState(current, { version: 40 }));
    await page.waitForFunction(() => document.getElementById('server-count').textContent === '7 servers');
    assert.equal((await callsOf(page, 'GetInitialState')).length, initialCalls + 1);
    shown = await snapshot(page);
    assert.deepEqual(shown, await drawnOf(uiState(current, { version: 40 })), 'the whole state replaces the list');
    // ...and its version is the page's now.
    delta = { delta: true, base: 40, version: 41, added: [], changed: [], removed: [current[0].address] };
    shown = await step({ ...uiState([]), ...delta, servers: undefined });
    assert.equal(shown.count, '6 servers');
    assert.equal((await callsOf(page, 'GetInitialState')).length, initialCalls + 1);
    // A patch of a row the page does not hold cannot be applied: the whole state is asked for.
    const later = current.slice(2);
    const unpatchable = { delta: true, base: 41, version: 42, added: [], changed: [], patched: [{ address: '127.0.9.9:27015', online_players: 3 }], removed: [] };
    await deliver(page, { ...uiState([]), ...unpatchable, servers: undefined }, uiState(later, { version: 50 }));
    await page.waitForFunction(() => document.getElementById('server-count').textContent === '5 servers');
    assert.equal((await callsOf(page, 'GetInitialState')).length, initialCalls + 2);
    assert.deepEqual(await snapshot(page), await drawnOf(uiState(later, { version: 50 })), 'the whole state replaces the list');
    assert.deepEqual(errors, []);
    await context.close();
});

// The window off screen: the page's document is hidden (WebKit says so when the window leaves the
// screen); here the document's visibility is set by hand, since a headless browser stays visible.
async function setHidden(page, hidden) {
    await page.evaluate((h) => {
        if (!('__kvHidden' in window)) {
            Object.defineProperty(document, 'hidden', { configurable: true, get: () => window.__kvHidden });
            Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (window.__kvHidden ? 'hidden' : 'visible') });
        }
        window.__kvHidden = h;
        document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
}

// What the first frame after the document is visible again shows: nothing (the list out of sight)
// or the addresses and names of its rows.
async function showAndReadFirstFrame(page) {
    await page.evaluate(() => {
        window.__kvFirstFrame = new Promise((resolve) => {
            document.addEventListener('visibilitychange', () => requestAnimationFrame(() => {
                const body = document.getElementById('list-body');
                const seen = getComputedStyle(body).opacity !== '0' && getComputedStyle(body).visibility !== 'hidden';
                resolve(seen ? Array.from(body.querySelectorAll('.server-row'), (r) => r.querySelector('.cell-server__name-text').textContent) : null);
            }), { once: true });
        });
    });
    await setHidden(page, false);
    return page.evaluate(() => window.__kvFirstFrame);
}

// After a hidden period with ticks, the first frame after a show never has the rows of before: the
// show's push ("shown") comes before that frame, or the frame has no rows and the push brings them.
test('the first frame after a show has the current rows or none', async () => {
    const { page, context, errors } = await openPage(env, { init: { state: uiState(baseRows(), { version: 1 }) } });
    let version = 1;
    const ticked = (tag) => baseRows().map((r) => ({ ...r, name: `${r.name} ${tag}` }));
    const namesNow = () => page.evaluate(() => Array.from(document.querySelectorAll('#list-body .server-row'), (r) => r.querySelector('.cell-server__name-text').textContent));

    // The show's push before the first frame (the host queues it ahead of the map).
    await setHidden(page, true);
    let current = ticked('a');
    await deliver(page, { ...uiState(current, { version: ++version }), shown: true });
    let first = await showAndReadFirstFrame(page);
    assert.deepEqual(first, (await namesNow()), 'the push applied while hidden is what the first frame has');
    assert.ok(first.length > 0 && first.every((n) => n.endsWith(' a')), `first frame: ${first}`);

    // The push after the first frame: that frame has no rows; the push brings the current ones.
    // A push of before the hide that arrives late (no "shown") does not bring the list back.
    await setHidden(page, true);
    await deliver(page, uiState(ticked('late'), { version: ++version }));
    first = await showAndReadFirstFrame(page);
    assert.equal(first, null, 'no rows of before the show on its first frame');
    current = ticked('b');
    const delta = { delta: true, base: version, version: version + 1, added: [], changed: current, removed: [] };
    version += 1;
    await deliver(page, { ...uiState([]), ...delta, servers: undefined, shown: true });
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('list-body')).opacity), '1');
    const drawn = await namesNow();
    assert.ok(drawn.length > 0 && drawn.every((n) => n.endsWith(' b')), `after the push: ${drawn}`);

    // A show's push that does not fit the version held: the list shows with the whole state.
    await setHidden(page, true);
    current = ticked('c');
    const stale = { delta: true, base: 99, version: 100, added: [], changed: [], removed: [], shown: true };
    await deliver(page, { ...uiState([]), ...stale, servers: undefined }, uiState(current, { version: 120 }));
    await setHidden(page, false);
    await page.waitForFunction(() => getComputedStyle(document.getElementById('list-body')).opacity === '1');
    assert.ok((await namesNow()).every((n) => n.endsWith(' c')));
    assert.deepEqual(errors, []);
    await context.close();
});
