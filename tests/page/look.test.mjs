// The look: focus ring, latency underline, bidirectional names, dark check boxes, and one
// filter row at the smallest window size.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowserEnv, openPage } from './support/harness.mjs';
import { server, servers, uiState } from './support/fixtures.mjs';

const env = useBrowserEnv();

test('the keyboard focus ring shows round the list, not under its rows', async () => {
    const { page, context } = await openPage(env, { init: { state: uiState(servers(20)) } });
    const box = await page.$eval('.list-table', (t) => { const r = t.getBoundingClientRect(); return { x: r.x, y: r.y }; });
    // A pixel just outside the table's left edge, level with the third row.
    const clip = { x: Math.round(box.x) - 2, y: Math.round(box.y + 150), width: 1, height: 1 };
    const pixel = async () => [...(await page.screenshot({ clip }))];
    const unfocused = await pixel();
    await page.keyboard.press('ArrowDown'); // focuses the list from the keyboard
    assert.equal(await page.evaluate(() => document.activeElement.id), 'list-body');
    const focused = await pixel();
    assert.notDeepEqual(focused, unfocused, 'the ring shows at the edge of a row');
    await context.close();
});

test('an unpingable latency is underlined with dots, in longhands the web view keeps', async () => {
    const { page, context } = await openPage(env, { init: { state: uiState([server(0, { ping_probe_done: true, ping_ok: false })]) } });
    const style = await page.$eval('#list-body .cell-latency', (c) => {
        const cs = getComputedStyle(c);
        return [cs.textDecorationLine, cs.textDecorationStyle];
    });
    assert.deepEqual(style, ['underline', 'dotted']);
    await context.close();
});

test('a direction override in one field does not reorder the next', async () => {
    const rows = [server(0, { name: '\u202Eevil name', map: 'de_\u202Emirage', mod: 'Retake' })];
    const { page, context } = await openPage(env, { init: { state: uiState(rows) } });
    const boxes = await page.$eval('#list-body .server-row', (r) => {
        const right = (el) => el.getBoundingClientRect();
        const [map, mod] = r.querySelectorAll('.cell-server__meta > bdi');
        return { map: right(map), mod: right(mod), meta: right(r.querySelector('.cell-server__meta')), ip: right(r.querySelector('.cell-server__ip')) };
    });
    assert.equal(await page.textContent('#list-body .cell-server__meta'), 'de_\u202Emirage · Retake');
    assert.ok(boxes.mod.left >= boxes.map.right, `the mode stays after the map (${boxes.map.right} → ${boxes.mod.left})`);
    assert.ok(boxes.ip.left >= boxes.meta.right, 'the address stays at the right');
    await context.close();
});

test('check boxes follow the dark theme, and the filter row fits one line at 900 × 620', async () => {
    const { page, context } = await openPage(env, { init: { state: uiState(servers(3)) }, viewport: { width: 900, height: 620 } });
    const luminance = (rgb) => {
        const [r, g, b] = rgb.match(/\d+/g).map(Number);
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const unchecked = await page.$eval('#hide-empty', (c) => getComputedStyle(c).backgroundColor);
    const checked = await page.$eval('#hide-offline', (c) => getComputedStyle(c).backgroundColor);
    assert.ok(luminance(unchecked) < 60, `unchecked box is dark (${unchecked})`);
    assert.notEqual(checked, unchecked, 'checked differs');

    const row = await page.$eval('.filter-panel__row', (r) => {
        const box = r.getBoundingClientRect();
        return { centers: [...r.children].filter((c) => c.getClientRects().length > 0).map((c) => { const b = c.getBoundingClientRect(); return (b.top + b.bottom) / 2; }), right: box.right, reset: document.getElementById('filter-reset').getBoundingClientRect().right, width: document.documentElement.clientWidth };
    });
    assert.ok(Math.max(...row.centers) - Math.min(...row.centers) < 4, `one line: ${row.centers}`);
    assert.ok(row.reset <= row.width, `Reset inside the window (${row.reset} of ${row.width})`);
    await context.close();
});
