// Deltas of the server list merged by address, and the drawn list kept up incrementally: after
// every random tick it must equal the page's own full filter and sort of the same rows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageModule } from './support.mjs';
import { server } from '../support/fixtures.mjs';

const { indexRows, mergeDelta } = await pageModule('delta');
const { recomputeList, upkeep } = await pageModule('listmodel');
const { filterSearchSort, getTabSourceRows } = await pageModule('filters');
const { defaultTabFilters, state } = await pageModule('state');

// mulberry32: the same ticks on every run.
function random(seed) {
    let a = seed >>> 0;
    return () => {
        a = (a + 0x6d2b79f5) >>> 0;
        let t = a;
        t = Math.imul(t ^ (t >>> 15), t | 1);
        t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
}

const NAMES = ['Alpha', 'alpha', 'Bravo', 'Échelle', 'Zulu', 'Surf City', ''];
const MODES = ['Competitive', 'Surf', 'Retake'];
const COUNTRIES = ['DE', 'fr', 'US', ''];

// Rows with many ties (names, ranks, players, pings repeat), so that the address decides often.
function randomRow(rnd, id) {
    const pick = (list) => list[Math.floor(rnd() * list.length)];
    const probed = rnd() < 0.2;
    return server(id, {
        address: `10.${(id >> 16) & 255}.${(id >> 8) & 255}.${id & 255}:27015`,
        name: pick(NAMES),
        mod: pick(MODES),
        location: pick(COUNTRIES),
        rank: rnd() < 0.15 ? null : 1 + Math.floor(rnd() * 40),
        online_players: Math.floor(rnd() * 12),
        bots: rnd() < 0.3 ? 2 : 0,
        max_players: 10,
        ping: rnd() < 0.3 ? 0 : Math.floor(rnd() * 90),
        ping_probe_done: probed,
        ping_ok: probed && rnd() < 0.5,
        online: rnd() < 0.9,
        status: 1,
        distance_km: rnd() < 0.2 ? null : Math.floor(rnd() * 3000),
    });
}

// A tick of the given shape over `rows`: removed addresses, changed and added whole rows.
function randomTick(rnd, rows, nextId, { adds = 5, removes = 5, changes = 20 } = {}) {
    const picked = new Set();
    const take = () => {
        for (let tries = 0; tries < 50 && rows.length > 0; tries++) {
            const row = rows[Math.floor(rnd() * rows.length)];
            if (!picked.has(row.address)) {
                picked.add(row.address);
                return row;
            }
        }
        return null;
    };
    const removed = [];
    for (let i = 0; i < removes; i++) {
        const row = take();
        if (row) removed.push(row.address);
    }
    const changed = [];
    const patched = [];
    for (let i = 0; i < changes; i++) {
        const row = take();
        if (!row) continue;
        // Some changes move the row across the sort, some change only what no sort reads; some
        // come as whole rows, some as the fields that changed.
        const fresh = randomRow(rnd, row.id);
        const roll = rnd();
        if (roll < 0.2) changed.push({ ...row, map: `de_${i}` });
        else if (roll < 0.4) patched.push({ address: row.address, map: `de_${i}` });
        else if (roll < 0.6) patched.push({ address: row.address, rank: fresh.rank, online_players: fresh.online_players });
        else changed.push({ ...fresh, address: row.address, id: row.id });
    }
    const added = [];
    for (let i = 0; i < adds; i++) added.push(randomRow(rnd, nextId.value++));
    return { delta: true, added, changed, patched, removed };
}

// Applies a delta the slow, obvious way: the whole state it stands for.
function wholeAfter(rows, delta) {
    const byAddress = new Map(rows.map((r) => [r.address, r]));
    for (const a of delta.removed) byAddress.delete(a);
    for (const r of delta.changed ?? []) byAddress.set(r.address, r);
    for (const p of delta.patched ?? []) byAddress.set(p.address, { ...byAddress.get(p.address), ...p });
    for (const r of delta.added) byAddress.set(r.address, r);
    return [...byAddress.values()];
}

const addresses = (rows) => rows.map((r) => r.address);
const sortedAddresses = (rows) => addresses(rows).sort();

test('a delta merged by address gives the rows of the whole state it stands for', () => {
    const rows = [server(0), server(1), server(2), server(3)];
    const index = indexRows(rows);
    const changedRow = { ...rows[1], name: 'Renamed' };
    const added = server(9);
    const delta = { added: [added], changed: [changedRow], removed: [rows[0].address, '127.9.9.9:1'] };
    const { rows: after, gone, came } = mergeDelta(rows, index, delta);
    assert.deepEqual(sortedAddresses(after), sortedAddresses(wholeAfter(rows, delta)));
    assert.equal(after.find((r) => r.address === changedRow.address), changedRow, 'the changed row replaces the old one');
    assert.deepEqual(new Set(gone), new Set([rows[0], rows[1]]), 'the removed row and the old changed row went');
    assert.deepEqual(new Set(came), new Set([changedRow, added]));
    assert.equal(rows.length, 4, 'the held rows are left as they were');
    for (const [address, i] of index) assert.equal(after[i].address, address, 'the index follows the new rows');
    assert.equal(index.size, after.length);
    // Lenient reading: a change of an unknown address adds it, an add of a known one changes it.
    const again = mergeDelta(after, index, { added: [{ ...added, name: 'Again' }], changed: [server(7)], removed: [] });
    assert.deepEqual(sortedAddresses(again.rows), sortedAddresses([...after, server(7)]));
    assert.equal(again.rows.find((r) => r.address === added.address).name, 'Again');
    // A later mention of an address wins: removed, then changed twice, then added.
    const held = again.rows.find((r) => r.address === rows[2].address);
    const last = { ...held, name: 'Last' };
    const twice = mergeDelta(again.rows, index, { removed: [held.address], changed: [{ ...held, name: 'First' }, { ...held, name: 'Second' }], added: [last] });
    assert.equal(twice.rows.find((r) => r.address === held.address), last);
    assert.deepEqual(twice.replaced, [held, last]);
    assert.equal(twice.rows.length, again.rows.length);
    // A patch changes the fields it names, in a new row; one of a row not held takes nothing.
    const patchedRow = twice.rows.find((r) => r.address === rows[3].address);
    const patched = mergeDelta(twice.rows, index, { patched: [{ address: patchedRow.address, online_players: 7 }] });
    const now = patched.rows.find((r) => r.address === patchedRow.address);
    assert.deepEqual(now, { ...patchedRow, online_players: 7 });
    assert.deepEqual(Object.keys(now), Object.keys(patchedRow), 'the row keeps its fields in their order');
    assert.deepEqual(patched.replaced, [patchedRow, now]);
    const indexBefore = new Map(index);
    assert.equal(mergeDelta(patched.rows, index, { removed: [now.address], patched: [{ address: '127.9.9.9:1', map: 'x' }] }), null);
    assert.equal(mergeDelta(patched.rows, index, { removed: [now.address], patched: [{ address: now.address, map: 'x' }] }), null, 'a patch of a row removed by the same delta');
    assert.deepEqual(index, indexBefore, 'a delta not taken leaves the index');
    assert.equal(indexRows([server(0), server(0)]), null, 'an address twice cannot take a delta');
});

test('the incremental list equals the full filter and sort over random ticks, every key and direction', () => {
    const filterSets = [
        ['defaults', {}],
        ['search and player filters', { search: 'al', hideEmpty: true, hideOffline: false }],
        ['latency limit', { latencyMax: 80, hideOffline: false }],
        ['modes, countries, distance', { gameModes: ['surf', 'comp'], countries: ['de', 'FR'], distanceRange: '0-1500', hideUnpingable: true }],
    ];
    state.gameModes = [{ id: 'surf', name: 'Surf' }, { id: 'comp', name: 'Competitive' }];
    let seed = 1;
    for (const tab of ['internet', 'favorites']) {
        for (const sortBy of ['rank', 'players', 'ping']) {
            for (const ascending of [true, false]) {
                for (const [label, overrides] of filterSets) {
                    const rnd = random(seed++);
                    const nextId = { value: 1 };
                    let rows = Array.from({ length: 300 }, () => randomRow(rnd, nextId.value++));
                    const filters = { ...defaultTabFilters(), ...overrides };
                    Object.assign(state, { tab, sortBy, sortAsc: ascending, selectedIndex: -1, selectedAddress: '' });
                    state.tabFilters[tab] = filters;
                    state.favorites = new Set(rows.filter(() => rnd() < 0.5).map((r) => r.address));
                    state.servers = rows;
                    let index = indexRows(rows);
                    recomputeList({});
                    for (let k = 0; k < 40; k++) {
                        const what = `${tab} ${sortBy} ${ascending ? 'asc' : 'desc'}, ${label}, tick ${k}`;
                        const delta = randomTick(rnd, rows, nextId, { adds: Math.floor(rnd() * 8), removes: Math.floor(rnd() * 8), changes: Math.floor(rnd() * 40) });
                        for (const r of delta.added) if (rnd() < 0.5) state.favorites.add(r.address);
                        if (delta.added.length > 0 && tab === 'favorites') {
                            // A favourite added from another tab is a change of the tab's rows, announced alone.
                            recomputeList({});
                        }
                        const merged = mergeDelta(rows, index, delta);
                        assert.deepEqual(sortedAddresses(merged.rows), sortedAddresses(wholeAfter(rows, delta)), what);
                        const before = rows;
                        rows = merged.rows;
                        state.servers = rows;
                        const sorts = upkeep.sorts;
                        recomputeList({ delta: { before, gone: merged.gone, came: merged.came, replaced: merged.replaced } });
                        assert.equal(upkeep.sorts, sorts, `${what}: a tick sorted the list anew`);
                        const reference = filterSearchSort(getTabSourceRows(), filters, sortBy, ascending);
                        assert.deepEqual(addresses(state.filtered), addresses(reference), what);
                        // The very rows of the state, not an older row of the same server.
                        assert.ok(state.filtered.every((row, i) => row === reference[i]), `${what}: a stale row is drawn`);
                        if (k % 10 === 9) {
                            // A keystroke or another filter between ticks walks the kept order.
                            filters.search = filters.search === '' ? 'a' : '';
                            recomputeList({});
                            assert.deepEqual(addresses(state.filtered), addresses(filterSearchSort(getTabSourceRows(), filters, sortBy, ascending)), `${what}, search changed`);
                        }
                        // Now and then the whole state, in another order: the same list.
                        if (k % 13 === 12) {
                            rows = rows.slice().reverse();
                            index = indexRows(rows);
                            const drawn = addresses(state.filtered);
                            state.servers = rows;
                            recomputeList({});
                            assert.deepEqual(addresses(state.filtered), drawn, `${what}, whole state in another order`);
                        }
                    }
                }
            }
        }
    }
    state.gameModes = [];
    state.favorites = new Set();
    state.tab = 'internet';
});

test('the selection follows its server when a delta moves it across the list', () => {
    const rows = Array.from({ length: 30 }, (_, i) => server(i));
    Object.assign(state, { tab: 'internet', sortBy: 'rank', sortAsc: true, selectedIndex: -1, selectedAddress: '' });
    state.tabFilters.internet = defaultTabFilters();
    state.servers = rows;
    const index = indexRows(rows);
    recomputeList({});
    state.selectedIndex = 3;
    state.selectedAddress = rows[3].address;
    const moved = { ...rows[3], rank: 1000 };
    const merged = mergeDelta(rows, index, { added: [], changed: [moved], removed: [rows[0].address] });
    state.servers = merged.rows;
    recomputeList({ delta: { before: rows, gone: merged.gone, came: merged.came, replaced: merged.replaced } });
    assert.equal(state.selectedAddress, rows[3].address);
    assert.equal(state.selectedIndex, 28, 'last of the 29 rows');
    assert.equal(state.filtered[state.selectedIndex], moved);
});
