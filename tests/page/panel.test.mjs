// The filter panel (game-mode chips, the countries picker, reset), the list's tooltips and the
// flags, with the real korvane-sim as the directory's origin for flags, countries and modes.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchEnv, openPage, push, rowNames } from './support/harness.mjs';
import { server, uiState } from './support/fixtures.mjs';
import { simAvailable, startSim } from './support/sim.mjs';

const env = {};
let sim = null;
let options = null;

before(async () => {
    assert.ok(simAvailable(), 'korvane-sim is built (KV_SIM)');
    sim = await startSim(['--servers', '300']);
    Object.assign(env, await launchEnv({ imgOrigin: sim.origin }));
    // The directory's own modes and countries, as the back end hands them on.
    const locations = await sim.json('/api/locations');
    const modes = await sim.json('/api/gamemodes');
    options = { api_base: sim.origin, game_modes: modes, locations, loaded: true, error: '' };
});

after(async () => {
    await env.close?.();
    await sim?.close();
});

async function pageWith(rows, { filterOptions = options, storage, viewport } = {}) {
    return openPage(env, { storage, viewport, init: { state: uiState(rows, { filter_options: filterOptions }) } });
}

const byName = (name, overrides) => ({ name, ...overrides });

function fleet() {
    return [
        byName('de-comp', { location: 'de', mod: 'Competitive' }),
        byName('us-surf', { location: 'US', mod: 'Surf' }),
        byName('se-surf', { location: 'SE', mod: 'Surf' }),
        byName('br-retake', { location: 'BR', mod: 'Retake' }),
        byName('fr-lower', { location: 'FR', mod: 'competitive' }),
        byName('nowhere', { location: '', mod: 'Retake' }),
    ].map((o, i) => server(i, { rank: i + 1, ...o }));
}

const chipTexts = (page) => page.$$eval('#game-modes .gm-chip', (chips) => chips.map((c) => `${c.textContent}${c.classList.contains('is-active') ? '*' : ''}`));

describe('game-mode chips', () => {
    test('chips filter by either mode, match the mode text exactly, and escape names', async () => {
        const { page, context, errors } = await pageWith(fleet());
        assert.equal((await chipTexts(page)).length, options.game_modes.length);
        await page.click('#game-modes .gm-chip[data-mode="Competitive"]');
        assert.deepEqual(await rowNames(page), ['de-comp'], 'letter case differs: fr-lower matches not');
        await page.click('#game-modes .gm-chip[data-mode="Surf"]');
        assert.deepEqual(await rowNames(page), ['de-comp', 'us-surf', 'se-surf']);
        assert.deepEqual((await chipTexts(page)).filter((t) => t.endsWith('*')), ['Competitive*', 'Surf*']);
        await page.click('#game-modes .gm-chip[data-mode="Competitive"]');
        assert.deepEqual(await rowNames(page), ['us-surf', 'se-surf']);

        const hostile = '<img src=x onerror="window.__pwned=1">';
        await page.evaluate((o) => window.__kvFake.emit('filters-updated', o), { ...options, game_modes: [{ id: hostile, name: hostile }] });
        assert.deepEqual(await chipTexts(page), [hostile]);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
        assert.deepEqual(errors, []);
        await context.close();
    });

    test('same modes keep the chips; new modes rebuild them; the scroll position stays; the wheel scrolls sideways', async () => {
        const many = Array.from({ length: 40 }, (_, i) => ({ id: `Mode ${i}`, name: `Mode ${i}` }));
        const { page, context } = await pageWith(fleet(), { filterOptions: { ...options, game_modes: many } });
        const strip = '#game-modes .gm-grid';
        const box = await page.locator(strip).boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        const pageScroll = await page.evaluate(() => document.scrollingElement.scrollTop);
        await page.mouse.wheel(0, 120);
        await page.waitForFunction((s) => document.querySelector(s).scrollLeft > 0, strip);
        const scrolled = await page.$eval(strip, (s) => s.scrollLeft);
        assert.equal(await page.evaluate(() => document.scrollingElement.scrollTop), pageScroll, 'the page itself did not scroll');

        await page.$eval(strip, (s) => (s.__mark = true));
        await page.evaluate((o) => window.__kvFake.emit('filters-updated', o), { ...options, game_modes: many.map((m) => ({ ...m })) });
        assert.equal(await page.$eval(strip, (s) => s.__mark === true), true, 'same signature: not rebuilt');
        await page.evaluate((o) => window.__kvFake.emit('filters-updated', o), { ...options, game_modes: [...many, { id: 'New', name: 'New' }] });
        assert.equal(await page.$eval(strip, (s) => s.__mark === true), false, 'rebuilt');
        assert.equal(await page.$eval(strip, (s) => s.scrollLeft), scrolled, 'scroll position kept');
        assert.equal((await chipTexts(page)).at(-1), 'New');
        await context.close();
    });
});

describe('countries picker', () => {
    const status = (page) => page.textContent('#countries-modal-status');
    const trigger = (page) => page.textContent('#country-trigger-label');

    test('search, a click applies at once, both summaries, Clear, escaping and flags from the directory', async () => {
        const locations = structuredClone(options.locations);
        const hostile = { code: 'xx', name: '<b id="pwn">Evil</b>', count: 'many' };
        locations.countriesByRegion['<i>Zone</i>'] = [hostile];
        const { page, context, errors } = await pageWith(fleet(), { filterOptions: { ...options, locations } });
        assert.equal(await trigger(page), 'Select country');
        await page.click('#country-trigger');
        assert.equal(await page.isHidden('#countries-modal'), false);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'countries-search');
        const regionTitles = () => page.$$eval('.countries-region__title', (t) => t.map((e) => e.textContent));
        const titles = await regionTitles();
        assert.deepEqual(titles, ['<i>zone</i>', 'Africa', 'Asia', 'Europe', 'Middle East', 'North America', 'Oceania', 'South America']);
        assert.equal(await page.$$eval('.countries-row', (r) => r.length), options.locations.countries.length + 1);
        assert.deepEqual(await page.$eval('.countries-row[data-code="XX"]', (b) => [b.querySelector('.countries-row__name').textContent, b.querySelector('.countries-row__count').textContent]), ['<b id="pwn">Evil</b>', '0']);
        assert.equal(await page.$('#pwn'), null);

        // "eu": the region Europe whole, and countries whose name or code holds it.
        await page.fill('#countries-search', 'eu');
        assert.deepEqual(await regionTitles(), ['Europe']);
        const europe = options.locations.countriesByRegion.Europe.length;
        assert.equal(await page.$$eval('.countries-row', (r) => r.length), europe);
        await page.fill('#countries-search', 'zealand');
        assert.deepEqual(await page.$$eval('.countries-row__name', (r) => r.map((e) => e.textContent)), ['New Zealand']);
        await page.fill('#countries-search', 'qqq');
        assert.equal(await page.textContent('#countries-scroll'), 'No countries found.');
        await page.fill('#countries-search', '');

        await page.click('.countries-row[data-code="SE"]');
        assert.equal(await page.isHidden('#countries-modal'), false, 'the picker stays open');
        assert.deepEqual(await rowNames(page), ['se-surf'], 'applied to the list behind at once');
        assert.equal(await trigger(page), 'Sweden');
        assert.equal(await status(page), 'Sweden');
        await page.click('.countries-row[data-code="DE"]');
        await page.click('.countries-row[data-code="US"]');
        assert.deepEqual(await rowNames(page), ['de-comp', 'us-surf', 'se-surf'], 'a lower-case code matches');
        assert.equal(await trigger(page), '3 countries');
        assert.equal(await status(page), '3 selected');
        assert.deepEqual(await page.$$eval('.countries-row.is-active', (r) => r.map((b) => b.dataset.code).sort()), ['DE', 'SE', 'US']);
        await page.click('.countries-row[data-code="SE"]');
        assert.deepEqual(await rowNames(page), ['de-comp', 'us-surf']);

        // The picker's flags come from the directory and load.
        const flag = await page.$eval('.countries-row[data-code="DE"] .countries-row__flag', async (img) => {
            await img.decode().catch(() => {});
            return { src: img.getAttribute('src'), ok: img.naturalWidth > 0 };
        });
        assert.deepEqual(flag, { src: `${sim.origin}/img/flags/DE.svg`, ok: true });

        await page.click('#countries-modal-clear');
        assert.equal(await trigger(page), 'Select country');
        assert.equal(await status(page), '');
        assert.equal(await page.$$eval('.countries-row.is-active', (r) => r.length), 0);
        assert.equal((await rowNames(page)).length, 6);
        await page.click('.countries-row[data-code="BR"]');
        await page.keyboard.press('Escape');
        assert.equal(await page.isHidden('#countries-modal'), true);
        assert.deepEqual(await rowNames(page), ['br-retake'], 'closing keeps the choice');
        assert.deepEqual(errors, []);
        await context.close();
    });

    test('reset restores the active tab only, search included, and closes the picker', async () => {
        const rows = fleet();
        const { page, context } = await pageWith(rows, {
            storage: { 'korvane:favorites': JSON.stringify(rows.map((r) => r.address)) },
        });
        await page.click('#game-modes .gm-chip[data-mode="Surf"]');
        await page.check('#hide-empty');
        const internet = await rowNames(page);

        await page.click('.tab[data-tab="favorites"]');
        assert.equal(await page.isChecked('#hide-empty'), false, 'the Favorites tab has its own filters');
        await page.fill('#search', 'surf');
        await page.check('#show-full');
        await page.selectOption('#distance-range', '0-500');
        await page.click('#country-trigger');
        await page.click('.countries-row[data-code="US"]');
        assert.equal(await page.textContent('#country-trigger-label'), 'United States');
        await page.$eval('#filter-reset', (b) => b.click()); // under the picker's backdrop
        assert.equal(await page.isHidden('#countries-modal'), true, 'reset closes the picker');
        assert.deepEqual(await page.evaluate(() => ({
            search: document.getElementById('search').value,
            full: document.getElementById('show-full').checked,
            offline: document.getElementById('hide-offline').checked,
            distance: document.getElementById('distance-range').value,
            label: document.getElementById('country-trigger-label').textContent,
            status: document.getElementById('countries-modal-status').textContent,
            chips: document.querySelectorAll('#game-modes .gm-chip.is-active').length,
        })), { search: '', full: false, offline: true, distance: '', label: 'Select country', status: '', chips: 0 });
        assert.equal((await rowNames(page)).length, 6);

        await page.click('.tab[data-tab="internet"]');
        assert.deepEqual(await rowNames(page), internet, 'the Internet tab kept its filters');
        assert.equal(await page.isChecked('#hide-empty'), true);
        assert.deepEqual(await chipTexts(page).then((t) => t.filter((c) => c.endsWith('*'))), ['Surf*']);
        await context.close();
    });
});

describe('tooltips', () => {
    const tip = (page, id) => page.evaluate((tid) => {
        const el = document.getElementById(tid);
        const r = el.getBoundingClientRect();
        return {
            visible: el.classList.contains('is-visible'),
            hidden: el.getAttribute('aria-hidden'),
            box: { left: r.left, top: r.top, right: r.right, bottom: r.bottom },
        };
    }, id);
    const countryTexts = (page) => page.evaluate(() => ({
        name: document.getElementById('country-tooltip-name').textContent,
        region: document.getElementById('country-tooltip-region').classList.contains('hidden') ? null : document.getElementById('country-tooltip-region').textContent,
        code: document.getElementById('country-tooltip-code').textContent,
        flag: document.getElementById('country-tooltip-flag').getAttribute('src'),
    }));
    const cellBox = (page, selector) => page.locator(selector).boundingBox();
    // Rows come in chunks of 25.
    const rowOf = (i) => `#list-body .list-chunk[data-chunk="${Math.floor(i / 25)}"] .server-row:nth-child(${(i % 25) + 1})`;
    const flagOf = (i) => `${rowOf(i)} .cell-country__flag`;

    test('country tooltip: texts, staying within its cell, moving to the next flag, patch and redraw', async () => {
        const rows = [
            server(0, { name: 'a', location: 'de', continent: 'eu', region_name: 'Europe' }),
            server(1, { name: 'b', location: 'XK', continent: '', region_name: 'Kosovo Region' }),
            server(2, { name: 'c', location: 'AE', continent: '', region_name: '' }),
            server(3, { name: 'd', location: '', continent: 'eu' }),
        ].map((r, i) => ({ ...r, rank: i + 1 }));
        const { page, context } = await pageWith(rows);
        await page.hover(flagOf(0));
        assert.equal((await tip(page, 'country-tooltip')).visible, true);
        assert.deepEqual(await countryTexts(page), { name: 'Germany', region: 'Europe', code: 'DE', flag: `${sim.origin}/img/flags/DE.svg` });
        assert.equal((await tip(page, 'country-tooltip')).hidden, 'false');

        // The rest of the same cell keeps it; the next row's flag moves it there.
        const cell = await cellBox(page, `${rowOf(0)} .cell-country`);
        await page.mouse.move(cell.x + 3, cell.y + 3, { steps: 3 });
        assert.equal((await tip(page, 'country-tooltip')).visible, true, 'kept within the cell');
        await page.hover(flagOf(1));
        // XK is not in the directory's world: its flag turns to the built-in one.
        const unknown = await countryTexts(page);
        assert.ok([`${sim.origin}/img/flags/XK.svg`, 'vendor/flags/4x3/xk.svg'].includes(unknown.flag), unknown.flag);
        assert.deepEqual({ ...unknown, flag: null }, { name: 'XK', region: 'Kosovo Region', code: 'XK', flag: null });
        const flagBox = await cellBox(page, flagOf(1));
        const box = (await tip(page, 'country-tooltip')).box;
        assert.ok(Math.abs((box.top + box.bottom) / 2 - (flagBox.y + flagBox.height / 2)) < 12, 'centred on the row');
        await page.hover(flagOf(2));
        assert.deepEqual(await countryTexts(page), { name: 'United Arab Emirates', region: 'Middle East', code: 'AE', flag: `${sim.origin}/img/flags/AE.svg` });

        // A patch that keeps the row keeps the tooltip; a redraw hides it.
        await push(page, uiState(rows.map((r) => ({ ...r, online_players: 3 })), { filter_options: options }));
        assert.equal((await tip(page, 'country-tooltip')).visible, true, 'a patch keeps it');
        await push(page, uiState(rows.filter((r) => r.name !== 'c'), { filter_options: options }));
        assert.equal((await tip(page, 'country-tooltip')).visible, false, 'its row left');
        await page.hover(flagOf(0));
        assert.equal((await tip(page, 'country-tooltip')).visible, true);
        await page.evaluate(() => document.querySelector('.tab[data-tab="history"]').click());
        assert.deepEqual(await tip(page, 'country-tooltip').then((t) => [t.visible, t.hidden]), [false, 'true'], 'a redraw hides it');

        // A row without a country shows none.
        await page.click('.tab[data-tab="internet"]');
        await page.mouse.move(0, 0);
        await page.dispatchEvent(`${rowOf(2)} .cell-country`, 'pointerover'); // an empty cell has no height
        assert.equal((await tip(page, 'country-tooltip')).visible, false);
        await page.dispatchEvent(`${rowOf(0)} .cell-country`, 'pointerover');
        assert.equal((await tip(page, 'country-tooltip')).visible, true, 'the same event on a flag cell shows it');
        await context.close();
    });

    test('placement at the window edges; the ping tooltip; scrolling hides', async () => {
        const rows = Array.from({ length: 60 }, (_, i) => server(i, {
            rank: i + 1,
            location: 'GB',
            ping_probe_done: true,
            ping_ok: false,
        }));
        const { page, context } = await pageWith(rows, { viewport: { width: 900, height: 620 } });
        const width = await page.evaluate(() => window.innerWidth);
        const near = (a, b) => Math.abs(a - b) < 1.5;
        await page.hover(flagOf(0));
        const anchor = await cellBox(page, `${rowOf(0)} .cell-country`);
        const country = (await tip(page, 'country-tooltip')).box;
        // At the narrowest window the country column is too close to the right edge.
        assert.ok(anchor.x + anchor.width + 12 + (country.right - country.left) > width - 8);
        assert.ok(near(country.right, anchor.x - 12), `left of the flag: ${JSON.stringify({ anchor, country })}`);
        assert.ok(near((country.top + country.bottom) / 2, anchor.y + anchor.height / 2), 'centred on it');

        const latency = `${rowOf(0)} .cell-latency`;
        const pingAt = async () => {
            await page.mouse.move(0, 0);
            await page.hover(latency);
            return { ping: await tip(page, 'ping-tooltip'), cell: await cellBox(page, latency) };
        };
        let { ping, cell } = await pingAt();
        assert.equal(ping.visible, true);
        assert.equal((await tip(page, 'country-tooltip')).visible, false, 'showing one hides the other');
        const w = ping.box.right - ping.box.left;
        assert.ok(near(ping.box.bottom, cell.y - 10), `above the cell: ${JSON.stringify({ cell, ping })}`);
        assert.ok(near(ping.box.left, Math.min(cell.x + cell.width / 2 - w / 2, width - w - 8)), 'centred, kept off the right edge');
        // With the bars above the list gone, the first row sits at the top: the tooltip goes below.
        await page.evaluate(() => document.querySelectorAll('.top-bar, .tabs, .list-head').forEach((e) => (e.style.display = 'none')));
        ({ ping, cell } = await pingAt());
        assert.ok(cell.y - 10 - (ping.box.bottom - ping.box.top) < 8, `the cell is near the top: ${cell.y}`);
        assert.ok(near(ping.box.top, cell.y + cell.height + 10), `below the cell: ${JSON.stringify({ cell, ping })}`);

        await page.$eval('#list-body', (b) => b.scrollBy(0, 200));
        await page.waitForFunction(() => !document.getElementById('ping-tooltip').classList.contains('is-visible'));
        await context.close();
    });
});

describe('flags', () => {
    test('a flag the directory lacks comes from the built-in set; one missing there too hides', async () => {
        const rows = ['DE', 'AQ', 'ZZ'].map((code, i) => server(i, { rank: i + 1, location: code }));
        const { page, context } = await pageWith(rows);
        const flags = () => page.$$eval('#list-body .cell-country__flag', (imgs) => Promise.all(imgs.map(async (img) => {
            await img.decode().catch(() => {});
            return { src: img.getAttribute('src'), loaded: img.naturalWidth > 0, hidden: getComputedStyle(img).visibility === 'hidden' };
        })));
        await page.waitForFunction(() => document.querySelector('#list-body .cell-country__flag.is-broken'));
        await page.waitForFunction(() => document.querySelectorAll('#list-body .cell-country__flag[src^="vendor/"]').length === 2);
        assert.deepEqual(await flags(), [
            { src: `${sim.origin}/img/flags/DE.svg`, loaded: true, hidden: false },
            { src: 'vendor/flags/4x3/aq.svg', loaded: true, hidden: false }, // not in the directory's world
            { src: 'vendor/flags/4x3/zz.svg', loaded: false, hidden: true },
        ]);

        // The directory failing every flag: the built-in ones take over, and a new origin (its
        // return) is tried again.
        await sim.control('/_sim/fault?target=flags&status=500');
        try {
            const { page: offline, context: ctx2 } = await pageWith([server(0, { location: 'FR' })]);
            await offline.waitForFunction(() => document.querySelector('#list-body .cell-country__flag[src="vendor/flags/4x3/fr.svg"]'));
            assert.equal(await offline.$eval('#list-body .cell-country__flag', async (i) => (await i.decode().catch(() => {}), i.naturalWidth > 0)), true);
            await ctx2.close();
        } finally {
            await sim.control('/_sim/fault?target=flags');
        }
        await context.close();
    });
});

describe('distance choice', () => {
    test("opens the page's own menu inside the window, above the control near the bottom", async () => {
        const rows = [server(1, { distance_km: 300 }), server(2, { distance_km: 900 }), server(3, { distance_km: 4000 })];
        const { page, context } = await pageWith(rows);
        const menu = () => page.evaluate(() => {
            const m = document.getElementById('distance-menu');
            const r = m.getBoundingClientRect();
            return {
                hidden: m.hidden, top: r.top, bottom: r.bottom, left: r.left, right: r.right,
                items: Array.from(m.children, (c) => c.textContent), chosen: m.querySelector('.is-chosen').textContent,
                focused: document.activeElement.closest('#distance-menu') ? document.activeElement.textContent : null,
                background: getComputedStyle(m).backgroundColor,
            };
        });
        await page.click('#distance-range');
        const select = await page.$eval('#distance-range', (s) => s.getBoundingClientRect().toJSON());
        const open = await menu();
        assert.equal(open.hidden, false);
        assert.equal(open.items.length, 8);
        assert.equal(open.chosen, 'Any distance');
        assert.equal(open.focused, 'Any distance');
        assert.equal(open.background, 'rgb(30, 32, 41)', 'drawn in the page colours');
        assert.ok(open.bottom <= select.top && open.top >= 0, `above the control, inside the window: ${JSON.stringify(open)}`);
        assert.ok(open.left >= 0 && open.right <= 1100);

        // The keys are the menu's own: arrows move in it (not the list), Enter picks.
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('Enter');
        assert.equal((await menu()).hidden, true);
        assert.equal(await page.inputValue('#distance-range'), '0-500');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'distance-range');
        assert.deepEqual(await rowNames(page), [rows[0].name]);
        assert.equal(await page.$$eval('#list-body .is-selected', (r) => r.length), 0);

        // Escape and a click elsewhere close it without a choice; the keyboard opens it too.
        await page.keyboard.press('Space');
        assert.equal((await menu()).chosen, '≤ 500km');
        await page.keyboard.press('Escape');
        assert.equal((await menu()).hidden, true);
        await page.click('#distance-range');
        await page.click('#server-count');
        assert.equal((await menu()).hidden, true);
        assert.equal(await page.inputValue('#distance-range'), '0-500');
        await context.close();
    });
});
