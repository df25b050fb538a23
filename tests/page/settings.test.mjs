// The settings dialog and its hotkey recorder against the fake bridge, with the page's clock
// under the test's control.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowserEnv, openPage, callsOf } from './support/harness.mjs';
import { uiState } from './support/fixtures.mjs';

const env = useBrowserEnv();

const saved = {
    start_with_pc: true,
    overlay_hotkey: { enabled: true, ctrl: true, alt: false, shift: true, win: false, key: 'k' },
};

async function settingsPage(behaviours = {}) {
    return openPage(env, {
        init: { state: uiState([]), behaviours: { GetSettings: { result: saved }, ...behaviours } },
        clock: true,
    });
}

async function form(page) {
    return page.evaluate(() => {
        const button = document.getElementById('settings-overlay-hotkey');
        const status = document.getElementById('settings-modal-status');
        return {
            open: !document.getElementById('settings-modal').classList.contains('hidden'),
            start: document.getElementById('settings-start-with-pc').checked,
            enabled: document.getElementById('settings-overlay-enabled').checked,
            button: button.textContent,
            buttonDisabled: button.disabled,
            recording: button.classList.contains('is-recording'),
            status: status.textContent,
            error: status.classList.contains('is-error'),
            doneDisabled: document.getElementById('settings-modal-done').disabled,
        };
    });
}

// A key press as the engine reports it: physical code, the layout's key, modifier flags.
async function press(page, code, key, mods = {}) {
    await page.evaluate(([c, k, m]) => {
        window.dispatchEvent(new KeyboardEvent('keydown', { code: c, key: k, bubbles: true, cancelable: true, ...m }));
        window.dispatchEvent(new KeyboardEvent('keyup', { code: c, key: k, bubbles: true, cancelable: true, ...m }));
    }, [code, key, mods]);
}

async function openAndRecord(page) {
    await page.click('#settings-btn');
    await page.waitForFunction(() => !document.getElementById('settings-modal').classList.contains('hidden'));
    await page.click('#settings-overlay-hotkey');
    await page.waitForFunction(() => document.getElementById('settings-overlay-hotkey').classList.contains('is-recording'));
}

describe('settings dialog', () => {
    test('the gear reads the settings, suspends the hotkey and shows this desktop\'s words', async () => {
        const { page, context, errors } = await settingsPage();
        await page.click('#settings-btn');
        await page.waitForFunction(() => !document.getElementById('settings-modal').classList.contains('hidden'));
        assert.deepEqual(await form(page), {
            open: true, start: true, enabled: true, button: 'Ctrl + Shift + K', buttonDisabled: false, recording: false,
            status: '', error: false, doneDisabled: false,
        });
        assert.deepEqual(await callsOf(page, 'SetOverlayHotkeySuspended'), [[true]]);
        const words = await page.evaluate(() => document.getElementById('settings-modal').innerText);
        for (const text of ['Start at login', 'Launch Korvane when you log in', 'Ctrl/Alt/Shift/Super + key', 'grabs the keyboard']) {
            assert.ok(words.includes(text), text);
        }
        assert.ok(!/Windows|Win \+|\/Win/.test(words), words);

        // Unticking disables the button; ticking enables it without recording.
        await page.click('#settings-overlay-enabled');
        assert.equal((await form(page)).buttonDisabled, true);
        await page.click('#settings-overlay-enabled');
        assert.deepEqual([(await form(page)).buttonDisabled, (await form(page)).recording], [false, false]);

        await page.keyboard.press('Escape');
        assert.equal((await form(page)).open, false);
        assert.deepEqual(await callsOf(page, 'SetOverlayHotkeySuspended'), [[true], [false]]);
        assert.deepEqual(errors, []);
        await context.close();
    });

    test('the recorder takes physical keys with modifiers, function keys alone, and Escape', async () => {
        const { page, context } = await settingsPage();
        await openAndRecord(page);
        assert.equal((await form(page)).button, 'Press key combination… (Esc to cancel)');
        // [code, key, modifiers, label afterwards, still recording]
        const steps = [
            ['KeyP', 'p', {}, 'Press key combination… (Esc to cancel)', true],
            ['ControlLeft', 'Control', { ctrlKey: true }, 'Press key combination… (Esc to cancel)', true],
            ['NumpadEnter', 'Enter', { ctrlKey: true }, 'Press key combination… (Esc to cancel)', true],
            ['KeyP', 'p', { ctrlKey: true, altKey: true }, 'Ctrl + Alt + P', false],
            ['F7', 'F7', {}, 'F7', false],
            ['KeyA', 'A', { shiftKey: true }, 'Shift + A', false],
            // On a French layout the key right of Tab prints A; the hotkey names the key Q.
            ['KeyQ', 'a', { ctrlKey: true }, 'Ctrl + Q', false],
            ['Digit3', '"', { altKey: true }, 'Alt + 3', false],
            ['ArrowUp', 'ArrowUp', { ctrlKey: true }, 'Ctrl + UP', false],
        ];
        for (const [code, key, mods, label, recording] of steps) {
            if (!(await form(page)).recording) await openRecorder(page);
            await press(page, code, key, mods);
            const f = await form(page);
            assert.deepEqual([f.button, f.recording], [label, recording], `${code} ${JSON.stringify(mods)}`);
        }
        // Escape ends recording and keeps the previous hotkey; the dialog stays open.
        await openRecorder(page);
        await page.keyboard.press('Escape');
        assert.deepEqual([(await form(page)).button, (await form(page)).open], ['Ctrl + UP', true]);
        // Super is tracked from its own key: the engine leaves metaKey false on Super+S.
        await openRecorder(page);
        await page.evaluate(() => window.dispatchEvent(new KeyboardEvent('keydown', { code: 'OSLeft', key: 'Super' })));
        await press(page, 'KeyS', 's', {});
        assert.equal((await form(page)).button, 'Super + S');
        await page.evaluate(() => window.dispatchEvent(new KeyboardEvent('keyup', { code: 'OSLeft', key: 'Super' })));
        // A second Escape closes the dialog.
        await page.keyboard.press('Escape');
        assert.equal((await form(page)).open, false);
        await context.close();
    });

    test('modifiers with no key for a moment: the recorder says the desktop may hold the chord', async () => {
        const { page, context } = await settingsPage();
        await openAndRecord(page);
        const hint = 'No key arrived — your desktop may keep this combination for itself. Try another one.';
        // The window manager takes Alt+Space: the page sees Alt and nothing after it.
        await page.evaluate(() => window.dispatchEvent(new KeyboardEvent('keydown', { code: 'AltLeft', key: 'Alt', altKey: true })));
        await page.clock.runFor(1499);
        assert.equal((await form(page)).status, '');
        await page.clock.runFor(1);
        let f = await form(page);
        assert.deepEqual([f.status, f.error, f.recording], [hint, false, true]);
        // A key that makes a chord ends the hint with the recording.
        await press(page, 'KeyS', 's', { altKey: true });
        f = await form(page);
        assert.deepEqual([f.status, f.button, f.recording], ['', 'Alt + S', false]);
        // A key that follows in time leaves no hint behind.
        await openRecorder(page);
        await press(page, 'ControlLeft', 'Control', { ctrlKey: true });
        await page.clock.runFor(500);
        await press(page, 'KeyJ', 'j', { ctrlKey: true });
        await page.clock.runFor(3000);
        assert.deepEqual([(await form(page)).status, (await form(page)).button], ['', 'Ctrl + J']);
        await context.close();
    });

    test('Done sends the form and closes; a refusal stays open with the back end\'s text', async () => {
        const { page, context } = await settingsPage({ SaveSettings: { error: 'overlay hotkey needs a key' } });
        await openAndRecord(page);
        await press(page, 'KeyJ', 'j', { altKey: true });
        await page.click('#settings-overlay-enabled'); // untick: enabled false, modifiers and key kept
        await page.click('#settings-start-with-pc');
        await page.click('#settings-modal-done');
        await page.waitForFunction(() => document.getElementById('settings-modal-status').textContent.startsWith('Save failed'));
        assert.deepEqual(await callsOf(page, 'SaveSettings'), [[{
            start_with_pc: false,
            overlay_hotkey: { enabled: false, ctrl: false, alt: true, shift: false, win: false, key: 'J' },
        }]]);
        let f = await form(page);
        assert.deepEqual([f.open, f.status, f.error, f.doneDisabled], [true, 'Save failed: overlay hotkey needs a key', true, false]);

        await page.evaluate(() => window.__kvFake.behave('SaveSettings', { result: null }));
        await page.click('#settings-modal-done');
        await page.waitForFunction(() => document.getElementById('settings-modal').classList.contains('hidden'));
        f = await form(page);
        assert.deepEqual([f.status, f.error], ['', false]);
        assert.deepEqual((await callsOf(page, 'SetOverlayHotkeySuspended')).at(-1), [false]);
        await context.close();
    });

    test('a save with no answer in 8 s fails and lets Done be pressed again', async () => {
        const { page, context } = await settingsPage({ SaveSettings: { hold: true } });
        await page.click('#settings-btn');
        await page.waitForFunction(() => !document.getElementById('settings-modal').classList.contains('hidden'));
        await page.click('#settings-modal-done');
        let f = await form(page);
        assert.deepEqual([f.status, f.doneDisabled], ['Saving…', true]);
        await page.clock.runFor(7999);
        assert.equal((await form(page)).status, 'Saving…');
        await page.clock.runFor(1);
        f = await form(page);
        assert.deepEqual([f.open, f.status, f.error, f.doneDisabled],
            [true, 'Save failed: Error: Save timed out — try again', true, false]);
        await context.close();
    });

    test('settings that cannot be read, partial records and the "open-settings" event', async () => {
        const { page, context } = await settingsPage({ GetSettings: { error: 'boom' } });
        await page.click('#settings-btn');
        await page.waitForFunction(() => !document.getElementById('settings-modal').classList.contains('hidden'));
        let f = await form(page);
        assert.deepEqual([f.start, f.enabled, f.button, f.status, f.error],
            [false, false, 'Ctrl + Alt + S', 'Could not load settings: boom', true]);

        // A record without `ctrl` opens with Ctrl off; an empty key falls back to S.
        await page.evaluate(() => window.__kvFake.emit('open-settings', { start_with_pc: true, overlay_hotkey: { enabled: true, alt: true, key: ' f9 ' } }));
        f = await form(page);
        assert.deepEqual([f.open, f.start, f.button, f.status], [true, true, 'Alt + F9', '']);
        await page.evaluate(() => window.__kvFake.emit('open-settings', { overlay_hotkey: { enabled: false, shift: true, key: '' } }));
        assert.equal((await form(page)).button, 'Shift + S');
        await context.close();
    });
});

async function openRecorder(page) {
    await page.click('#settings-overlay-hotkey');
    await page.waitForFunction(() => document.getElementById('settings-overlay-hotkey').classList.contains('is-recording'));
}
