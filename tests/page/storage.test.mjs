// Favourites, history and the saved tab filters in local storage.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowserEnv, openPage, settle, push, rowNames, rowAddresses, statusLine } from './support/harness.mjs';
import { server, servers, uiState } from './support/fixtures.mjs';

const FAVORITES = 'korvane:favorites';
const HISTORY = 'korvane:history';
const TAB_FILTERS = 'korvane:tab-filters';

const env = useBrowserEnv();

const stored = (page, key) => page.evaluate((k) => JSON.parse(localStorage.getItem(k)), key);

async function reload(page) {
    await page.reload();
    await settle(page);
}

// Connects the nth row with the connect button and waits until the history holds it on top.
async function connectRow(page, nth) {
    const row = `#list-body .server-row:nth-child(${nth})`;
    const address = await page.textContent(`${row} .cell-server__ip`);
    const before = await page.evaluate(() => window.__kvFake.callsOf('ConnectServer').length);
    await page.click(row);
    await page.click('#connect-btn');
    await page.waitForFunction(([n, a]) => window.__kvFake.callsOf('ConnectServer').length > n &&
        (JSON.parse(localStorage.getItem('korvane:history')) || [])[0]?.address === a, [before, address]);
}

describe('favourites', () => {
    test('starring persists across a reload and drives the Favorites tab', async () => {
        const list = servers(4);
        const { page, context, errors } = await openPage(env, { init: { state: uiState(list) } });
        assert.equal(await page.isDisabled('#favorite-btn'), true, 'nothing selected yet');

        await page.$$eval('#list-body .server-row', (rows) => rows.forEach((r) => (r.__mark = true)));
        await page.click('#list-body .server-row:nth-child(3)');
        await page.click('#favorite-btn');
        const button = await page.$eval('#favorite-btn', (b) => [b.className, b.firstElementChild.className]);
        assert.deepEqual(button, ['win-btn is-active', 'fa-solid fa-star']);
        const rows = await page.$$eval('#list-body .server-row', (els) => els.map((r) => [r.__mark === true, r.classList.contains('is-favorite'), !!r.querySelector('.cell-server__fav svg')]));
        assert.deepEqual(rows, [[true, false, false], [true, false, false], [true, true, true], [true, false, false]], 'the star is patched in, rows kept');
        assert.deepEqual(await stored(page, FAVORITES), [list[2].address]);

        await page.click('#list-body .server-row:nth-child(1)');
        await page.click('#favorite-btn');
        assert.deepEqual(await stored(page, FAVORITES), [list[2].address, list[0].address], 'in the order added');

        await reload(page);
        await page.click('.tab[data-tab="favorites"]');
        assert.deepEqual(await rowAddresses(page), [list[0].address, list[2].address], 'live rows in list order');
        assert.equal(await page.textContent('#server-count'), '2 favorites');
        assert.equal(await page.textContent('#tabs-clear-btn'), 'Clear favorites');

        // Un-starring the selected row on the Favorites tab drops it at once.
        await page.click('#list-body .server-row:nth-child(1)');
        await page.click('#favorite-btn');
        assert.deepEqual(await rowAddresses(page), [list[2].address]);
        assert.deepEqual(await stored(page, FAVORITES), [list[2].address]);
        // The selection went with the removed favourite: a second click on the star must not
        // remove the favourite that slid into its place.
        assert.equal(await page.isDisabled('#favorite-btn'), true);
        assert.equal(await page.$$eval('#list-body .is-selected', (e) => e.length), 0);
        await page.click('#favorite-btn', { force: true });
        assert.deepEqual(await stored(page, FAVORITES), [list[2].address]);
        assert.deepEqual(errors, []);
        await context.close();
    });

    test('placeholders stand in before a list arrives; missing favourites stay stored', async () => {
        const list = servers(3);
        const gone = '127.0.0.77:27015';
        const { page, context } = await openPage(env, {
            init: { state: uiState([]) },
            storage: { [FAVORITES]: JSON.stringify([gone, list[1].address]) },
        });
        await page.click('.tab[data-tab="favorites"]');
        assert.deepEqual(await rowNames(page), [gone, list[1].address]);
        const placeholder = await page.$eval('#list-body .server-row', (r) => [r.classList.contains('is-offline'), r.querySelector('.cell-players').textContent, r.querySelector('.cell-server__meta').textContent]);
        assert.deepEqual(placeholder, [false, '0/0', '']);

        await page.check('#hide-empty');
        assert.equal(await page.textContent('#empty-text'), 'Loading your favorite servers…');
        await page.uncheck('#hide-empty');

        await push(page, uiState(list));
        assert.deepEqual(await rowNames(page), [list[1].name]);
        assert.deepEqual(await stored(page, FAVORITES), [gone, list[1].address]);

        await push(page, uiState([list[0]]));
        assert.equal(await page.textContent('#empty-text'), 'No favorite servers yet. Select a server and click the star.');
        await context.close();
    });

    test('remove and clear act at once; the clear button follows the tab', async () => {
        const list = servers(3);
        const { page, context } = await openPage(env, {
            init: { state: uiState(list) },
            storage: { [FAVORITES]: JSON.stringify(list.map((r) => r.address)) },
        });
        assert.equal(await page.isHidden('#tabs-clear-btn'), true, 'no clear button on the Internet tab');
        await page.click('.tab[data-tab="favorites"]');
        await page.click('#list-body .server-row:nth-child(2) .row-remove');
        assert.deepEqual(await rowAddresses(page), [list[0].address, list[2].address]);
        assert.equal(await page.$$eval('#list-body .is-selected', (e) => e.length), 0, 'the remove click does not select');
        await page.click('#tabs-clear-btn');
        assert.deepEqual(await rowNames(page), []);
        assert.deepEqual(await stored(page, FAVORITES), []);
        assert.equal(await page.isDisabled('#tabs-clear-btn'), true);
        await page.click('.tab[data-tab="history"]');
        assert.equal(await page.textContent('#tabs-clear-btn'), 'Clear history');
        assert.equal(await page.isDisabled('#tabs-clear-btn'), true);
        assert.equal(await page.textContent('#empty-text'), 'No connection history yet. Connect to a server to add it here.');
        await context.close();
    });
});

describe('history', () => {
    test('a connect records the row; the same server moves to the top with the new time', async () => {
        // Unranked, so list[0] is drawn second.
        const list = [server(0, { id: 7, rank: null, distance_km: 12 }), server(1)];
        const { page, context } = await openPage(env, { init: { state: uiState(list) }, clock: true });
        await connectRow(page, 2);
        await connectRow(page, 1);
        await page.clock.runFor(5000);
        await connectRow(page, 2);
        const history = await stored(page, HISTORY);
        assert.deepEqual(history.map((h) => h.address), [list[0].address, list[1].address]);
        assert.deepEqual(Object.keys(history[0]), [
            'id', 'name', 'map', 'address', 'mod', 'location', 'region_name', 'continent', 'online_players',
            'max_players', 'bots', 'ping', 'ping_label', 'status', 'online', 'connected_at',
        ]);
        assert.match(history[0].connected_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
        assert.ok(Date.parse(history[0].connected_at) - Date.parse(history[1].connected_at) >= 5000);
        assert.equal(history[0].id, 7);
        await context.close();
    });

    test('at most 50 entries; placeholder rows store only what they have', async () => {
        const old = Array.from({ length: 50 }, (_, i) => ({ address: `127.0.2.${i}:27015`, name: `old ${i}`, status: 1, connected_at: '2026-01-01T00:00:00.000Z' }));
        const { page, context } = await openPage(env, {
            init: { state: uiState([]) },
            storage: { [HISTORY]: JSON.stringify(old), [FAVORITES]: JSON.stringify(['127.0.0.5:27015']) },
        });
        await page.click('.tab[data-tab="favorites"]');
        await connectRow(page, 1);
        const history = await stored(page, HISTORY);
        assert.equal(history.length, 50);
        assert.equal(history[0].address, '127.0.0.5:27015');
        assert.equal(history[49].address, old[48].address, 'the oldest entry fell out');
        assert.deepEqual(Object.keys(history[0]), ['name', 'map', 'address', 'mod', 'online_players', 'max_players', 'bots', 'status', 'online', 'connected_at']);
        await context.close();
    });

    test('stored entries show when their server is gone, and removal takes every copy', async () => {
        const live = server(0, { name: 'Live now', online_players: 3 });
        const entries = [
            { address: '127.0.0.40:27015', name: 'Was online', status: 1, online: false, online_players: 9, max_players: 10, ping: 44, ping_label: '44 ms' },
            { address: live.address, name: 'Old name', status: 1 },
            { address: '127.0.0.41:27015', name: 'Was offline', status: 0, online: false },
            { address: '127.0.0.40:27015', name: 'Was online', status: 1, online_players: 1, max_players: 10 },
        ];
        const { page, context } = await openPage(env, { init: { state: uiState([live]) }, storage: { [HISTORY]: JSON.stringify(entries) } });
        await page.click('.tab[data-tab="history"]');
        // Ranked live row first; the two equal stored rows keep newest-first; the offline one is hidden.
        assert.deepEqual(await rowNames(page), ['Live now', 'Was online', 'Was online']);
        const stale = await page.$$eval('#list-body .server-row', (rows) => rows.map((r) => [r.querySelector('.cell-players').textContent, r.querySelector('.cell-latency').textContent]));
        assert.deepEqual(stale, [['3/20', '—'], ['9/10', '44 ms'], ['1/10', '—']]);
        assert.equal(await page.textContent('#server-count'), '3 / 4 in history');
        assert.match((await statusLine(page)).text, /^3 shown · 4 in history/);

        await page.click('#list-body .server-row:nth-child(2) .row-remove');
        assert.deepEqual(await rowNames(page), ['Live now']);
        assert.deepEqual((await stored(page, HISTORY)).map((h) => h.name), ['Old name', 'Was offline']);
        await page.fill('#search', ' nothing ');
        assert.equal(await page.textContent('#empty-text'), 'No history entries match "nothing".');
        await context.close();
    });
});

describe('saved filters', () => {
    test('each tab keeps its own filters across a reload; reset touches the active tab only', async () => {
        const list = [server(0, { name: 'alpha' }), server(1, { name: 'beta', online: false, status: 0 })];
        const { page, context } = await openPage(env, { init: { state: uiState(list) }, storage: { [FAVORITES]: JSON.stringify(list.map((r) => r.address)) } });
        await page.fill('#search', 'alp');
        await page.selectOption('#distance-range', '0-1000');
        await page.click('.tab[data-tab="favorites"]');
        assert.equal(await page.inputValue('#search'), '', 'the Favorites tab has its own record');
        await page.uncheck('#hide-offline');
        await page.fill('#search', 'be');
        assert.deepEqual(await rowNames(page), ['beta']);

        await reload(page);
        assert.equal(await page.inputValue('#search'), 'alp', 'the Internet tab is active again after a reload');
        assert.equal(await page.inputValue('#distance-range'), '0-1000');
        await page.click('.tab[data-tab="favorites"]');
        assert.equal(await page.inputValue('#search'), 'be');
        assert.equal(await page.isChecked('#hide-offline'), false);

        await page.click('#filter-reset');
        assert.equal(await page.inputValue('#search'), '');
        assert.equal(await page.isChecked('#hide-offline'), true);
        const saved = await stored(page, TAB_FILTERS);
        assert.equal(saved.favorites.search, '');
        assert.equal(saved.internet.search, 'alp');
        assert.equal(saved.internet.distanceRange, '0-1000');
        await context.close();
    });

    test('unreadable or mistyped storage falls back without breaking the page', async () => {
        const cases = [
            { title: 'broken JSON everywhere', storage: { [FAVORITES]: '{not json', [HISTORY]: '[[', [TAB_FILTERS]: 'nope' }, favorites: 0, history: 0, search: '', hideOffline: true },
            { title: 'wrong shapes', storage: { [FAVORITES]: '{"a":1}', [HISTORY]: '{"address":"x"}', [TAB_FILTERS]: '[1,2]' }, favorites: 0, history: 0, search: '', hideOffline: true },
            {
                title: 'partial records and stray members',
                storage: {
                    [FAVORITES]: JSON.stringify(['127.0.0.9:1', '127.0.0.9:1', 5, null]),
                    [HISTORY]: JSON.stringify([null, 'x', { address: '127.0.0.9:2', name: 'kept', status: 1 }]),
                    [TAB_FILTERS]: JSON.stringify({ internet: { search: 'zz', extra: 'carried', gameModes: 'not a list' }, favorites: null }),
                },
                favorites: 1,
                history: 1,
                search: 'zz',
                hideOffline: true,
            },
        ];
        for (const c of cases) {
            const { page, context, errors } = await openPage(env, { init: { state: uiState(servers(2)) }, storage: c.storage });
            assert.equal(await page.inputValue('#search'), c.search, c.title);
            assert.equal(await page.isChecked('#hide-offline'), c.hideOffline, c.title);
            await page.click('.tab[data-tab="favorites"]');
            assert.equal(await page.isDisabled('#tabs-clear-btn'), c.favorites === 0, c.title);
            await page.click('.tab[data-tab="history"]');
            assert.equal((await rowNames(page)).length, c.history, c.title);
            assert.deepEqual(errors, [], c.title);
            const saved = await stored(page, TAB_FILTERS);
            assert.deepEqual(Object.keys(saved), ['internet', 'favorites', 'history'], c.title);
            if (c.search === 'zz') assert.equal(saved.internet.extra, 'carried');
            await context.close();
        }
    });

    test('a refused write is told once in the status line and the page goes on', async () => {
        const list = servers(2);
        const { page, context, errors } = await openPage(env, { init: { state: uiState(list) } });
        const warnings = [];
        page.on('console', (m) => { if (m.type() === 'warning' && m.text().startsWith('storage:')) warnings.push(m.text()); });
        await page.evaluate(() => {
            Storage.prototype.setItem = () => {
                throw new DOMException('full', 'QuotaExceededError');
            };
        });
        await page.click('#list-body .server-row:nth-child(1)');
        await page.click('#favorite-btn');
        await page.click('#list-body .server-row:nth-child(2)');
        await page.click('#favorite-btn');
        await page.fill('#search', 'Server');
        assert.equal((await rowNames(page)).length, 2);
        assert.equal(await page.$eval('#list-body .server-row', (r) => r.classList.contains('is-favorite')), true);
        // Still said after the list is drawn again, and said once.
        await push(page, uiState(list));
        assert.deepEqual(await statusLine(page), { text: '2 servers — Changes cannot be saved: full', error: true });
        assert.equal(warnings.length, 1, warnings.join('\n'));
        assert.deepEqual(errors, []);
        await context.close();
    });

    test('a record the storage cannot hand over is never overwritten', async () => {
        const list = servers(3);
        const { page, context, errors } = await openPage(env, {
            init: { state: uiState(list) },
            storage: { [FAVORITES]: JSON.stringify([list[0].address]), [HISTORY]: '[[' },
        });
        // The storage database fails for favourites from the next load on.
        await page.addInitScript((key) => {
            const real = Storage.prototype.getItem;
            window.__realGetItem = (k) => real.call(localStorage, k);
            Storage.prototype.getItem = function (k) {
                if (k === key) throw new DOMException('database disk image is malformed', 'UnknownError');
                return real.call(this, k);
            };
        }, FAVORITES);
        await reload(page);
        assert.deepEqual(await statusLine(page), { text: '3 servers — Stored favorites could not be read, changes are not saved: database disk image is malformed', error: true });
        await page.click('#list-body .server-row:nth-child(2)');
        await page.click('#favorite-btn');
        await page.click('#list-body .server-row:nth-child(3)');
        await page.click('#favorite-btn');
        const kept = await page.evaluate((k) => window.__realGetItem(k), FAVORITES);
        assert.deepEqual(JSON.parse(kept), [list[0].address], 'the good record is untouched');
        // The damaged history was set aside before anything replaced it.
        assert.equal(await page.evaluate(() => window.__realGetItem('korvane:history:unreadable')), '[[');
        assert.deepEqual(errors, []);
        await context.close();
    });
});
