// Keyboard navigation: selection, held arrows, pages, Enter twice, dialogs and the overlay.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowserEnv, openPage, callsOf, selectedIndex, statusLine } from './support/harness.mjs';
import { servers, uiState } from './support/fixtures.mjs';

const env = useBrowserEnv();

async function listPage(count, options = {}) {
    return openPage(env, { init: { state: uiState(servers(count)) }, clock: true, ...options });
}

// Presses a key on the document without focusing anything first.
async function tap(page, key) {
    await page.keyboard.down(key);
    await page.keyboard.up(key);
}

describe('selection', () => {
    test('first presses pick an end of the list', async () => {
        const cases = [
            ['ArrowDown', 0],
            ['ArrowUp', 29],
            ['PageDown', 0],
            ['PageUp', 29],
            ['End', 29],
        ];
        const { page, context } = await listPage(30);
        for (const [key, expected] of cases) {
            await page.click('.tab[data-tab="internet"]'); // clears the selection
            await page.evaluate(() => document.activeElement.blur());
            await tap(page, key);
            assert.equal(await selectedIndex(page), expected, key);
            assert.equal(await page.evaluate(() => document.activeElement.id), 'list-body', `${key} focuses the list`);
        }
        await tap(page, 'PageUp');
        assert.equal(await selectedIndex(page), 19);
        await tap(page, 'Home');
        assert.equal(await selectedIndex(page), 0);
        await tap(page, 'ArrowUp');
        assert.equal(await selectedIndex(page), 0, 'no move above the first row');
        assert.equal(await page.getAttribute('#list-body', 'aria-activedescendant'), 'server-row-0');
        assert.equal(await page.isDisabled('#favorite-btn'), false, 'the favourite button follows the selection');
        await context.close();
    });

    test('a held arrow steps every 75 ms from the press; either release stops it', async () => {
        const { page, context } = await listPage(30);
        await page.$$eval('#list-body .server-row', (rows) => rows.forEach((r) => (r.__mark = true)));
        await page.keyboard.down('ArrowDown');
        await page.clock.runFor(200);
        await page.keyboard.up('ArrowDown');
        assert.equal(await selectedIndex(page), 2, 'steps at 0, 75 and 150 ms');
        await page.clock.runFor(300);
        assert.equal(await selectedIndex(page), 2, 'stopped on release');

        await tap(page, 'ArrowDown');
        await page.clock.runFor(300);
        assert.equal(await selectedIndex(page), 3, 'a short tap moves one row');

        // Up held, then the down key is released: the repeat stops all the same.
        await page.keyboard.down('ArrowUp');
        await page.clock.runFor(80);
        await page.keyboard.up('ArrowDown');
        await page.clock.runFor(300);
        await page.keyboard.up('ArrowUp');
        assert.equal(await selectedIndex(page), 1);

        // Auto-repeat events of a held key start nothing new.
        await page.keyboard.down('ArrowDown');
        await page.keyboard.down('ArrowDown');
        await page.keyboard.down('ArrowDown');
        await page.keyboard.up('ArrowDown');
        assert.equal(await selectedIndex(page), 2);

        const kept = await page.$$eval('#list-body .server-row', (rows) => rows.every((r) => r.__mark === true));
        assert.ok(kept, 'keyboard moves change classes, not rows');
        await context.close();
    });

    test('the repeat stops at the last row, and PageDown near the end selects it', async () => {
        const { page, context } = await listPage(12);
        await tap(page, 'End');
        await page.keyboard.down('ArrowDown');
        await page.clock.runFor(500);
        await page.keyboard.up('ArrowDown');
        assert.equal(await selectedIndex(page), 11);
        await tap(page, 'Home');
        await tap(page, 'ArrowDown');
        await tap(page, 'PageDown');
        assert.equal(await selectedIndex(page), 11);
        await tap(page, 'PageUp');
        assert.equal(await selectedIndex(page), 1);
        await context.close();
    });

    test('the selected row stays wholly visible at the edge it moves towards', async () => {
        const { page, context } = await listPage(80);
        const geometry = () => page.evaluate(() => {
            const body = document.getElementById('list-body');
            const row = body.querySelector('.is-selected').getBoundingClientRect();
            const top = row.top - body.getBoundingClientRect().top - body.clientTop;
            return { top, bottom: top + row.height, height: body.clientHeight };
        });
        await tap(page, 'ArrowDown');
        for (let i = 0; i < 25; i++) await tap(page, 'ArrowDown');
        let g = await geometry();
        assert.equal(g.bottom, g.height, 'moving down keeps the row at the bottom edge');
        for (let i = 0; i < 12; i++) await tap(page, 'ArrowUp');
        g = await geometry();
        assert.ok(g.top >= 0 && g.bottom <= g.height, 'a visible row does not scroll the list');
        for (let i = 0; i < 12; i++) await tap(page, 'ArrowUp');
        g = await geometry();
        assert.equal(g.top, 0, 'moving up keeps the row at the top edge');
        await context.close();
    });
});

describe('Enter twice', () => {
    test('connects within 450 ms inclusive, not after 451', async () => {
        const { page, context } = await listPage(3);
        await tap(page, 'Enter');
        assert.deepEqual(await statusLine(page), { text: 'Select a server from the list first.', error: true });

        await tap(page, 'ArrowDown');
        await tap(page, 'Enter');
        assert.deepEqual(await statusLine(page), { text: 'Press Enter again to connect', error: false });
        await page.clock.runFor(451);
        await tap(page, 'Enter');
        assert.equal((await callsOf(page, 'ConnectServer')).length, 0, 'too late: counts as a new first press');

        await page.clock.runFor(450);
        await page.keyboard.down('Shift');
        await tap(page, 'Enter');
        await page.keyboard.up('Shift');
        await page.waitForFunction(() => window.__kvFake.callsOf('ConnectServer').length === 1);
        const servers0 = servers(3)[0];
        assert.deepEqual(await callsOf(page, 'ConnectServer'), [[servers0.id, servers0.address]]);

        // The timing was reset by the connect, and Ctrl+Enter is not an Enter press.
        await page.keyboard.press('Control+Enter');
        await tap(page, 'Enter');
        assert.equal((await callsOf(page, 'ConnectServer')).length, 1);
        assert.equal((await statusLine(page)).text, 'Press Enter again to connect');
        await context.close();
    });

    test('Enter belongs to a focused button or field, and ArrowDown leaves the search field', async () => {
        const { page, context } = await listPage(3);
        await page.focus('#refresh-btn');
        await page.keyboard.press('Enter');
        await page.waitForFunction(() => window.__kvFake.callsOf('RefreshServers').length === 2);
        assert.notEqual((await statusLine(page)).text, 'Press Enter again to connect');

        await page.focus('#search');
        await page.keyboard.press('Enter');
        await page.keyboard.press('Enter');
        assert.equal(await selectedIndex(page), -1);
        assert.equal((await callsOf(page, 'ConnectServer')).length, 0);
        await page.keyboard.press('ArrowUp');
        assert.equal(await selectedIndex(page), -1, 'other keys in the field are left alone');

        await page.keyboard.press('ArrowDown');
        assert.equal(await selectedIndex(page), 0);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'list-body');
        assert.equal(await page.$eval('#list-body', (b) => b.scrollTop), 0);
        await context.close();
    });
});

describe('dialogs and overlay', () => {
    test('with a dialog open only Escape acts, and it closes that dialog', async () => {
        const { page, context } = await listPage(5);
        for (const id of ['server-modal', 'settings-modal', 'countries-modal']) {
            await page.$eval(`#${id}`, (d) => d.classList.remove('hidden'));
            await tap(page, 'ArrowDown');
            await tap(page, 'Enter');
            assert.equal(await selectedIndex(page), -1, `${id}: arrows do nothing`);
            await tap(page, 'Escape');
            assert.equal(await page.$eval(`#${id}`, (d) => d.classList.contains('hidden')), true, `${id}: Escape closes`);
        }
        // Escape from the picker's own search field closes the picker too.
        await page.$eval('#countries-modal', (d) => d.classList.remove('hidden'));
        await page.focus('#countries-search');
        await page.keyboard.press('Escape');
        assert.equal(await page.$eval('#countries-modal', (d) => d.classList.contains('hidden')), true);
        assert.deepEqual(await callsOf(page, 'SetOverlayHotkeySuspended'), [[false]], 'closing settings resumes the hotkey');
        assert.equal((await callsOf(page, 'ConnectServer')).length, 0);
        await context.close();
    });

    test("Space, the context-menu key and Shift+F10 open the selected row's detail", async () => {
        const { page, context } = await listPage(5);
        const modalOpen = () => page.$eval('#server-modal', (m) => !m.classList.contains('hidden'));
        await tap(page, 'Space');
        assert.deepEqual(await statusLine(page), { text: 'Select a server from the list first.', error: true });
        assert.equal(await modalOpen(), false);
        await tap(page, 'ArrowDown');
        await tap(page, 'ArrowDown');
        const address = servers(5)[1].address;
        for (const key of ['Space', 'ContextMenu', 'Shift+F10']) {
            await page.keyboard.press(key);
            assert.equal(await modalOpen(), true, key);
            assert.equal(await page.$eval('#server-modal-ip', (i) => i.value), address, key);
            await tap(page, 'Escape');
        }
        assert.deepEqual((await callsOf(page, 'GetServerDetail')).map((c) => c[0]), [address, address, address]);
        assert.equal(await page.$eval('#list-body', (b) => b.scrollTop), 0, 'Space does not scroll the list');
        // Space on a focused button stays that button's.
        await page.focus('#settings-btn');
        await page.keyboard.press('Space');
        assert.equal(await modalOpen(), false);
        await context.close();
    });

    test('an open dialog holds the focus: in on open, Tab cycles inside, back where it was on close', async () => {
        const { page, context } = await listPage(5);
        const where = () => page.evaluate(() => {
            const a = document.activeElement;
            return { inside: !!a.closest('#server-modal .modal__panel'), key: a.id || a.className || a.tagName };
        });
        await tap(page, 'ArrowDown');
        await page.keyboard.press('Space');
        assert.equal((await where()).inside, true, 'the focus moved into the dialog');
        assert.deepEqual(await page.evaluate(() => [document.getElementById('app').inert, document.getElementById('server-modal').inert]), [true, false]);
        const seen = new Set();
        for (let i = 0; i < 30; i += 1) {
            await page.keyboard.press(i < 20 ? 'Tab' : 'Shift+Tab');
            const at = await where();
            assert.equal(at.inside, true, `Tab ${i} left the dialog for ${at.key}`);
            seen.add(at.key);
        }
        assert.ok(seen.has('server-modal-close') && seen.has('server-modal-refresh') && seen.has('server-modal-connect'), [...seen].join());
        await tap(page, 'Escape');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'list-body', 'the focus went back to the list');
        assert.equal(await page.evaluate(() => document.getElementById('app').inert), false);

        // From a button, a dialog gives the focus back to that button; the picker keeps its
        // search field focused on open.
        await page.focus('#country-trigger');
        await page.keyboard.press('Enter');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'countries-search');
        await page.keyboard.press('Escape');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'country-trigger');
        await context.close();
    });

    test('"overlay-opened" puts the focus on the list with a selection and the help text', async () => {
        const { page, context } = await listPage(5);
        await page.focus('#search');
        await page.evaluate(() => window.__kvFake.emit('overlay-opened'));
        await page.clock.runFor(20);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'list-body');
        assert.equal(await selectedIndex(page), 0);
        assert.deepEqual(await statusLine(page), { text: '↑↓ navigate servers · Enter twice to connect · Tab for controls', error: false });
        await context.close();
    });

    test('the repeat stops when the window loses focus', async () => {
        const { page, context } = await listPage(30);
        await page.keyboard.down('ArrowDown');
        await page.clock.runFor(80);
        await page.evaluate(() => window.dispatchEvent(new Event('blur')));
        await page.clock.runFor(500);
        assert.equal(await selectedIndex(page), 1);
        await page.keyboard.up('ArrowDown');
        await context.close();
    });
});
