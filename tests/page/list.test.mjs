// The server list: filters, search, sort, patching, escaping and the visible-server report.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowserEnv, openPage, push, callsOf, rowNames, rowAddresses, statusLine, waitForMessage } from './support/harness.mjs';
import { server, servers, uiState } from './support/fixtures.mjs';

const env = useBrowserEnv();

async function pageWith(rows, options = {}) {
    const opened = await openPage(env, { ...options, init: { ...(options.init || {}), state: uiState(rows, options.stateExtra) } });
    return opened;
}

// The rows with ranks in the order given, so that the list shows them in that order.
function ranked(rows) {
    return rows.map((r, i) => ({ ...r, rank: i + 1 }));
}

function named(name, overrides) {
    return { name, ...overrides };
}

describe('filters', () => {
    // Each case: the rows, which controls to set, and the names that must remain, in rank order.
    const rows = [
        named('full', { online_players: 20, max_players: 20, bots: 0 }),
        named('full-with-bots', { online_players: 20, max_players: 20, bots: 2 }),
        named('bots-only', { online_players: 4, max_players: 20, bots: 4 }),
        named('empty', { online_players: 0, max_players: 20 }),
        named('offline', { online: false, status: 0 }),
        named('unpingable', { ping_probe_done: true, ping_ok: false }),
        named('near', { distance_km: 500 }),
        named('far', { distance_km: 500.5 }),
        named('no-distance', { distance_km: null }),
    ].map((o, i) => server(i, o));

    const cases = [
        { title: 'defaults hide offline servers only', set: [], expect: ['full', 'full-with-bots', 'bots-only', 'empty', 'unpingable', 'near', 'far', 'no-distance'] },
        { title: 'hide offline off shows everything', set: [['#hide-offline', false]], expect: rows.map((r) => r.name) },
        { title: 'full servers counts humans only', set: [['#show-full', true]], expect: ['full'] },
        { title: 'hide empty treats bot-only servers as empty', set: [['#hide-empty', true]], expect: ['full', 'full-with-bots', 'unpingable', 'near', 'far', 'no-distance'] },
        { title: 'hide no ping drops servers whose probe failed', set: [['#hide-unpingable', true]], expect: ['full', 'full-with-bots', 'bots-only', 'empty', 'near', 'far', 'no-distance'] },
        { title: 'distance is inclusive and drops rows without distance', set: [['#distance-range', '0-500']], expect: ['near'] },
    ];

    test('each filter control narrows the list as labelled', async () => {
        const { page, context, errors } = await pageWith(rows);
        for (const c of cases) {
            await page.click('#filter-reset');
            for (const [selector, value] of c.set) {
                if (typeof value === 'boolean') await page.setChecked(selector, value);
                else await page.selectOption(selector, value);
            }
            assert.deepEqual(await rowNames(page), c.expect, c.title);
        }
        assert.deepEqual(errors, []);
        await context.close();
    });

    test('search runs after the filters and across neighbouring fields', async () => {
        const list = [
            server(0, { name: 'Alpha Arena', mod: 'Retake', location: 'se' }),
            server(1, { name: 'Beta Base', mod: 'Surf', location: 'FR', map: 'surf_ski' }),
            server(2, { name: 'Gamma Retake', online: false, status: 0 }),
            server(3, { name: 'Delta', address: '127.0.0.9:27099', region_name: 'North America' }),
        ];
        const { page, context } = await pageWith(list);
        const search = async (q) => {
            await page.fill('#search', q);
            return rowNames(page);
        };
        assert.deepEqual(await search('retake se'), ['Alpha Arena'], 'mode and country code joined by a space');
        assert.deepEqual(await search('SURF_SKI'), ['Beta Base'], 'upper-case query matches');
        assert.deepEqual(await search('  27099 '), ['Delta'], 'address, trimmed');
        assert.deepEqual(await search('north america'), ['Delta'], 'region name');
        assert.deepEqual(await search('gamma'), [], 'the offline match is filtered out first');
        assert.equal(await page.textContent('#empty-text'), 'No servers match "gamma".');
        await page.setChecked('#hide-offline', false);
        assert.deepEqual(await rowNames(page), ['Gamma Retake']);
        await context.close();
    });
});

describe('sort', () => {
    const byHeader = async (page, id) => {
        await page.click(id);
        return rowNames(page);
    };

    test('rank: unranked last in both directions, equal ranks by name ascending', async () => {
        const list = [
            server(0, { name: 'b', rank: 2 }),
            server(1, { name: 'none-z', rank: null }),
            server(2, { name: 'a', rank: 2 }),
            server(3, { name: 'top', rank: 1 }),
            server(4, { name: 'none-a', rank: 0 }),
        ];
        const { page, context } = await pageWith(list);
        assert.deepEqual(await rowNames(page), ['top', 'a', 'b', 'none-a', 'none-z']);
        assert.deepEqual(await byHeader(page, '#sort-rank'), ['a', 'b', 'top', 'none-a', 'none-z']);
        const classes = await page.$eval('#sort-rank', (b) => b.className);
        assert.match(classes, /is-active/);
        assert.match(classes, /is-desc/);
        await context.close();
    });

    test('players: first click descending, ties by rank then name, whole order reversed', async () => {
        const list = [
            server(0, { name: 'few', online_players: 2 }),
            server(1, { name: 'tie-ranked-1', online_players: 10, rank: 1 }),
            server(2, { name: 'tie-ranked-5', online_players: 10, rank: 5 }),
            server(3, { name: 'tie-unranked-a', online_players: 10, rank: null }),
            server(4, { name: 'tie-unranked-b', online_players: 10, rank: null }),
            server(5, { name: 'bots-do-not-count', online_players: 12, bots: 11 }),
        ];
        const { page, context } = await pageWith(list);
        assert.deepEqual(await byHeader(page, '#sort-players'), [
            'tie-unranked-b', 'tie-unranked-a', 'tie-ranked-5', 'tie-ranked-1', 'few', 'bots-do-not-count',
        ]);
        assert.deepEqual(await byHeader(page, '#sort-players'), [
            'bots-do-not-count', 'few', 'tie-ranked-1', 'tie-ranked-5', 'tie-unranked-a', 'tie-unranked-b',
        ]);
        await context.close();
    });

    test('latency: no measurement sorts last ascending and first descending', async () => {
        const list = [
            server(0, { name: 'slow', ping: 90, ping_ok: true, ping_probe_done: true, rank: 1 }),
            server(1, { name: 'fast', ping: 12, ping_ok: true, ping_probe_done: true, rank: 2 }),
            server(2, { name: 'label-only', ping: 0, ping_label: '35 ms', rank: 3 }),
            server(3, { name: 'one-ms', ping: 1, ping_ok: false, ping_probe_done: true, rank: 4 }),
            server(4, { name: 'no-answer', ping: 0, ping_probe_done: true, ping_ok: false, rank: 5 }),
            server(5, { name: 'offline', ping: 5, online: false, status: 0, rank: 6 }),
            server(6, { name: 'unmeasured', ping: 0, rank: 7 }),
        ];
        const { page, context } = await pageWith(list);
        await page.setChecked('#hide-offline', false);
        assert.deepEqual(await byHeader(page, '#sort-latency'), [
            'fast', 'label-only', 'slow', 'one-ms', 'no-answer', 'offline', 'unmeasured',
        ]);
        assert.deepEqual(await byHeader(page, '#sort-latency'), [
            'unmeasured', 'offline', 'no-answer', 'one-ms', 'slow', 'label-only', 'fast',
        ]);
        const latency = await page.$$eval('#list-body .cell-latency', (cells) => cells.map((c) => c.textContent));
        assert.deepEqual(latency, ['—', '—', '—', '—', '90 ms', '35 ms', '12 ms']);
        await context.close();
    });
});

describe('drawing and patching', () => {
    test('a live update with the same rows in the same order keeps the row elements', async () => {
        const list = servers(5);
        const { page, context } = await pageWith(list);
        await page.click('#list-body .server-row:nth-child(2)');
        await page.$$eval('#list-body .server-row', (rows) => rows.forEach((r, i) => (r.__mark = i)));
        const updated = list.map((r, i) => ({ ...r, online_players: 15, bots: i === 1 ? 3 : 0, ping: 40 + i, ping_ok: true, ping_probe_done: true, map: 'de_inferno' }));
        await push(page, uiState(updated));
        const after = await page.$$eval('#list-body .server-row', (rows) => rows.map((r) => ({
            mark: r.__mark,
            players: r.querySelector('.cell-players').textContent,
            latency: r.querySelector('.cell-latency').textContent,
            meta: r.querySelector('.cell-server__meta').textContent,
            selected: r.classList.contains('is-selected'),
        })));
        assert.deepEqual(after.map((r) => r.mark), [0, 1, 2, 3, 4], 'same elements');
        assert.equal(after[1].players, '12(3)/20');
        assert.equal(after[0].latency, '40 ms');
        assert.equal(after[0].meta, 'de_inferno · Competitive');
        assert.deepEqual(after.map((r) => r.selected), [false, true, false, false, false]);
        await context.close();
    });

    test('an address listed twice gets two rows, also when it repeats after a list where it did not', async () => {
        const list = ranked(servers(4));
        const twin = { ...list[1], name: 'Twin', id: 99, rank: 3.5 };
        const { page, context } = await pageWith(list);
        await page.$$eval('#list-body .server-row', (rows) => rows.forEach((r, i) => (r.__mark = i)));
        await push(page, uiState([...list, twin], { version: 2 }));
        assert.deepEqual(await rowNames(page), [list[0].name, list[1].name, list[2].name, 'Twin', list[3].name]);
        assert.deepEqual(await rowAddresses(page), [list[0], list[1], list[2], twin, list[3]].map((r) => r.address));
        // Back to one row per address: the kept rows keep their elements.
        await push(page, uiState(list, { version: 3 }));
        assert.deepEqual(await rowNames(page), list.map((r) => r.name));
        const marks = await page.$$eval('#list-body .server-row', (rows) => rows.map((r) => r.__mark));
        assert.deepEqual(marks, [0, 1, 2, 3]);
        await context.close();
    });

    test('a live tick moves kept rows, makes only new ones, and the selection follows its server', async () => {
        const list = servers(6, (i) => ({ location: i % 2 ? 'FR' : 'DE' }));
        const { page, context } = await pageWith(list);
        await page.click('#list-body .server-row:nth-child(2)');
        await page.$$eval('#list-body .server-row', (rows) => rows.forEach((r) => {
            r.__mark = r.querySelector('.cell-server__ip').textContent;
            r.querySelector('.cell-country__flag').__mark = true;
        }));
        const drawnRows = () => page.$$eval('#list-body .server-row', (rows) => rows.map((r, i) => ({
            mark: r.__mark ?? null,
            address: r.querySelector('.cell-server__ip').textContent,
            flagKept: r.querySelector('.cell-country__flag')?.__mark === true,
            selected: r.classList.contains('is-selected'),
            // Only the selected row carries an id, naming its place.
            placed: r.id === (r.classList.contains('is-selected') ? `server-row-${i}` : ''),
        })));

        // Server 1 (selected) moves to the end, server 3 leaves, a new server and a second row
        // with server 0's address arrive.
        // The rows are drawn in rank order; the ranks give the order of the tick as written.
        const tick = ranked([
            { ...list[0], online_players: 5 },
            server(9, { name: 'New' }),
            list[2],
            { ...list[0], name: 'Same address again' },
            list[4],
            list[5],
            { ...list[1], name: 'Renamed' },
        ]);
        await push(page, uiState(tick));
        let rows = await drawnRows();
        assert.deepEqual(rows.map((r) => r.address), tick.map((r) => r.address), 'order as sent');
        assert.deepEqual(rows.map((r) => r.mark), [list[0].address, null, list[2].address, null, list[4].address, list[5].address, list[1].address], 'kept rows are the same elements; only new rows are made');
        assert.deepEqual(rows.map((r) => r.flagKept), [true, false, true, false, true, true, true], 'flags of kept rows are not recreated');
        assert.ok(rows.every((r) => r.placed), 'the selected row\'s id follows its place');
        assert.deepEqual(rows.map((r) => r.selected), [false, false, false, false, false, false, true], 'the selection moved with its server');
        assert.equal(await page.getAttribute('#list-body', 'aria-activedescendant'), 'server-row-6');
        assert.deepEqual(await rowNames(page), tick.map((r) => r.name));
        assert.equal(await page.textContent('#list-body .server-row .cell-players'), '5/20');

        // Sorting and filtering keep it on the same server.
        await page.click('#sort-rank');
        assert.equal(await page.$eval('#list-body .server-row.is-selected .cell-server__name-text', (e) => e.textContent), 'Renamed');
        await page.fill('#search', 'renamed');
        assert.deepEqual(await page.$$eval('#list-body .server-row', (r) => r.map((e) => e.classList.contains('is-selected'))), [true]);
        await page.fill('#search', '');
        assert.equal(await page.$eval('#list-body .server-row.is-selected .cell-server__name-text', (e) => e.textContent), 'Renamed');

        // The server leaves: the row now at its place is selected; beyond the end, none.
        await page.click('#sort-rank');
        const without = ranked(tick.filter((r) => r.address !== list[1].address));
        await push(page, uiState(ranked([...without.slice(0, 3), list[1], ...without.slice(3)])));
        await page.click('#list-body .server-row:nth-child(4)');
        await push(page, uiState(without));
        rows = await drawnRows();
        assert.deepEqual(rows.map((r) => r.selected), [false, false, false, true, false, false], 'position rule once the server is gone');
        await push(page, uiState(ranked(without.slice(1, 3))));
        assert.equal(await page.getAttribute('#list-body', 'aria-activedescendant'), null, 'selection dropped beyond the list');
        assert.equal(await page.isDisabled('#favorite-btn'), true);
        await context.close();
    });

    test('flags follow the directory origin, and a flag that fails everywhere hides', async () => {
        const list = [server(0, { location: 'SE' }), server(1, { location: 'ZZ' })];
        const { page, context } = await pageWith(list, { stateExtra: { filter_options: null }, init: { keepApiBase: true } });
        const flags = () => page.$$eval('#list-body .cell-country__flag', (imgs) => imgs.map((i) => ({ src: i.getAttribute('src'), hidden: getComputedStyle(i).visibility === 'hidden' })));
        const before = await flags();
        assert.ok(!before[0].src.startsWith(env.server.origin), `the built-in origin first: ${before[0].src}`);
        await page.evaluate((origin) => window.__kvFake.emit('filters-updated', { api_base: origin, game_modes: [], locations: { countries: [], regions: [], countriesByRegion: {} }, loaded: true, error: '' }), env.server.origin);
        await page.waitForFunction(() => document.querySelector('#list-body .cell-country__flag.is-broken'));
        const after = await flags();
        assert.deepEqual(after, [
            { src: `${env.server.origin}/img/flags/SE.svg`, hidden: false },
            // ZZ is neither at the origin nor among the built-in flags
            { src: 'vendor/flags/4x3/zz.svg', hidden: true },
        ]);
        assert.equal(await page.$eval('#list-body .cell-country__flag', (i) => i.complete && i.naturalWidth > 0), true, 'the rewritten flag loaded');
        await context.close();
    });

    test('rows carry the drawn structure, and a state without a list counts as empty', async () => {
        const list = [
            server(0, { name: 'Unpingable', ping_probe_done: true, ping_ok: false, location: 'se' }),
            server(1, { name: 'No country', location: '' }),
        ];
        const { page, context } = await pageWith(list);
        const rows = await page.$$eval('#list-body .server-row', (els) => els.map((r) => ({
            id: r.id,
            role: r.getAttribute('role'),
            index: r.dataset.index ?? null,
            latencyClass: r.querySelector('.cell-latency').className,
            tip: r.querySelector('.cell-latency').hasAttribute('data-ping-tip'),
            flag: r.querySelector('.cell-country img')?.getAttribute('src') ?? null,
            alt: r.querySelector('.cell-country img')?.alt ?? null,
            clone: r.querySelector('.cell-server__name-text--clone').getAttribute('aria-hidden'),
            ipTitle: r.querySelector('.cell-server__ip').title,
            remove: !!r.querySelector('.row-remove'),
        })));
        assert.equal(rows[0].id, '', 'no id until selected');
        assert.equal(rows[0].role, 'option');
        assert.equal(rows[0].index, null);
        assert.match(rows[0].latencyClass, /is-unpingable/);
        assert.equal(rows[0].tip, true);
        assert.equal(rows[0].flag, `${env.server.origin}/img/flags/SE.svg`);
        assert.equal(rows[0].alt, 'SE');
        assert.equal(rows[0].clone, 'true');
        assert.equal(rows[0].ipTitle, list[0].address);
        assert.equal(rows[0].remove, false);
        assert.equal(rows[1].flag, null);

        // The probe succeeds later: the patch takes the unpingable marks away again.
        await push(page, uiState([{ ...list[0], ping: 33, ping_ok: true }, list[1]], {}));
        const cell = await page.$eval('#list-body .server-row .cell-latency', (c) => [c.textContent, c.className, c.hasAttribute('data-ping-tip')]);
        assert.deepEqual(cell, ['33 ms', 'cell cell-latency', false]);

        await push(page, { status: 'Connecting to hub…', servers: null });
        assert.deepEqual(await rowNames(page), []);
        assert.equal(await page.textContent('#empty-text'), 'No servers loaded. Check your connection and refresh.');
        await context.close();
    });

    test('a long list: only the rows near the view are made, as scrolling brings them, with current values', async () => {
        const list = servers(1000, (i) => ({ location: i % 2 ? 'FR' : 'DE' }));
        const { page, context } = await pageWith(list, { clock: true });
        const snapshot = () => page.evaluate(() => {
            const rows = [...document.querySelectorAll('#list-body .server-row')];
            const body = document.getElementById('list-body');
            return {
                count: rows.length,
                ids: rows.every((r) => r.getAttribute('role') === 'option' && (r.id === '') !== r.classList.contains('is-selected')),
                filled: rows.filter((r) => r.childElementCount > 0).length,
                flagsRequested: rows.filter((r) => r.querySelector('.cell-country__flag[src]')).length,
                marked: rows.filter((r) => r.__mark === true).length,
                first: document.querySelector('#list-body .list-chunk[data-chunk="0"] > .server-row:first-child .cell-server__ip')?.textContent ?? null,
                // The 1000th row (a chunk holds all of its rows or none).
                last: document.querySelector('#list-body .list-chunk.is-last > .server-row:last-child .cell-players')?.textContent ?? null,
                rowsHigh: body.scrollHeight / parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--row-height')),
            };
        });
        const settle = async (done) => {
            let s;
            for (let i = 0; i < 100 && !done((s = await snapshot())); i++) await new Promise((r) => setTimeout(r, 20));
            return s;
        };
        let s = await snapshot();
        assert.ok(s.count >= 10 && s.count <= 100, `only rows near the view are made (${s.count})`);
        assert.ok(s.ids, 'the rows carry their role, and no id unless selected');
        assert.equal(s.filled, s.count, 'a made row is filled at once');
        assert.equal(s.flagsRequested, s.count, 'and asks for its flag');
        assert.equal(s.last, null);
        assert.equal(s.rowsHigh, 1000, 'the list is as tall as all its rows');
        await page.clock.runFor(5000);
        assert.equal((await snapshot()).count, s.count, 'nothing is made in the background');

        // A patch while the far rows are not made: they show the new values once they are.
        const made = s.count;
        await page.$$eval('#list-body .server-row', (rows) => rows.forEach((r) => (r.__mark = true)));
        await push(page, uiState(list.map((r) => ({ ...r, online_players: 17 }))));
        assert.equal((await snapshot()).marked, made, 'patched, not redrawn');
        await page.keyboard.press('End');
        // End selects the last row, whose chunk is made at once (the selected row always has its
        // element); the rows at the top go with the frame after the browser delivers the scroll.
        s = await settle((x) => x.last !== null && x.first === null);
        assert.equal(s.last, '17/20');
        assert.equal(s.first, null, 'the top rows went when the view left them');
        assert.ok(s.count <= 100 && s.filled === s.count && s.ids, `${s.count} rows near the end`);
        assert.deepEqual(await page.$eval('#list-body .server-row.is-selected', (r) => [r.id, r.getAttribute('aria-posinset'), r.getAttribute('aria-setsize')]),
            ['server-row-999', '1000', '1000'], 'the selected row says where it stands in the whole list');
        await page.keyboard.press('ArrowUp');
        assert.deepEqual(await page.$$eval('#list-body [aria-posinset]', (rows) => rows.map((r) => [r.id, r.getAttribute('aria-posinset')])),
            [['server-row-998', '999']], 'only the selected row carries its place');
        await page.keyboard.press('ArrowDown');

        // The selected row stays while the view is elsewhere, and comes back current.
        await page.$eval('#list-body', (b) => new Promise((resolve) => {
            b.addEventListener('scroll', () => resolve(), { once: true });
            b.scrollTop = 0;
        }));
        s = await settle((x) => x.first !== null);
        assert.equal(s.first, list[0].address);
        assert.equal(await page.$$eval('#list-body .server-row.is-selected', (rows) => rows.map((r) => r.id).join()), 'server-row-999');
        assert.equal(await page.$$eval('#list-body .cell-players', (cells) => [...new Set(cells.map((c) => c.textContent))].join()), '17/20');
        await context.close();
    });

    test('a long list reconciles the rows near the view by address', async () => {
        const list = servers(1000);
        const { page, context } = await pageWith(list, { clock: true });
        const check = (expected) => page.evaluate((expected) => {
            const rows = [...document.querySelectorAll('#list-body .server-row')];
            const chunks = [...document.querySelectorAll('#list-body .list-chunk')];
            const problems = [];
            // A made chunk holds all of its rows, in the list's order, at their places; chunks
            // stand in the list's order; the list is as tall as all its rows.
            const rowHeight = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--row-height'));
            const body = document.getElementById('list-body');
            let previous = -1;
            for (const chunk of chunks) {
                const c = Number(chunk.dataset.chunk);
                if (!(c > previous)) problems.push(`chunk ${c} after chunk ${previous}`);
                previous = c;
                const at = c * 25;
                const n = chunk.children.length;
                const wanted = Math.min(25, expected.length - at);
                if (n !== wanted) problems.push(`chunk at ${at} holds ${n} of ${wanted}`);
                const top = chunk.getBoundingClientRect().top - body.getBoundingClientRect().top + body.scrollTop;
                if (Math.abs(top - at * rowHeight) > 0.5) problems.push(`chunk at ${at} stands at ${top}`);
                for (const [j, r] of [...chunk.children].entries()) {
                    const ip = r.querySelector('.cell-server__ip');
                    if (ip.textContent !== expected[at + j]) problems.push(`row ${at + j} shows ${ip.textContent}`);
                    if (r.__mark && r.__mark !== ip.textContent) problems.push(`row ${at + j} was made for ${r.__mark}`);
                }
            }
            if (Math.abs(body.scrollHeight - expected.length * rowHeight) > 0.5) problems.push(`the list is ${body.scrollHeight} px tall`);
            return {
                problems: problems.slice(0, 5),
                made: rows.map((r) => r.querySelector('.cell-server__ip').textContent),
                marked: rows.filter((r) => r.__mark).length,
            };
        }, expected);
        const mark = () => page.$$eval('#list-body .server-row', (rows) => rows.forEach((r) => (r.__mark = r.querySelector('.cell-server__ip').textContent)));
        const keptOf = (before, after) => after.filter((a) => before.includes(a)).length;

        // 20 new servers, 3 of them at the top, and 20 gone, one of them near the top: the rows
        // of the servers that stay near the view keep their elements.
        let s = await check(list.map((r) => r.address));
        await mark();
        const fresh = servers(20, (i) => ({ address: `127.0.3.${i}:27015` }));
        const rest = list.filter((_, i) => i % 50 !== 7);
        const tick1 = ranked([...fresh.slice(0, 3), ...rest.slice(0, 100), ...fresh.slice(3), ...rest.slice(100)]);
        await push(page, uiState(tick1));
        let t = await check(tick1.map((r) => r.address));
        assert.deepEqual(t.problems, []);
        assert.ok(keptOf(s.made, t.made) > 10);
        assert.equal(t.marked, keptOf(s.made, t.made), 'every server near the view before and after keeps its row');

        // A tick that reverses the rows near the view and adds 20 after them: moved, not made.
        await mark();
        const near = t.made.length;
        const tick2 = ranked([...tick1.slice(0, near).reverse(), ...servers(20, (i) => ({ address: `127.0.4.${i}:27015` })), ...tick1.slice(near)]);
        await push(page, uiState(tick2));
        s = t;
        t = await check(tick2.map((r) => r.address));
        assert.deepEqual(t.problems, []);
        assert.equal(t.marked, near, 'the reversed rows were moved');
        assert.deepEqual(t.made, tick2.slice(0, near).map((r) => r.address));
        await context.close();
    });

    test('a name wider than its track gets the overflow mark and a second copy', async () => {
        const list = [server(0, { name: 'W'.repeat(120) }), server(1, { name: 'Short' })];
        const { page, context } = await pageWith(list);
        await page.waitForFunction(() => document.querySelector('.cell-server__name-track--overflow'));
        const tracks = await page.$$eval('#list-body .cell-server__name-track', (ts) => ts.map((t) => [
            t.classList.contains('cell-server__name-track--overflow'),
            getComputedStyle(t.querySelector('.cell-server__name-text--clone')).display !== 'none',
        ]));
        assert.deepEqual(tracks, [[true, true], [false, false]]);
        await context.close();
    });
});

describe('escaping', () => {
    test('text from the directory and the back end is shown as text and runs nothing', async () => {
        const evil = '<img src=x onerror="window.__pwned=1">';
        const list = [server(0, { name: evil, map: '<b>map</b>', mod: '<i>mod</i>', address: '<svg onload="window.__pwned=2">', location: '"><script>window.__pwned=3</script>' })];
        const { page, context, errors } = await pageWith(list, { stateExtra: { error: '<img src=y onerror="window.__pwned=4">', status: '<u>s</u>' } });
        assert.deepEqual(await rowNames(page), [evil]);
        assert.equal(await page.textContent('.cell-server__meta'), '<b>map</b> · <i>mod</i>');
        assert.equal(await page.$$eval('#list-body img:not(.cell-country__flag), #list-body svg:not(.cell-server__fav svg), #list-body script, #list-body b', (els) => els.length), 0);
        const status = await statusLine(page);
        assert.match(status.text, /<img src=y onerror=/);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
        assert.deepEqual(errors, []);
        await context.close();
    });
});

describe('visible-server report', () => {
    test('one report 400 ms after the list settles, online rows on screen only', async () => {
        const list = servers(60, (i) => (i === 1 ? { online: false, status: 0 } : {}));
        const { page, context } = await pageWith(list, { clock: true });
        await page.setChecked('#hide-offline', false);
        await page.clock.runFor(399);
        assert.equal((await callsOf(page, 'ReportVisibleServers')).length, 0, 'not before 400 ms');
        await push(page, uiState(list));
        await page.clock.runFor(399);
        assert.equal((await callsOf(page, 'ReportVisibleServers')).length, 0, 'each update restarts the timer');
        await page.clock.runFor(1);
        const reports = await callsOf(page, 'ReportVisibleServers');
        assert.equal(reports.length, 1);
        const [addresses] = reports[0];
        const onScreen = await page.evaluate(() => {
            const view = document.getElementById('list-body').getBoundingClientRect();
            return [...document.querySelectorAll('#list-body .server-row')]
                .filter((r) => { const b = r.getBoundingClientRect(); return b.bottom > view.top && b.top < view.bottom; })
                .map((r) => r.querySelector('.cell-server__ip').textContent);
        });
        assert.ok(onScreen.length > 5 && onScreen.length < 20, `a screenful, got ${onScreen.length}`);
        assert.deepEqual(addresses, onScreen.filter((a) => a !== list[1].address));

        // The browser delivers the scroll event with its next frame: wait for it, so it cannot
        // arrive while the fake clock runs and restart the report's timer there.
        await page.$eval('#list-body', (b) => new Promise((resolve) => {
            b.addEventListener('scroll', () => resolve(), { once: true });
            b.scrollTop = 1500;
        }));
        await page.clock.runFor(400);
        const after = await callsOf(page, 'ReportVisibleServers');
        assert.equal(after.length, 2, 'scrolling reports again');
        assert.ok(!after[1][0].includes(list[0].address));
        assert.ok(after[1][0].includes(list[40].address));
        await context.close();
    });

    test('a failed report is ignored and an empty list reports nothing', async () => {
        const { page, context, errors } = await pageWith(servers(3), { clock: true, init: { behaviours: { ReportVisibleServers: { error: 'busy' } } } });
        await page.clock.runFor(400);
        assert.equal((await callsOf(page, 'ReportVisibleServers')).length, 1);
        await push(page, uiState([]));
        await page.clock.runFor(400);
        assert.equal((await callsOf(page, 'ReportVisibleServers')).length, 1);
        assert.deepEqual(errors, []);
        assert.equal((await statusLine(page)).error, false);
        await context.close();
    });
});

describe('refresh and connect', () => {
    test('refresh shows progress, takes the answer, and reports a failure', async () => {
        const { page, context } = await pageWith(servers(2), { init: { behaviours: {} } });
        await page.evaluate(() => window.__kvFake.behave('RefreshServers', { hold: true }));
        await page.click('#refresh-btn');
        assert.deepEqual(await statusLine(page), { text: 'Refreshing…', error: false });
        await page.evaluate((s) => window.__kvFake.release('RefreshServers', { result: s }), uiState(servers(7)));
        await page.waitForFunction(() => document.getElementById('status-text').textContent === '7 servers');
        await page.evaluate(() => window.__kvFake.behave('RefreshServers', { error: 'directory: http 503' }));
        await page.click('#refresh-btn');
        await waitForMessage(page, 'Refresh failed');
        assert.deepEqual(await statusLine(page), { text: 'Refresh failed: directory: http 503', error: true });
        assert.equal((await rowNames(page)).length, 7, 'the list keeps what it showed');
        await context.close();
    });

    test('connect: id and address to the back end, history only on success', async () => {
        const list = [server(0, { id: 41 }), server(1, { online: false, status: 0, id: 0 })];
        const { page, context } = await pageWith(list);
        await page.click('#connect-btn');
        assert.deepEqual(await statusLine(page), { text: 'Select a server from the list first.', error: true });

        await page.click('#list-body .server-row:nth-child(1)');
        await page.evaluate(() => window.__kvFake.behave('ConnectServer', { error: 'steam not found' }));
        await page.click('#connect-btn');
        await waitForMessage(page, 'Connect failed');
        assert.deepEqual(await statusLine(page), { text: 'Connect failed: steam not found', error: true });
        assert.equal(await page.evaluate(() => localStorage.getItem('korvane:history')), null);

        await page.evaluate(() => window.__kvFake.behave('ConnectServer', null));
        await page.click('#connect-btn');
        await waitForMessage(page, 'Launching');
        assert.deepEqual(await statusLine(page), { text: `Launching CS2 to connect to ${list[0].address}…`, error: false });

        await page.setChecked('#hide-offline', false);
        await page.click('#list-body .server-row:nth-child(2)');
        await page.click('#connect-btn');
        await page.waitForFunction(() => document.getElementById('status-message').textContent.includes('looked offline'));
        assert.equal((await statusLine(page)).text, `Launching CS2 to connect to ${list[1].address} (server looked offline in list)…`);
        assert.deepEqual(await callsOf(page, 'ConnectServer'), [[41, list[0].address], [41, list[0].address], [0, list[1].address]]);
        const history = JSON.parse(await page.evaluate(() => localStorage.getItem('korvane:history')));
        assert.deepEqual(history.map((h) => h.address), [list[1].address, list[0].address]);
        await context.close();
    });
});

describe('tabs', () => {
    test('switching tabs clears the selection and gives list tabs remove buttons', async () => {
        const list = servers(3);
        const { page, context } = await pageWith(list, {
            storage: {
                'korvane:favorites': JSON.stringify([list[0].address, list[2].address]),
                'korvane:history': JSON.stringify([{ address: list[1].address, name: 'Stored', status: 1 }]),
            },
        });
        await page.click('#list-body .server-row:nth-child(1)');
        const removeButtons = () => page.$$eval('#list-body .server-row', (rows) => rows.map((r) => [r.classList.contains('has-remove'), r.querySelector('.row-remove')?.getAttribute('aria-label') ?? null]));
        assert.deepEqual(await removeButtons(), [[false, null], [false, null], [false, null]]);
        await page.click('.tab[data-tab="favorites"]');
        assert.deepEqual(await removeButtons(), [[true, 'Remove from favorites'], [true, 'Remove from favorites']]);
        assert.equal(await page.$$eval('#list-body .is-selected', (e) => e.length), 0);
        assert.deepEqual(await page.$$eval('.tab', (tabs) => tabs.map((t) => t.classList.contains('is-active'))), [false, true, false]);
        await page.click('.tab[data-tab="history"]');
        assert.deepEqual(await removeButtons(), [[true, 'Remove from history']]);
        assert.deepEqual(await rowNames(page), ['Server 0001'], 'the live row stands in for the stored one');
        await page.click('.tab[data-tab="internet"]');
        assert.deepEqual(await removeButtons(), [[false, null], [false, null], [false, null]]);
        assert.deepEqual(await rowAddresses(page), list.map((r) => r.address));
        await context.close();
    });
});
