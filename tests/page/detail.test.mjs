// The server detail dialog: opening from a row, the back end's detail and refresh, badges, late
// answers, the copy button, the map picture, links, the player table and hostile text. The
// directory's origin is a real korvane-sim, so map pictures are real answers (and real 404s).
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowserEnv, openPage, callsOf, push, statusLine, text, waitForMessage, listLine } from './support/harness.mjs';
import { server, uiState } from './support/fixtures.mjs';
import { startSim } from './support/sim.mjs';

let sim;
const env = useBrowserEnv(async () => {
    sim = await startSim(['--servers', '40', '--delta-interval-ms', '0']);
    return { imgOrigin: sim.origin };
});
after(async () => {
    await sim?.stop();
});

const HOSTILE = '<img src=x onerror="window.__pwned=1">';

function detailOf(row, overrides = {}) {
    return {
        id: row.id, name: row.name, address: row.address, mod: row.mod, map: row.map,
        players_label: row.players_label, online_players: row.online_players, max_players: row.max_players,
        bots: row.bots, ping_label: row.ping_label, ping: row.ping, online: row.online,
        page_url: `${sim.origin}/server/${row.address}`, players: [], players_error: '',
        ...overrides,
    };
}

const behave = (page, name, behaviour) => page.evaluate(([n, b]) => window.__kvFake.behave(n, b), [name, behaviour]);
const release = (page, name, outcome) => page.evaluate(([n, o]) => window.__kvFake.release(n, o), [name, outcome]);
const openRow = (page, i) => page.locator('#list-body .server-row').nth(i).dblclick();
const playerNames = (page) => page.$$eval('#server-modal-players-body tr', (rows) => rows.map((r) => r.cells[0].textContent));
const badge = (page, which) => page.$eval(`#server-modal-${which}-delta`, (b) => ({ hidden: b.hidden, text: b.textContent, kind: ['better', 'worse', 'changed'].find((k) => b.classList.contains(`is-${k}`)) || '' }));

function rows() {
    return [
        server(1, { name: HOSTILE, map: 'de_mirage', location: 'de', ping: 40, ping_label: '40 ms', ping_ok: true, ping_probe_done: true }),
        server(2, { name: 'Second', map: 'de_inferno', location: '', mod: '' }),
    ];
}

describe('opening and drawing', () => {
    test('a double click shows the row, then the detail; hostile text stays text', async () => {
        const { page, context, errors } = await openPage(env, { init: { state: uiState(rows()), behaviours: { GetServerDetail: { hold: true } } } });
        await openRow(page, 0);
        assert.equal(await page.$eval('#server-modal', (m) => m.classList.contains('hidden')), false);
        assert.deepEqual(await callsOf(page, 'GetServerDetail'), [[rows()[0].address]]);
        assert.equal(await text(page, '#server-modal-title'), HOSTILE);
        assert.equal(await page.$eval('#server-modal-title', (t) => t.title), HOSTILE, 'a long name can be read whole');
        assert.equal(await page.evaluate(() => window.getSelection().toString()), '', 'the double click selected no text');
        assert.equal(await page.$eval('#server-modal-ip', (i) => i.value), rows()[0].address);
        assert.equal(await text(page, '#server-modal-map'), 'de_mirage');
        assert.equal(await text(page, '#server-modal-ping'), '40 ms');
        assert.equal(await text(page, '#server-modal-players-body'), 'Loading players…');
        assert.equal(await page.$eval('#server-modal-page', (a) => a.classList.contains('is-loading') && a.getAttribute('href')), '#');
        assert.equal(await page.$eval('#server-modal-country', (a) => a.getAttribute('href')), `${sim.origin}/country/de`);

        const players = [
            { name: HOSTILE, score: 5, time: '1:02:03' },
            { name: 'bob', score: 9, time: '62:04' },
            { name: 'Ann', score: 9, time: '3722' },
            { name: 'carl', score: 'x', time: '0:30' },
            { name: '', score: 1, time: '1h 02m' },
        ];
        await release(page, 'GetServerDetail', { result: detailOf(rows()[0], { name: `${HOSTILE} now`, map: 'de_nuke', players_label: '5/20', players }) });
        await page.waitForFunction(() => document.querySelectorAll('#server-modal-players-body tr').length === 5);
        assert.equal(await text(page, '#server-modal-title'), `${HOSTILE} now`);
        assert.equal(await text(page, '#server-modal-map'), 'de_nuke');
        assert.equal(await text(page, '#server-modal-players'), '5/20');
        assert.equal(await page.$eval('#server-modal-page', (a) => a.classList.contains('is-loading')), false);
        // Score, highest first; descending reverses the name order of equal scores too.
        assert.deepEqual(await playerNames(page), ['bob', 'Ann', HOSTILE, '—', 'carl']);
        assert.deepEqual(await page.$$eval('#server-modal-players-body tr', (r) => r[4].cells[1].textContent), 'x');
        // Time: shortest first, again longest first, then Score again; the unreadable "1h 02m"
        // stays last both ways (read as 0 it stood first as the shortest).
        await page.click('#modal-sort-time');
        assert.deepEqual(await playerNames(page), ['carl', 'Ann', HOSTILE, 'bob', '—']);
        assert.equal(await page.$eval('#modal-sort-time', (b) => b.className), 'modal-sort-btn is-active is-asc');
        await page.click('#modal-sort-time');
        assert.deepEqual(await playerNames(page), ['bob', HOSTILE, 'Ann', 'carl', '—']);
        await page.click('#modal-sort-score');
        assert.deepEqual(await playerNames(page), ['bob', 'Ann', HOSTILE, '—', 'carl']);
        assert.equal(await page.$eval('#modal-sort-time', (b) => b.className), 'modal-sort-btn');

        assert.equal(await page.evaluate(() => window.__pwned), undefined);
        assert.equal(await page.$$eval('#server-modal img', (imgs) => imgs.length), 1, 'only the map picture');
        assert.deepEqual(errors, []);
        await context.close();
    });

    test('no players, a players error and a failed detail', async () => {
        const { page, context } = await openPage(env, { init: { state: uiState(rows()) } });
        const cases = [
            [{ result: detailOf(rows()[1], { players: [] }) }, 'No players online or list unavailable.'],
            [{ result: detailOf(rows()[1], { players: null, players_error: 'api /x returned status 503' }) }, 'api /x returned status 503'],
            [{ error: 'bridge gone' }, 'bridge gone'],
        ];
        for (const [behaviour, shown] of cases) {
            await behave(page, 'GetServerDetail', behaviour);
            await openRow(page, 1);
            await page.waitForFunction((t) => document.getElementById('server-modal-players-body').textContent === t, shown);
            await page.click('#server-modal-close');
        }
        // Without a country code the link is disabled; a detail without a page link leaves it so.
        await behave(page, 'GetServerDetail', { result: detailOf(rows()[1], { page_url: '' }) });
        await openRow(page, 1);
        await page.waitForFunction(() => document.getElementById('server-modal-players-body').textContent.startsWith('No players'));
        assert.equal(await page.$eval('#server-modal-country', (a) => `${a.textContent}|${a.getAttribute('href')}|${a.className}`), '—|#|server-modal__country is-disabled');
        assert.equal(await page.$eval('#server-modal-page', (a) => a.classList.contains('is-loading')), true);
        assert.equal(await text(page, '#server-modal-mod'), '—');
        await context.close();
    });

    test('5,000 players: the first 256 by the sort and a line for the rest; a note about the answer', async () => {
        const players = Array.from({ length: 5000 }, (_, i) => ({ name: `p${i}`, score: i, time: `${i % 60}:00` }));
        const note = 'The directory answered for another server (127.9.9.9:27015); its answer was not used.';
        const { page, context, errors } = await openPage(env, { init: { state: uiState(rows()), behaviours: { GetServerDetail: { result: detailOf(rows()[1], { players, server_error: note }) } } } });
        await openRow(page, 1);
        await page.waitForFunction(() => document.querySelectorAll('#server-modal-players-body tr').length > 1);
        const names = await playerNames(page);
        // The note, 256 players (highest score first), then how many are left out.
        assert.equal(names.length, 1 + 256 + 1);
        assert.equal(names[0], note);
        assert.deepEqual(names.slice(1, 4), ['p4999', 'p4998', 'p4997']);
        assert.equal(names[256], 'p4744');
        assert.equal(names[257], '4,744 more');
        // Another sort draws the first 256 by it, out of all 5,000.
        await page.click('#modal-sort-time');
        const byTime = await playerNames(page);
        assert.equal(byTime.length, 258);
        assert.ok(byTime.slice(1, 257).every((n) => Number(n.slice(1)) % 60 <= 3), byTime.slice(1, 10).join());
        assert.equal(byTime[257], '4,744 more');
        // The next server's answer has no note and few players: no extra lines.
        await page.click('#server-modal-close');
        await behave(page, 'GetServerDetail', { result: detailOf(rows()[0], { players: players.slice(0, 3) }) });
        await openRow(page, 0);
        await page.waitForFunction(() => document.querySelectorAll('#server-modal-players-body tr').length === 3);
        assert.deepEqual(await playerNames(page), ['p2', 'p1', 'p0']);
        assert.deepEqual(errors, []);
        await context.close();
    });
});

describe('refresh', () => {
    test('badges by kind against what the dialog showed, and a failure on the status line', async () => {
        const { page, context } = await openPage(env, { init: { state: uiState(rows()) } });
        // The back end's own comparison (with the list) is not what the badges show.
        const unused = { previous: { ping: 1000, ping_label: '1000 ms', map: 'de_x', mod: 'x', players_label: '99/99', online: false }, changes: { ping_delta: 7, online_players_delta: 9, map_changed: true, mod_changed: true, online_changed: true } };
        // Row 0 shows 40 ms, 10/20, de_mirage, Competitive; row 1 has no mode.
        const cases = [
            ['faster', 0, { ping: 35, ping_label: '35 ms' }, { ping: ['-5 ms', 'better'] }],
            ['slower', 0, { ping: 45, ping_label: '45 ms' }, { ping: ['+5 ms', 'worse'] }],
            ['same latency, other label', 0, { ping: 40, ping_label: '—' }, { ping: ['was 40 ms', 'changed'] }],
            ['three more humans', 0, { players_label: '13/20', online_players: 13 }, { players: ['+3', 'better'] }],
            ['fewer humans', 0, { players_label: '8/20', online_players: 8 }, { players: ['-2', 'worse'] }],
            ['bots only changed', 0, { players_label: '10(2)/20', online_players: 12, bots: 2 }, { players: ['was 10/20', 'changed'] }],
            ['map and mode', 0, { map: 'de_nuke', mod: 'Casual' }, { map: ['was de_mirage', 'changed'], mod: ['was Competitive', 'changed'] }],
            ['a mode where the dialog showed none', 1, { mod: 'Casual' }, {}],
            // Offline: one badge that says so, not a latency or player delta beside "Offline".
            ['went offline', 0, { online: false, ping: 38, ping_label: '—', players_label: '0/19', online_players: 0, max_players: 19 }, { ping: ['went offline', 'worse'] }],
            ['nothing changed', 0, {}, {}],
        ];
        await openRow(page, 0);
        for (const [what, index, detail, want] of cases) {
            await page.click('#server-modal-close');
            await openRow(page, index);
            await behave(page, 'RefreshServerDetail', { result: { ...detailOf(rows()[index]), ...detail, ...unused } });
            const before = (await callsOf(page, 'RefreshServerDetail')).length;
            await page.click('#server-modal-refresh');
            await page.waitForFunction((n) => window.__kvFake.callsOf('RefreshServerDetail').length > n && !document.getElementById('server-modal-refresh').disabled, before);
            for (const which of ['ping', 'players', 'map', 'mod']) {
                const [t, kind] = want[which] || ['', ''];
                assert.deepEqual(await badge(page, which), { hidden: t === '', text: t, kind }, `${what}: ${which}`);
            }
            if (what === 'went offline') assert.equal(await text(page, '#server-modal-ping'), 'Offline');
        }
        // A second refresh compares with what the first one showed.
        await page.click('#server-modal-close');
        await openRow(page, 0);
        await behave(page, 'RefreshServerDetail', { result: { ...detailOf(rows()[0]), ping: 30, ping_label: '30 ms', ...unused } });
        await page.click('#server-modal-refresh');
        await page.waitForFunction(() => !document.getElementById('server-modal-ping-delta').hidden);
        await behave(page, 'RefreshServerDetail', { result: { ...detailOf(rows()[0]), ping: 33, ping_label: '33 ms', ...unused } });
        await page.click('#server-modal-refresh');
        await page.waitForFunction(() => document.getElementById('server-modal-ping-delta').textContent === '+3 ms');
        // Reopening clears the badges.
        await page.click('#server-modal-close');
        await openRow(page, 0);
        assert.equal((await badge(page, 'map')).hidden, true);

        // While a refresh runs the button is disabled and spins; a failure goes to the status line.
        await behave(page, 'RefreshServerDetail', { hold: true });
        await page.click('#server-modal-refresh');
        assert.deepEqual(await page.$eval('#server-modal-refresh', (b) => [b.disabled, b.classList.contains('is-loading'), document.getElementById('server-modal-refresh-icon').classList.contains('fa-spin')]), [true, true, true]);
        const asked = (await callsOf(page, 'RefreshServerDetail')).length;
        await page.click('#server-modal-refresh', { force: true });
        assert.equal((await callsOf(page, 'RefreshServerDetail')).length, asked, 'one refresh of a server at a time');
        await release(page, 'RefreshServerDetail', { error: 'deadline' });
        await page.waitForFunction(() => !document.getElementById('server-modal-refresh').disabled);
        assert.deepEqual(await statusLine(page), { text: 'Refresh failed: deadline', error: true });
        assert.equal(await page.$eval('#server-modal-refresh-icon', (i) => i.classList.contains('fa-spin')), false);
        await context.close();
    });

    test('answers for an earlier opening are never drawn', async () => {
        const { page, context } = await openPage(env, { init: { state: uiState(rows()), behaviours: { GetServerDetail: { hold: true } } } });
        await openRow(page, 0);
        await page.click('#server-modal-close');
        await openRow(page, 1);
        await release(page, 'GetServerDetail', { result: detailOf(rows()[0], { name: 'late for the first', players: [{ name: 'ghost', score: 1, time: '1:00' }] }) });
        await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
        assert.equal(await text(page, '#server-modal-title'), 'Second');
        assert.equal(await text(page, '#server-modal-players-body'), 'Loading players…');
        // The same server opened again: the first opening's answer is stale as well.
        await page.click('#server-modal-close');
        await openRow(page, 1);
        await release(page, 'GetServerDetail', { result: detailOf(rows()[1], { name: 'stale' }) });
        await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
        assert.equal(await text(page, '#server-modal-title'), 'Second');
        await release(page, 'GetServerDetail', { result: detailOf(rows()[1], { name: 'fresh' }) });
        await page.waitForFunction(() => document.getElementById('server-modal-title').textContent === 'fresh');

        // A refresh answer after closing is not drawn either.
        await behave(page, 'RefreshServerDetail', { hold: true });
        await page.click('#server-modal-refresh');
        await page.click('#server-modal-close');
        await release(page, 'RefreshServerDetail', { result: { ...detailOf(rows()[1], { name: 'refreshed' }), previous: {}, changes: { ping_delta: -3 } } });
        await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
        assert.equal(await text(page, '#server-modal-title'), 'fresh');
        assert.equal((await badge(page, 'ping')).hidden, true);
        await context.close();
    });
});

test('a live update redraws the latency and nothing else', async () => {
    const { page, context } = await openPage(env, { init: { state: uiState(rows()), behaviours: { GetServerDetail: { result: detailOf(rows()[0], { players: [{ name: 'stay', score: 1, time: '1:00' }] }) } } } });
    await openRow(page, 0);
    await page.waitForFunction(() => document.getElementById('server-modal-players-body').textContent.includes('stay'));
    const live = rows();
    live[0] = { ...live[0], ping: 55, ping_label: '55 ms', map: 'de_other', name: 'renamed' };
    await push(page, uiState(live));
    assert.equal(await text(page, '#server-modal-ping'), '55 ms');
    assert.equal(await text(page, '#server-modal-map'), 'de_mirage');
    assert.equal(await text(page, '#server-modal-players-body'), 'stay11:00');
    live[0] = { ...live[0], ping: 0, ping_ok: false, ping_probe_done: true };
    await push(page, uiState(live));
    assert.deepEqual(await page.$eval('#server-modal-ping', (p) => [p.textContent, p.classList.contains('is-unpingable'), p.title.startsWith('No answer to ping (ICMP), to the game')]), ['—', true, true]);
    // An answer under 2 ms is no blocked ping.
    live[0] = { ...live[0], ping: 1, ping_ok: false, ping_probe_done: true };
    await push(page, uiState(live));
    assert.deepEqual(await page.$eval('#server-modal-ping', (p) => [p.textContent, p.classList.contains('is-unpingable'), p.title]), ['—', false, 'This server answered in under 2 ms (the same machine or your local network), faster than the list can show.']);
    await context.close();
});

test('copy: the button stays "Copied" until 2 s after the last copy', async () => {
    const { page, context } = await openPage(env, { clock: true, init: { state: uiState(rows()) } });
    await openRow(page, 0);
    const look = () => page.$eval('#server-modal-copy', (b) => [b.classList.contains('is-copied'), b.title, document.getElementById('server-modal-copy-label').textContent, document.getElementById('server-modal-copy-icon').className]);
    await page.click('#server-modal-copy');
    await page.evaluate(() => 0);
    assert.deepEqual(await callsOf(page, 'CopyText'), [[rows()[0].address]]);
    assert.deepEqual(await look(), [true, 'Copied', 'Copied', 'fa-solid fa-check']);
    await page.clock.runFor(1500);
    await page.click('#server-modal-copy');
    await page.evaluate(() => 0);
    await page.clock.runFor(1000);
    assert.deepEqual(await look(), [true, 'Copied', 'Copied', 'fa-solid fa-check'], '2.5 s after the first copy');
    await page.clock.runFor(1100);
    assert.deepEqual(await look(), [false, 'Copy IP', 'Copy', 'fa-regular fa-copy']);

    await behave(page, 'CopyText', { error: 'clipboard busy' });
    await page.click('#server-modal-copy');
    await page.evaluate(() => 0);
    assert.deepEqual(await statusLine(page), { text: 'Copy failed: clipboard busy', error: true });
    assert.equal((await look())[0], false);
    await context.close();
});

test('a missing map picture falls back once to de_dust2 from the directory', async () => {
    const { page, context } = await openPage(env, { init: { state: uiState([server(1, { map: 'de_not_in_the_directory' }), server(2, { map: '' })]) } });
    const loaded = () => page.waitForFunction(() => {
        const img = document.getElementById('server-modal-map-img');
        return img.complete && img.naturalWidth > 0;
    });
    await openRow(page, 0);
    await loaded();
    assert.equal(await page.$eval('#server-modal-map-img', (i) => i.src), `${sim.origin}/img/maps/de_dust2.webp`);
    assert.equal(await page.$eval('#server-modal-map-img', (i) => i.alt), 'Map: de_not_in_the_directory');
    await page.click('#server-modal-close');
    await openRow(page, 1);
    assert.equal(await page.$eval('#server-modal-map-img', (i) => [i.alt, i.dataset.fallback]).then(String), 'Map: de_dust2,');

    await context.close();

    // No picture at all: one fallback request, then nothing more. A fresh context, so no
    // picture comes from the cache.
    const fresh = await openPage(env, { init: { state: uiState([server(1, { map: 'de_mirage' })]) } });
    await fetch(`${sim.origin}/_sim/fault?target=maps&status=404`);
    const before = (await sim.json('/_sim/stats')).requests['/img/maps/*'];
    await openRow(fresh.page, 0);
    await fresh.page.waitForFunction(() => document.getElementById('server-modal-map-img').dataset.fallback === '1');
    await fresh.page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    const after = (await sim.json('/_sim/stats')).requests['/img/maps/*'];
    await fetch(`${sim.origin}/_sim/reset`);
    assert.equal(after - before, 2);
    assert.equal(await fresh.page.$eval('#server-modal-map-img', (i) => i.src), `${sim.origin}/img/maps/de_dust2.webp`);
    await fresh.context.close();
});

test('links open through OpenURL; "#" opens nothing, by keyboard either', async () => {
    const { page, context } = await openPage(env, { init: { state: uiState(rows()), behaviours: { GetServerDetail: { hold: true } } } });
    await openRow(page, 0);
    // Still loading: the link takes no pointer, and Enter on it opens nothing.
    await page.focus('#server-modal-page');
    await page.keyboard.press('Enter');
    assert.deepEqual(await callsOf(page, 'OpenURL'), []);
    await release(page, 'GetServerDetail', { result: detailOf(rows()[0]) });
    await page.waitForFunction(() => !document.getElementById('server-modal-page').classList.contains('is-loading'));
    await page.focus('#server-modal-page');
    await page.keyboard.press('Enter');
    await page.click('#server-modal-country');
    assert.deepEqual(await callsOf(page, 'OpenURL'), [[`${sim.origin}/server/${rows()[0].address}`], [`${sim.origin}/country/de`]]);
    assert.equal(page.url().endsWith('/index.html'), true);

    await behave(page, 'OpenURL', { error: 'refused link' });
    await page.click('#server-modal-page');
    await waitForMessage(page, 'Open link failed');
    assert.deepEqual(await statusLine(page), { text: 'Open link failed: refused link', error: true });
    await context.close();
});

test('connect: busy until the answer, a failure is shown and not recorded', async () => {
    const { page, context } = await openPage(env, { init: { state: uiState(rows()), behaviours: { ConnectServer: { hold: true } } } });
    await openRow(page, 1);
    await page.click('#server-modal-connect');
    assert.equal(await page.$eval('#server-modal-connect', (b) => b.classList.contains('is-busy') && b.getAttribute('aria-busy')), 'true');
    await page.click('#server-modal-connect', { force: true });
    assert.deepEqual(await callsOf(page, 'ConnectServer'), [[2, rows()[1].address]], 'one join at a time');
    await release(page, 'ConnectServer', { error: 'open connect link: no application handles steam:// links (is Steam installed?)' });
    await page.waitForFunction(() => !document.getElementById('server-modal-connect').classList.contains('is-busy'));
    assert.deepEqual(await statusLine(page), { text: 'Connect failed: open connect link: no application handles steam:// links (is Steam installed?)', error: true });
    assert.equal(await page.evaluate(() => (JSON.parse(localStorage.getItem('korvane:history')) || []).length), 0);
    assert.equal(await page.$eval('#server-modal', (m) => m.classList.contains('hidden')), false);

    await behave(page, 'ConnectServer', null);
    await page.click('#server-modal-connect');
    await page.waitForFunction(() => (JSON.parse(localStorage.getItem('korvane:history')) || []).length === 1);
    await context.close();
});

describe('detail that tells the truth', () => {
    test('badges compare with what the dialog showed, though the list moved on before the refresh', async () => {
        const was = server(7, { map: 'de_mirage', online_players: 47, max_players: 52, players_label: '47/52', ping: 30, ping_label: '30 ms', ping_ok: true, ping_probe_done: true });
        const { page, context } = await openPage(env, { init: { state: uiState([was]) } });
        await openRow(page, 0);
        // The hub moves the list on while the dialog is open.
        const moved = { ...was, map: 'de_nuke', online_players: 40, players_label: '40/52' };
        await push(page, uiState([moved]));
        // The back end compares with the list, which holds the new values already.
        const none = { ping_delta: 0, online_players_delta: null, map_changed: false, mod_changed: false, online_changed: false };
        await behave(page, 'RefreshServerDetail', { result: { ...detailOf(moved), previous: { ...moved }, changes: none } });
        await page.click('#server-modal-refresh');
        await page.waitForFunction(() => !document.getElementById('server-modal-map-delta').hidden);
        assert.deepEqual(await badge(page, 'map'), { hidden: false, text: 'was de_mirage', kind: 'changed' });
        assert.deepEqual(await badge(page, 'players'), { hidden: false, text: '-7', kind: 'worse' });
        assert.equal((await badge(page, 'ping')).hidden, true);
        await context.close();
    });

    test('the refresh busy state belongs to the server being refreshed', async () => {
        const { page, context } = await openPage(env, { init: { state: uiState(rows()) } });
        const busy = () => page.$eval('#server-modal-refresh', (b) => [b.disabled, b.classList.contains('is-loading'), document.getElementById('server-modal-refresh-icon').classList.contains('fa-spin')]);
        await openRow(page, 0);
        await behave(page, 'RefreshServerDetail', { hold: true });
        await page.click('#server-modal-refresh');
        assert.deepEqual(await busy(), [true, true, true]);
        await page.click('#server-modal-close');
        await openRow(page, 1);
        assert.deepEqual(await busy(), [false, false, false], "another server's dialog is not busy");
        await behave(page, 'RefreshServerDetail', { result: { ...detailOf(rows()[1], { map: 'de_vertigo' }), previous: {}, changes: {} } });
        await page.click('#server-modal-refresh');
        await page.waitForFunction(() => document.getElementById('server-modal-map').textContent === 'de_vertigo');
        assert.deepEqual((await callsOf(page, 'RefreshServerDetail')).map((c) => c[0]), [rows()[0].address, rows()[1].address]);
        // Back to the first server: its refresh still runs.
        await page.click('#server-modal-close');
        await openRow(page, 0);
        assert.deepEqual(await busy(), [true, true, true]);
        await release(page, 'RefreshServerDetail', { result: { ...detailOf(rows()[0]), previous: {}, changes: {} } });
        await page.waitForFunction(() => !document.getElementById('server-modal-refresh').disabled);
        assert.deepEqual(await busy(), [false, false, false]);
        await context.close();
    });

    test('a History entry of a server that left the list keeps what History knew, the error beside it', async () => {
        const gone = server(9, { name: 'Old friend', map: 'de_anubis', mod: 'Wingman', players_label: '3/4', online_players: 3, max_players: 4 });
        const unknown = {
            id: 0, name: gone.address, address: gone.address, mod: '', map: '', players_label: '', online_players: 0, max_players: 0, bots: 0,
            ping_label: '', ping: 0, online: false, page_url: `${sim.origin}/server/${gone.address}`, players: null,
            players_error: 'api /api/server/x/players returned status 404', server_error: '', listed: false,
        };
        const { page, context } = await openPage(env, {
            init: { state: uiState(rows()), behaviours: { GetServerDetail: { result: unknown } } },
            storage: { 'korvane:history': JSON.stringify([{ ...gone, connected_at: '2026-03-01T10:00:00Z' }]) },
        });
        await page.click('.tab[data-tab="history"]');
        await openRow(page, 0);
        await page.waitForFunction(() => document.getElementById('server-modal-players-body').textContent.includes('404'));
        assert.deepEqual(await page.evaluate(() => ['title', 'map', 'mod', 'players'].map((k) => document.getElementById(`server-modal-${k}`).textContent)), ['Old friend', 'de_anubis', 'Wingman', '3/4']);
        assert.deepEqual(await playerNames(page), [
            'This server is not in the current list; the values above are the last ones known.',
            'api /api/server/x/players returned status 404',
        ]);
        // Its page link still works.
        assert.equal(await page.$eval('#server-modal-page', (a) => a.classList.contains('is-loading')), false);
        await context.close();
    });

    test('a long players error wraps; the dialog keeps its place when players arrive', async () => {
        const { page, context } = await openPage(env, { init: { state: uiState(rows()), behaviours: { GetServerDetail: { hold: true } } } });
        const place = () => page.$eval('#server-modal .modal__panel', (p) => { const r = p.getBoundingClientRect(); return [r.top, r.left, r.height]; });
        const header = () => page.$$eval('#server-modal .server-modal__table th', (ths) => ths.map((th) => Math.round(th.getBoundingClientRect().width)));
        await openRow(page, 0);
        const first = await place();
        const columns = await header();
        const players = Array.from({ length: 40 }, (_, i) => ({ name: `player ${i}`, score: i, time: '1:00' }));
        await release(page, 'GetServerDetail', { result: detailOf(rows()[0], { players }) });
        await page.waitForFunction(() => document.querySelectorAll('#server-modal-players-body tr').length === 40);
        assert.deepEqual(await place(), first, 'the dialog did not grow or move');
        await page.click('#server-modal-close');

        const long = `api https://directory.example/api/server/${'x'.repeat(300)}/players returned status 503: the service is busy, try again later`;
        await behave(page, 'GetServerDetail', { result: detailOf(rows()[0], { players: null, players_error: long }) });
        await openRow(page, 0);
        await page.waitForFunction((t) => document.getElementById('server-modal-players-body').textContent === t, long);
        assert.deepEqual(await header(), columns, 'the header stays');
        assert.deepEqual(await page.$eval('.server-modal__players', (box) => {
            const cell = box.querySelector('td');
            return [box.scrollWidth <= box.clientWidth, cell.getBoundingClientRect().height > 40];
        }), [true, true], 'the text wraps inside the table');
        await context.close();
    });
});

test('the note says whose values show; the rules stay collapsed and their text stays text', async () => {
    const { page, context, errors } = await openPage(env, { init: { state: uiState(rows()) } });
    const source = () => page.$eval('#server-modal-source', (s) => ({ hidden: s.hidden, text: s.textContent, live: s.classList.contains('is-live') }));
    const rules = () => page.$eval('#server-modal-rules', (d) => ({
        hidden: d.hidden,
        open: d.open,
        cells: [...d.querySelectorAll('#server-modal-rules-body tr')].map((tr) => [...tr.cells].map((c) => c.textContent)),
        elements: d.querySelectorAll('#server-modal-rules-body img, #server-modal-rules-body b').length,
    }));
    await behave(page, 'GetServerDetail', { result: { ...detailOf(rows()[0]), live: false, rules: null } });
    await openRow(page, 0);
    await page.waitForFunction(() => !document.getElementById('server-modal-source').hidden);
    assert.deepEqual(await source(), { hidden: false, text: 'From the directory', live: false }, 'opening asks the directory only');
    assert.equal((await rules()).hidden, true, 'no rules, no section');

    const live = [{ name: 'sv_tags', value: HOSTILE }, { name: '<b>mp_maxrounds</b>', value: '24' }];
    await behave(page, 'RefreshServerDetail', { result: { ...detailOf(rows()[0], { map: 'de_live' }), live: true, rules: live, previous: {}, changes: {} } });
    await page.click('#server-modal-refresh');
    await page.waitForFunction(() => document.getElementById('server-modal-source').textContent === 'Live from the server');
    assert.deepEqual(await source(), { hidden: false, text: 'Live from the server', live: true });
    assert.deepEqual(await rules(), { hidden: false, open: false, cells: [['sv_tags', HOSTILE], ['<b>mp_maxrounds</b>', '24']], elements: 0 });
    await page.click('#server-modal-rules summary');
    assert.equal((await rules()).open, true, 'the player opens them');

    // The server falls silent: the directory's values again, and no rules.
    await behave(page, 'RefreshServerDetail', { result: { ...detailOf(rows()[0]), live: false, rules: null, previous: {}, changes: {} } });
    await page.click('#server-modal-refresh');
    await page.waitForFunction(() => document.getElementById('server-modal-source').textContent === 'From the directory');
    assert.equal((await source()).live, false);
    assert.equal((await rules()).hidden, true);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(errors, []);
    await context.close();
});
