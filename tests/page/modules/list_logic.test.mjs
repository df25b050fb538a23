// Filtering, search and sort of the list, and the values derived from a row.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageModule } from './support.mjs';
import { server } from '../support/fixtures.mjs';

const { filterSearchSort, tabSourceRows, parseDistanceMax } = await pageModule('filters');
const { latencyLabel, pingValue, playersLabel, rankValue } = await pageModule('rows');
const { defaultTabFilters, state } = await pageModule('state');

const names = (rows) => rows.map((r) => r.name);

test('derived values: latency, players and rank read strangers\' numbers leniently', () => {
    const cases = [
        // overrides, latency label, sort value, players, rank
        [{ ping: 35, ping_ok: true }, '35 ms', 35, '10/20', 1],
        [{ ping: 1.5 }, '—', 99999, '10/20', 1], // below 2 ms is no measurement
        [{ ping_label: '48 ms' }, '48 ms', 48, '10/20', 1],
        [{ online: false, status: 0, ping: 40 }, '—', 99999, '10/20', 1],
        [{ ping_probe_done: true, ping_ok: false, ping: 30 }, '—', 99999, '10/20', 1],
        [{ online_players: 12, bots: 3, max_players: '64' }, '—', 99999, '9(3)/0', 1],
        [{ online_players: 2, bots: 5 }, '—', 99999, '0(5)/20', 1],
        [{ rank: '0' }, '—', 99999, '10/20', null],
        [{ rank: 'x' }, '—', 99999, '10/20', null],
        [{ rank: '7' }, '—', 99999, '10/20', 7],
    ];
    for (const [overrides, label, value, players, rank] of cases) {
        const row = server(0, overrides);
        const what = JSON.stringify(overrides);
        assert.equal(latencyLabel(row), label, what);
        assert.equal(pingValue(row), value, what);
        assert.equal(playersLabel(row), players, what);
        assert.equal(rankValue(row), rank, what);
    }
});

test('sorts: rank without a rank last, players by humans, latency with failures last', () => {
    const rows = [
        server(0, { name: 'b', rank: null, online_players: 5, ping: 80 }),
        server(1, { name: 'a', rank: null, online_players: 5, ping: 20 }),
        server(2, { name: 'c', rank: 2, online_players: 9, bots: 8, ping_probe_done: true, ping_ok: false }),
        server(3, { name: 'd', rank: 1, online_players: 3, ping: 50 }),
    ];
    const f = defaultTabFilters();
    assert.deepEqual(names(filterSearchSort(rows, f, 'rank', true)), ['d', 'c', 'a', 'b']);
    assert.deepEqual(names(filterSearchSort(rows, f, 'rank', false)), ['c', 'd', 'a', 'b']);
    // Equal human counts fall back to rank, then name; descending turns the whole order.
    assert.deepEqual(names(filterSearchSort(rows, f, 'players', false)), ['b', 'a', 'd', 'c']);
    assert.deepEqual(names(filterSearchSort(rows, f, 'ping', true)), ['a', 'd', 'b', 'c']);
    assert.deepEqual(names(rows), ['b', 'a', 'c', 'd'], 'the source is left as it was');
});

test('filters combine with the search, and the mode filter goes by the known modes', () => {
    state.gameModes = [{ id: 'surf', name: 'Surf' }];
    const rows = [
        server(0, { name: 'Surf DE', mod: 'Surf', location: 'de', distance_km: 90 }),
        server(1, { name: 'Surf FR', mod: 'Surf', location: 'FR', distance_km: 900 }),
        server(2, { name: 'Comp', location: 'DE', distance_km: 50 }),
    ];
    const run = (overrides, query = '') => names(filterSearchSort(rows, { ...defaultTabFilters(), search: query, ...overrides }, 'rank', true));
    assert.deepEqual(run({ gameModes: ['surf'] }), ['Surf DE', 'Surf FR']);
    assert.deepEqual(run({ gameModes: ['unknown'] }), []);
    assert.deepEqual(run({ countries: ['DE'] }), ['Surf DE', 'Comp'], 'country codes in any case');
    assert.deepEqual(run({ distanceRange: '0-100' }, ' surf '), ['Surf DE']);
    assert.deepEqual(run({ gameModes: 'not a list', countries: null }), ['Surf DE', 'Surf FR', 'Comp'], 'stored junk counts as none');
    state.gameModes = [];
});

test('distance ranges: the upper bound, or none', () => {
    const cases = [['0-500', 500], ['0-', null], ['', null], ['500', null], ['0-abc', null], ['0- 1500 ', 1500]];
    for (const [text, want] of cases) assert.equal(parseDistanceMax(text), want, text);
});

test('tab sources: favourites and history take the live rows, placeholders until a list arrives', () => {
    const live = [server(0), server(1, { name: 'Live One', online_players: 7 })];
    const favorites = new Set([live[1].address, '127.0.0.9:27015']);
    assert.deepEqual(names(tabSourceRows('favorites', live, favorites, [])), ['Live One']);
    const placeholders = tabSourceRows('favorites', [], favorites, []);
    assert.deepEqual(names(placeholders), [live[1].address, '127.0.0.9:27015']);
    assert.equal(placeholders[0].online, true);

    const history = [
        { address: live[1].address, name: 'Old name', status: 0 },
        { address: '127.0.0.8:27015', name: 'Gone', status: 1 },
        { address: '127.0.0.7:27015', name: 'Gone offline', status: 0 },
    ];
    const rows = tabSourceRows('history', live, new Set(), history);
    assert.deepEqual(names(rows), ['Live One', 'Gone', 'Gone offline'], 'newest first, live values');
    assert.deepEqual(rows.map((r) => r.online), [true, true, false]);
    assert.notEqual(rows[0], live[1], 'a copy, not the live row');
});
