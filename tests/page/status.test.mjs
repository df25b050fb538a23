// The count label, the status line and the empty-state text.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowserEnv, openPage, push, statusLine } from './support/harness.mjs';
import { server, servers, uiState } from './support/fixtures.mjs';

const env = useBrowserEnv();

const REFRESHED = '2026-03-01T18:04:05Z';

async function labels(page) {
    return page.evaluate(() => ({
        count: document.getElementById('server-count').textContent,
        status: document.getElementById('status-text').textContent,
        error: document.querySelector('.status-bar').classList.contains('is-error'),
        empty: document.getElementById('empty-state').classList.contains('hidden') ? null : document.getElementById('empty-text').textContent,
    }));
}

describe('count label and status line', () => {
    test('Internet tab: shown of loaded, singular and plural, refresh time and error', async () => {
        const list = servers(120, (i) => (i < 30 ? {} : { online: false, status: 0 }));
        const { page, context } = await openPage(env, { init: { state: uiState(list, { last_refresh: REFRESHED }) } });
        const time = await page.evaluate((t) => new Date(t).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' }), REFRESHED);
        assert.deepEqual(await labels(page), { count: '30 / 120 servers', status: `30 shown · 120 loaded · ${time}`, error: false, empty: null });

        await push(page, uiState([server(1)], { last_refresh: 'not a time' }));
        assert.deepEqual(await labels(page), { count: '1 server', status: '1 server', error: false, empty: null });

        await push(page, uiState([server(1)], { error: 'hub connect: refused' }));
        assert.deepEqual(await labels(page), { count: '1 server', status: '1 server — hub connect: refused', error: true, empty: null });

        await push(page, uiState([], { status: 'Connecting to hub…' }));
        assert.deepEqual(await labels(page), { count: '0 servers', status: 'Connecting to hub…', error: false, empty: 'No servers loaded. Check your connection and refresh.' });

        // The back end's status carries its own time: the page does not add a second one.
        await push(page, uiState([], { status: 'Loading servers 2000 / 10007 · 07:40:11', last_refresh: REFRESHED, hub_warming: true }));
        assert.deepEqual(await labels(page), { count: '0 servers', status: 'Loading servers 2000 / 10007 · 07:40:11', error: false, empty: 'Loading servers… The list fills in as they arrive.' });
        await context.close();
    });

    test('Favorites and History tabs count their own rows', async () => {
        const list = servers(5);
        const { page, context } = await openPage(env, {
            init: { state: uiState(list) },
            storage: {
                'korvane:favorites': JSON.stringify([list[0].address]),
                'korvane:history': JSON.stringify([{ address: list[1].address, status: 1 }, { address: list[2].address, status: 1 }]),
            },
        });
        await page.click('.tab[data-tab="favorites"]');
        assert.deepEqual(await labels(page), { count: '1 favorite', status: '1 favorite', error: false, empty: null });
        await page.fill('#search', 'nomatch');
        assert.deepEqual(await labels(page), { count: '0 / 1 favorite', status: '0 shown · 1 favorite', error: false, empty: 'No favorites match "nomatch".' });
        await page.fill('#search', '');
        await page.check('#show-full');
        assert.equal((await labels(page)).empty, 'No favorites match your current filters.');

        await page.click('.tab[data-tab="history"]');
        assert.deepEqual(await labels(page), { count: '2 in history', status: '2 in history', error: false, empty: null });
        await page.check('#hide-empty');
        await page.check('#show-full');
        assert.deepEqual(await labels(page), { count: '0 / 2 in history', status: '0 shown · 2 in history', error: false, empty: 'No history entries match your current filters.' });

        await page.click('#tabs-clear-btn');
        assert.deepEqual(await labels(page), { count: '0 in history', status: '5 servers loaded', error: false, empty: 'No connection history yet. Connect to a server to add it here.' });
        await context.close();
    });
});

describe('empty state', () => {
    test('the Internet tab explains why nothing shows', async () => {
        const list = [server(0, { distance_km: 900 })];
        const { page, context } = await openPage(env, { init: { state: uiState(list, { user_geo_ready: false }) } });
        await page.selectOption('#distance-range', '0-100');
        assert.equal((await labels(page)).empty, 'Distance filter is loading your approximate location…');
        await page.fill('#search', '  de_nuke  ');
        assert.equal((await labels(page)).empty, 'Distance filter is loading your approximate location…', 'location first');
        await push(page, uiState(list, { user_geo_ready: true }));
        assert.equal((await labels(page)).empty, 'No servers match "de_nuke".');
        await page.fill('#search', '');
        assert.equal((await labels(page)).empty, 'No servers within the selected distance. Try a larger range.');
        await page.selectOption('#distance-range', '');
        await page.check('#show-full');
        assert.equal((await labels(page)).empty, 'No servers match your current filters.');
        await page.uncheck('#show-full');
        assert.equal((await labels(page)).empty, null);
        await context.close();
    });
});

describe('start-up', () => {
    test('without the bridge the page says so and every button stays quiet', async () => {
        const { page, context, errors } = await openPage(env, { init: { noBridge: true } });
        await page.waitForFunction(() => document.getElementById('status-text').textContent !== 'Ready');
        assert.deepEqual(await labels(page), { count: '0 servers', status: 'Back-end bindings are not ready.', error: false, empty: null });
        for (const id of ['#refresh-btn', '#connect-btn', '#fullscreen-btn', '#min-btn', '#close-btn', '#settings-btn']) await page.click(id);
        await page.mouse.move(40, 24);
        await page.mouse.down();
        await page.mouse.move(80, 40);
        await page.mouse.up();
        assert.deepEqual(errors, []);
        assert.equal(await page.getAttribute('#fullscreen-btn', 'title'), 'Maximize');
        await context.close();
    });

    test('a failing first state is reported; a failing refresh keeps the first state', async () => {
        const failing = await openPage(env, { init: { behaviours: { GetInitialState: { error: 'app not ready' } } }, wait: false });
        await failing.page.waitForFunction(() => document.getElementById('status-text').textContent !== 'Ready');
        assert.deepEqual(await statusLine(failing.page), { text: 'Startup failed: app not ready', error: true });
        await failing.context.close();

        const { page, context } = await openPage(env, { init: { state: uiState(servers(3)), behaviours: { RefreshServers: { error: 'fetch servers: timeout' } } } });
        await page.waitForFunction(() => document.getElementById('status-text').textContent.startsWith('Refresh failed'));
        assert.deepEqual(await statusLine(page), { text: 'Refresh failed: fetch servers: timeout', error: true });
        assert.equal(await page.$$eval('#list-body .server-row', (r) => r.length), 3);
        const order = await page.evaluate(() => window.__kvFake.calls.map((c) => c.name));
        assert.deepEqual(order.slice(0, 3), ['GetInitialState', 'IsFullscreen', 'RefreshServers']);
        await context.close();
    });

    test('filter options with an error are reported on the status line', async () => {
        const state = uiState(servers(2), { filter_options: { api_base: env.server.origin, game_modes: null, locations: { countries: null, regions: null, countriesByRegion: null }, loaded: true, error: '' } });
        const { page, context } = await openPage(env, { init: { state } });
        await page.evaluate(() => window.__kvFake.emit('filters-updated', { api_base: '', game_modes: [], locations: { countries: [], regions: [], countriesByRegion: {} }, loaded: true, error: 'gamemodes: http 500' }));
        assert.deepEqual(await statusLine(page), { text: 'Filter options: gamemodes: http 500', error: true });
        await push(page, state);
        assert.deepEqual(await statusLine(page), { text: '2 servers', error: false }, 'the next list update replaces it');
        await context.close();
    });
});
