// The latency limit of the filter row: what it hides, that it is kept per tab and cleared by
// Reset, the empty state while measurements run, and its room at the smallest window.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { callsOf, openPage, push, rowNames, useBrowserEnv } from './support/harness.mjs';
import { server, uiState } from './support/fixtures.mjs';

const env = useBrowserEnv();
const behave = (page, name, behaviour) => page.evaluate(([n, b]) => window.__kvFake.behave(n, b), [name, behaviour]);

const measured = (ms) => ({ ping: ms, ping_label: `${ms} ms`, ping_probe_done: true, ping_ok: true });

function fleet() {
    return [
        server(0, { name: 'fast', ...measured(20) }),
        server(1, { name: 'edge', ...measured(50) }),
        server(2, { name: 'slow', ...measured(90) }),
        server(3, { name: 'waiting' }),
        server(4, { name: 'no-ping', ping_probe_done: true, ping_ok: false }),
        server(5, { name: 'offline', status: 0, online: false, ...measured(10) }),
    ];
}

const emptyText = (page) => page.evaluate(() => (document.getElementById('empty-state').classList.contains('hidden') ? null : document.getElementById('empty-text').textContent));
const storedFilters = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('korvane:tab-filters')));

describe('latency limit', () => {
    test('hides what is slower, unmeasured or unpingable; kept per tab, saved, and cleared by Reset', async () => {
        const rows = fleet();
        const { page, context, errors } = await openPage(env, { init: { state: uiState(rows) } });
        await page.uncheck('#hide-offline');
        assert.deepEqual(await rowNames(page), ['fast', 'edge', 'slow', 'waiting', 'no-ping', 'offline']);
        assert.deepEqual(await page.$$eval('#latency-max option', (o) => o.map((x) => x.textContent)), ['Any', '≤ 30 ms', '≤ 50 ms', '≤ 80 ms', '≤ 120 ms', '≤ 200 ms']);

        await page.selectOption('#latency-max', '50');
        assert.deepEqual(await rowNames(page), ['fast', 'edge'], 'the limit itself is within; an offline row has no measured latency');
        assert.equal((await storedFilters(page)).internet.latencyMax, 50);

        // Another tab has its own record; coming back shows the limit again.
        await push(page, uiState(rows));
        await page.click('.tab[data-tab="history"]');
        assert.equal(await page.inputValue('#latency-max'), '0');
        await page.click('.tab[data-tab="internet"]');
        assert.equal(await page.inputValue('#latency-max'), '50');

        // A reload reads the saved limit back.
        await page.reload();
        await page.waitForFunction(() => window.__kvFake && window.__kvFake.calls.some((c) => c.name === 'RefreshServers'));
        assert.equal(await page.inputValue('#latency-max'), '50');
        assert.deepEqual(await rowNames(page), ['fast', 'edge']);

        await page.click('#filter-reset');
        assert.equal(await page.inputValue('#latency-max'), '0');
        assert.equal((await storedFilters(page)).internet.latencyMax, 0);
        assert.deepEqual(await rowNames(page), ['fast', 'edge', 'slow', 'waiting', 'no-ping']);
        assert.deepEqual(errors, []);
        await context.close();
    });

    test('a stored limit of the wrong shape hides nothing', async () => {
        const stored = JSON.stringify({ internet: { latencyMax: 'fast' } });
        const { page, context } = await openPage(env, { storage: { 'korvane:tab-filters': stored }, init: { state: uiState(fleet()) } });
        assert.deepEqual(await rowNames(page), ['fast', 'edge', 'slow', 'waiting', 'no-ping']);
        assert.equal(await page.inputValue('#latency-max'), '0');
        await context.close();
    });

    test('the empty state says the limit hides servers while their latency is measured', async () => {
        const waiting = [server(0, { name: 'a' }), server(1, { name: 'b' })];
        const { page, context } = await openPage(env, { init: { state: uiState(waiting) } });
        await page.selectOption('#latency-max', '30');
        assert.deepEqual(await rowNames(page), []);
        assert.equal(await emptyText(page), 'No servers within 30 ms yet. The latency limit hides servers while their latency is measured.');

        // All measured, none fast enough.
        await push(page, uiState([server(0, { name: 'a', ...measured(40) }), server(1, { name: 'b', ping_probe_done: true, ping_ok: false })]));
        assert.equal(await emptyText(page), 'No servers within 30 ms. Try a higher latency limit.');

        // A measurement arrives within the limit: the row shows.
        await push(page, uiState([server(0, { name: 'a', ...measured(25) }), server(1, { name: 'b', ping_probe_done: true, ping_ok: false })]));
        assert.deepEqual(await rowNames(page), ['a']);
        assert.equal(await emptyText(page), null);

        // The search empties it: the search is named, not the limit.
        await page.fill('#search', 'zzz');
        assert.equal(await emptyText(page), 'No servers match "zzz".');
        await context.close();
    });

    test('fits the filter row at the smallest window without squeezing the choice', async () => {
        const { page, context } = await openPage(env, { init: { state: uiState(fleet()) }, viewport: { width: 900, height: 620 } });
        const box = await page.$eval('.filter-panel__row', (r) => {
            const select = document.getElementById('latency-max').getBoundingClientRect();
            const reset = document.getElementById('filter-reset').getBoundingClientRect();
            return { overflow: r.scrollWidth - r.clientWidth, select: { left: select.left, right: select.right, width: select.width, mid: (select.top + select.bottom) / 2 }, reset: reset.right, resetMid: (reset.top + reset.bottom) / 2, width: document.documentElement.clientWidth };
        });
        assert.ok(box.overflow <= 0, `nothing overflows the row (${box.overflow} px)`);
        assert.ok(box.select.width >= 90 && box.select.right < box.reset, JSON.stringify(box));
        assert.ok(box.reset <= box.width, `Reset inside the window (${box.reset} of ${box.width})`);
        assert.ok(Math.abs(box.select.mid - box.resetMid) < 4, 'on the same line');
        await context.close();
    });
});

describe('latency history', () => {
    const summary = (values, steadiness) => ({ values, min: Math.min(...values), median: 30, max: Math.max(...values), jitter: 12.5, steadiness });

    test('the tooltip of a measured latency says stable or jittery once there are enough measurements', async () => {
        const rows = [server(0, { name: 'a', ...measured(30) }), server(1, { name: 'b', ...measured(40) }), server(2, { name: 'c', ping_probe_done: true, ping_ok: false })];
        const { page, context, errors } = await openPage(env, { init: { state: uiState(rows), behaviours: { GetLatencyHistory: { result: summary([20, 45, 22, 50, 30], 'jittery') } } } });
        const tip = () => page.evaluate(() => {
            const t = document.getElementById('latency-tooltip');
            return t.classList.contains('is-visible') ? `${t.children[0].textContent} | ${t.children[1].textContent}` : null;
        });
        await page.hover('#list-body .server-row >> nth=0 >> .cell-latency');
        await page.waitForFunction(() => document.getElementById('latency-tooltip').classList.contains('is-visible'));
        assert.equal(await tip(), 'Latency jittery | Last 5 measurements: min 20 · median 30 · max 50 ms · jitter 12.5 ms');
        assert.deepEqual((await callsOf(page, 'GetLatencyHistory')).at(-1), [rows[0].address]);
        await page.mouse.move(0, 0);
        assert.equal(await tip(), null);

        // Four measurements: nothing to say yet.
        await behave(page, 'GetLatencyHistory', { result: summary([30, 31, 30, 31], '') });
        await page.hover('#list-body .server-row >> nth=1 >> .cell-latency');
        await page.waitForFunction(() => window.__kvFake.callsOf('GetLatencyHistory').length === 2);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
        assert.equal(await tip(), null);
        // An unpingable cell keeps its own tooltip and asks nothing.
        await page.mouse.move(0, 0);
        await page.hover('#list-body .server-row >> nth=2 >> .cell-latency');
        assert.equal((await callsOf(page, 'GetLatencyHistory')).length, 2);
        assert.deepEqual(errors, []);
        await context.close();
    });

    test('the detail dialog draws the sparkline with its figures, and none without measurements', async () => {
        const rows = [server(0, { name: 'a', ...measured(30) }), server(1, { name: 'b' })];
        const values = Array.from({ length: 60 }, (_, i) => 20 + (i % 7));
        const { page, context } = await openPage(env, { init: { state: uiState(rows), behaviours: { GetLatencyHistory: { result: { ...summary(values, 'stable'), jitter: 1.5, values: [...values, 'x'] } } } } });
        await page.dblclick('#list-body .server-row >> nth=0');
        await page.waitForFunction(() => !document.getElementById('server-modal-latency').hidden);
        const drawn = await page.$eval('#server-modal-latency', (b) => ({
            points: b.querySelector('polyline').getAttribute('points').split(' ').length,
            ys: b.querySelector('polyline').getAttribute('points').split(' ').map((p) => Number(p.split(',')[1])),
            text: b.querySelector('.latency-spark__stats').textContent,
            steady: b.querySelector('.latency-spark__steady').textContent,
        }));
        assert.equal(drawn.points, 60, 'a value that is not a number is dropped');
        assert.ok(drawn.ys[6] < drawn.ys[0], 'a higher latency is drawn higher');
        assert.equal(drawn.text, 'min 20 · median 30 · max 26 ms · jitter 1.5 ms · 60 measurements');
        assert.equal(drawn.steady, 'stable');
        await page.keyboard.press('Escape');

        await behave(page, 'GetLatencyHistory', { result: { values: [], min: 0, median: 0, max: 0, jitter: 0, steadiness: '' } });
        await page.dblclick('#list-body .server-row >> nth=1');
        await page.waitForFunction(() => window.__kvFake.callsOf('GetLatencyHistory').length === 2);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
        assert.equal(await page.$eval('#server-modal-latency', (b) => b.hidden), true, 'the block of the last server does not stay');
        await context.close();
    });
});
