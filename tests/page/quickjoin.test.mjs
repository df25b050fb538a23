// Quick join: the button, Ctrl+J and the tray's request choose from the list as drawn and join
// by the same path as any join (history, errors, the address as it stands).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { callsOf, openPage, statusLine, useBrowserEnv } from './support/harness.mjs';
import { server, uiState } from './support/fixtures.mjs';

const env = useBrowserEnv();

const measured = (ms) => ({ ping: ms, ping_label: `${ms} ms`, ping_probe_done: true, ping_ok: true });

function fleet() {
    return [
        server(0, { name: 'full', online_players: 20, max_players: 20, ...measured(5) }),
        server(1, { name: 'empty', online_players: 0, ...measured(6) }),
        server(2, { name: 'bots only', online_players: 8, bots: 8, ...measured(7) }),
        server(3, { name: 'offline', status: 0, online: false, ...measured(8) }),
        server(4, { name: 'busy-40', online_players: 15, ...measured(40) }),
        server(5, { name: 'few-30', online_players: 2, ...measured(30) }),
        server(6, { name: 'many-30', online_players: 9, bots: 1, ...measured(30) }),
        server(7, { name: 'unmeasured', online_players: 19 }),
    ];
}

const joined = async (page) => (await callsOf(page, 'ConnectServer')).map(([, address]) => address);

describe('quick join', () => {
    test('the lowest latency with a free slot and a human, then the most players; the status names it', async () => {
        const rows = fleet();
        const { page, context, errors } = await openPage(env, { init: { state: uiState(rows) } });
        await page.click('#quick-join-btn');
        await page.waitForFunction(() => window.__kvFake.callsOf('ConnectServer').length === 1);
        assert.deepEqual(await joined(page), [rows[6].address], '30 ms twice: 8 humans beat 2');
        await page.waitForFunction(() => document.getElementById('status-message').textContent.includes('Launching'));
        assert.deepEqual(await statusLine(page), { text: `Quick join chose many-30 (30 ms, 8/20 players) · Launching CS2 to connect to ${rows[6].address}…`, error: false });
        const history = await page.evaluate(() => JSON.parse(localStorage.getItem('korvane:history')));
        assert.equal(history[0].address, rows[6].address, 'recorded in the history like any join');

        // Ctrl+J from the search box takes the list as searched.
        await page.fill('#search', 'busy');
        await page.keyboard.press('Control+j');
        await page.waitForFunction(() => window.__kvFake.callsOf('ConnectServer').length === 2);
        assert.equal((await joined(page))[1], rows[4].address);
        assert.equal(await page.inputValue('#search'), 'busy', 'the key typed nothing');

        // The tray's request.
        await page.fill('#search', 'unmeasured');
        await page.evaluate(() => window.__kvFake.emit('quick-join', {}));
        await page.waitForFunction(() => window.__kvFake.callsOf('ConnectServer').length === 3);
        assert.equal((await joined(page))[2], rows[7].address, 'an unmeasured server qualifies when nothing better does');
        assert.deepEqual(errors, []);
        await context.close();
    });

    test('says when none qualifies, and a failed join says why', async () => {
        const rows = fleet().slice(0, 4);
        const { page, context } = await openPage(env, { init: { state: uiState(rows), behaviours: { ConnectServer: { error: 'no application handles steam:// links' } } } });
        await page.keyboard.press('Control+j');
        assert.deepEqual(await statusLine(page), { text: 'Quick join: no server in this list has a free slot and players. Try another tab or fewer filters.', error: true });
        assert.equal((await callsOf(page, 'ConnectServer')).length, 0);

        await page.evaluate((r) => window.__kvFake.push(r), uiState([...rows, server(9, { name: 'open', online_players: 3, ...measured(12) })]));
        await page.click('#quick-join-btn');
        await page.waitForFunction(() => document.getElementById('status-message').textContent.includes('failed'));
        assert.deepEqual(await statusLine(page), { text: 'Quick join chose open (12 ms, 3/20 players) · Connect failed: no application handles steam:// links', error: true });
        assert.equal(await page.evaluate(() => localStorage.getItem('korvane:history')), null, 'a failed join is not history');
        await context.close();
    });
});
