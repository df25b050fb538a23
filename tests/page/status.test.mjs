// The count label, the status line and the empty-state text.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowserEnv, openPage, push, statusLine, listLine, waitForMessage } from './support/harness.mjs';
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

describe('messages', () => {
    const STEAM = 'Connect failed: open connect link: no application handles steam:// links (is Steam installed?)';

    test('an error stands beside the ticking list until the next action after 6 s', async () => {
        const { page, context } = await openPage(env, {
            init: { state: uiState(servers(3)), behaviours: { ConnectServer: { error: STEAM.slice('Connect failed: '.length) } } },
            clock: true,
        });
        await page.click('#list-body .server-row:nth-child(1)');
        await page.click('#connect-btn');
        await waitForMessage(page, 'Connect failed');
        // The hub ticks every second: each update rewrites the count beside the message.
        for (let i = 1; i <= 8; i += 1) {
            await push(page, uiState(servers(3 + i)));
            await page.clock.runFor(1000);
        }
        assert.deepEqual(await statusLine(page), { text: STEAM, error: true });
        assert.equal(await listLine(page), '11 servers');
        assert.equal(await page.$eval('.status-bar', (b) => b.classList.contains('is-error')), false, 'the line itself is no error');
        // Untouched, it stays; the player's next action (here a click) ends it.
        await page.clock.runFor(60000);
        assert.equal((await statusLine(page)).text, STEAM);
        await page.click('#server-count');
        assert.deepEqual(await statusLine(page), { text: '11 servers', error: false });

        // An action within the first 6 s does not cut a new error short: it goes at 6 s.
        await page.click('#connect-btn');
        await waitForMessage(page, 'Connect failed');
        await page.clock.runFor(1000);
        await page.click('#server-count');
        await page.clock.runFor(4900);
        assert.equal((await statusLine(page)).text, STEAM);
        await page.clock.runFor(200);
        assert.deepEqual(await statusLine(page), { text: '11 servers', error: false });
        await context.close();
    });

    test("an action's message lasts 6 s whatever the list does; a stale one ends early", async () => {
        const { page, context } = await openPage(env, { init: { state: uiState(servers(3)) }, clock: true });
        await page.click('#list-body .server-row:nth-child(1)');
        await page.keyboard.press('Enter');
        assert.deepEqual(await statusLine(page), { text: 'Press Enter again to connect', error: false });
        for (let i = 0; i < 5; i += 1) {
            await push(page, uiState(servers(4)));
            await page.clock.runFor(1000);
        }
        await page.clock.runFor(900);
        assert.equal((await statusLine(page)).text, 'Press Enter again to connect');
        assert.equal(await listLine(page), '4 servers');
        await page.clock.runFor(200);
        assert.deepEqual(await statusLine(page), { text: '4 servers', error: false });

        // "Refreshing…" ends with the refresh, not 6 s later.
        await page.evaluate(() => window.__kvFake.behave('RefreshServers', { hold: true }));
        await page.click('#refresh-btn');
        assert.equal((await statusLine(page)).text, 'Refreshing…');
        await page.evaluate((st) => window.__kvFake.release('RefreshServers', { result: st }), uiState(servers(5)));
        await page.waitForFunction(() => document.getElementById('status-message').hidden);
        assert.deepEqual(await statusLine(page), { text: '5 servers', error: false });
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

    test('a location lookup that ended without a position says the distance filter cannot apply', async () => {
        const list = [server(0, { distance_km: null })];
        const { page, context } = await openPage(env, { init: { state: uiState(list, { user_geo_ready: false }) } });
        await page.selectOption('#distance-range', '0-500');
        assert.equal((await labels(page)).empty, 'Distance filter is loading your approximate location…');
        await push(page, uiState(list, { user_geo_ready: false, user_geo_failed: true }));
        assert.equal((await labels(page)).empty, 'Your location is unavailable, so the distance filter cannot apply.');
        await page.fill('#search', 'x');
        assert.equal((await labels(page)).empty, 'Your location is unavailable, so the distance filter cannot apply.');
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
        await waitForMessage(failing.page, 'Startup failed');
        assert.deepEqual(await statusLine(failing.page), { text: 'Startup failed: app not ready', error: true });
        await failing.context.close();

        const { page, context } = await openPage(env, { init: { state: uiState(servers(3)), behaviours: { RefreshServers: { error: 'fetch servers: timeout' } } } });
        await waitForMessage(page, 'Refresh failed');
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
        assert.deepEqual(await statusLine(page), { text: 'Filter options: gamemodes: http 500', error: true }, 'a list update does not replace it');
        assert.equal(await listLine(page), '2 servers');
        await context.close();
    });
});
