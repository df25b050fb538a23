// Waiting for a seat, the page's side: the question a full server asks, the wait in the status
// line and the detail dialog with its Cancel, and the endings the back end reports.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { callsOf, openPage, statusLine, useBrowserEnv } from './support/harness.mjs';
import { server, uiState } from './support/fixtures.mjs';

const env = useBrowserEnv();

const full = server(0, { name: '<b>Full</b> house', online_players: 20, max_players: 20 });
const open = server(1, { name: 'Open', online_players: 3, max_players: 20 });
const waiting = { state: 'waiting', address: full.address, name: full.name, text: `Waiting for a free slot on ${full.name}`, reason: '' };
const ended = (reason, text) => ({ state: 'ended', address: full.address, name: full.name, text, reason });

const seatLine = (page) => page.evaluate(() => {
    const line = document.getElementById('seat-wait');
    const detail = document.getElementById('server-modal-seat');
    return { line: line.hidden ? null : line.textContent, detail: detail.hidden ? null : detail.textContent };
});
const emit = (page, payload) => page.evaluate((p) => window.__kvFake.emit('seat-wait', p), payload);

describe('a seat when one frees', () => {
    test('a full server asks; Yes waits, shown in the status line and the detail, Cancel asks the back end', async () => {
        const { page, context, errors } = await openPage(env, { init: { state: uiState([full, open]), behaviours: { WaitForSlot: { result: waiting } } } });
        await page.dblclick('#list-body .server-row >> nth=0');
        await page.click('#server-modal-connect');
        assert.equal(await page.isVisible('#seat-modal'), true);
        assert.equal(await page.textContent('#seat-modal-text'), 'This server is full. Join as soon as a slot frees?');
        await page.click('#seat-modal-wait');
        await page.waitForFunction(() => !document.getElementById('seat-wait').hidden);
        assert.deepEqual(await callsOf(page, 'WaitForSlot'), [[full.address]]);
        assert.deepEqual(await callsOf(page, 'ConnectServer'), [], 'no join yet');
        assert.deepEqual(await seatLine(page), { line: 'Waiting for a free slot on <b>Full</b> house · Cancel', detail: 'Waiting for a free slot on <b>Full</b> house · Cancel' });
        assert.equal(await page.$$eval('#seat-wait b, #server-modal-seat b', (b) => b.length), 0, 'the name stays text');

        // The list's own updates leave the wait in the status line.
        await page.evaluate((s) => window.__kvFake.push(s), uiState([full, open]));
        assert.notEqual((await seatLine(page)).line, null);

        // The detail of another server does not show it.
        await page.keyboard.press('Escape');
        await page.dblclick('#list-body .server-row >> nth=1');
        assert.equal((await seatLine(page)).detail, null);
        await page.keyboard.press('Escape');

        await page.click('#seat-wait .seat-wait__cancel');
        await page.waitForFunction(() => window.__kvFake.callsOf('CancelSeatWait').length === 1);
        await emit(page, ended('cancelled', `Stopped waiting for a free slot on ${full.name}.`));
        assert.deepEqual(await seatLine(page), { line: null, detail: null });
        assert.deepEqual(await statusLine(page), { text: `Stopped waiting for a free slot on ${full.name}.`, error: false });
        assert.deepEqual(errors, []);
        await context.close();
    });

    test('No joins at once; Escape asks nothing; a slot that freed joins the history; a lost server is an error', async () => {
        const { page, context } = await openPage(env, { init: { state: uiState([full, open]) } });
        await page.click('#list-body .server-row >> nth=0');
        await page.click('#connect-btn');
        await page.keyboard.press('Escape');
        assert.equal(await page.isVisible('#seat-modal'), false);
        assert.deepEqual(await callsOf(page, 'ConnectServer'), []);

        await page.click('#connect-btn');
        await page.click('#seat-modal-now');
        await page.waitForFunction(() => window.__kvFake.callsOf('ConnectServer').length === 1);
        assert.deepEqual(await callsOf(page, 'WaitForSlot'), []);

        await page.evaluate(() => localStorage.removeItem('korvane:history'));
        await emit(page, waiting);
        await emit(page, ended('joined', `A slot freed on ${full.name}: joining it now.`));
        assert.deepEqual(await statusLine(page), { text: `A slot freed on ${full.name}: joining it now.`, error: false });
        const history = await page.evaluate(() => JSON.parse(localStorage.getItem('korvane:history')));
        assert.equal(history[0].address, full.address);

        await emit(page, waiting);
        await emit(page, ended('offline', `Stopped waiting for a free slot on ${full.name}: the server went offline.`));
        assert.deepEqual(await statusLine(page), { text: `Stopped waiting for a free slot on ${full.name}: the server went offline.`, error: true });
        assert.deepEqual(await seatLine(page), { line: null, detail: null });
        await context.close();
    });
});
