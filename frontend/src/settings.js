// ---- Settings dialog and hotkey recorder ---------------------------------------------------
// Edits the two persisted settings (start at login, the overlay hotkey). While the dialog is
// open the global hotkey is suspended, so pressing the current combination in the recorder does
// not toggle the overlay. The recorder reads physical key codes, so a combination means the same
// keys on every keyboard layout.

import { bridgeReady, callBackend, errorText } from './bridge.js';
import { PLATFORM_TEXTS } from './config.js';
import { dom } from './dom.js';

export const SAVE_TIMEOUT_MS = 8000;
const SAVE_TIMEOUT_TEXT = 'Save timed out — try again';
// A chord the window manager keeps for itself never reaches the page: the recorder sees only
// its modifiers. After this long with modifiers and no key, it says so.
export const HELD_CHORD_HINT_MS = 1500;
export const HELD_CHORD_HINT = 'No key arrived — your desktop may keep this combination for itself. Try another one.';

export const defaultOverlayHotkey = Object.freeze({ enabled: false, ctrl: true, alt: true, shift: false, win: false, key: 'S' });

let overlayHotkeyDraft = { ...defaultOverlayHotkey };
let overlayHotkeyRecording = false;
let captureListener = null;
let saving = false;
let heldChordTimer = null;
// The Super key: WebKitGTK leaves metaKey false on Super+key, so its own presses are tracked.
let superHeld = false;

const el = (id) => document.getElementById(id);

export function isHotkeyRecording() {
    return overlayHotkeyRecording;
}

function isOpen() {
    return !dom.settingsModal.classList.contains('hidden');
}

// ---- pure parts ----

export function normalizeOverlayHotkey(value) {
    if (!value || typeof value !== 'object' || Array.isArray(value)) return { ...defaultOverlayHotkey };
    const key = typeof value.key === 'string' ? value.key.trim().toUpperCase() : '';
    return {
        enabled: !!value.enabled,
        ctrl: !!value.ctrl,
        alt: !!value.alt,
        shift: !!value.shift,
        win: !!value.win,
        key: key || 'S',
    };
}

export function formatOverlayHotkeyLabel(hotkey, superName = PLATFORM_TEXTS.superKey) {
    if (!hotkey || !hotkey.key) return 'Click to set hotkey';
    const parts = [];
    if (hotkey.ctrl) parts.push('Ctrl');
    if (hotkey.alt) parts.push('Alt');
    if (hotkey.shift) parts.push('Shift');
    if (hotkey.win) parts.push(superName);
    parts.push(hotkey.key);
    return parts.join(' + ');
}

// The key name of a physical key code, or '' for a key the hotkey cannot use.
export function keyFromKeyboardEvent(code) {
    let m = /^Key([A-Z])$/.exec(code);
    if (m) return m[1];
    m = /^Digit([0-9])$/.exec(code);
    if (m) return m[1];
    m = /^F([0-9]{1,2})$/i.exec(code);
    if (m) return `F${m[1]}`;
    const named = { Space: 'SPACE', ArrowUp: 'UP', ArrowDown: 'DOWN', ArrowLeft: 'LEFT', ArrowRight: 'RIGHT' };
    return named[code] || '';
}

const MODIFIER_CODES = new Set([
    'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'ShiftLeft', 'ShiftRight',
    'MetaLeft', 'MetaRight', 'OSLeft', 'OSRight',
]);

// A hotkey from a key press ({code, ctrlKey, altKey, shiftKey, metaKey}), or null.
export function hotkeyFromKeyboardEvent(event, superDown = false) {
    if (MODIFIER_CODES.has(event.code)) return null;
    const key = keyFromKeyboardEvent(event.code);
    if (!key) return null;
    const mods = { ctrl: !!event.ctrlKey, alt: !!event.altKey, shift: !!event.shiftKey, win: !!event.metaKey || superDown };
    const functionKey = /^F[0-9]{1,2}$/.test(key);
    if (!functionKey && !mods.ctrl && !mods.alt && !mods.shift && !mods.win) return null;
    return { enabled: true, ...mods, key };
}

// ---- the dialog ----

function setStatus(text, isError) {
    const status = el('settings-modal-status');
    status.textContent = text;
    status.classList.toggle('is-error', !!isError);
}

function setOverlayHotkeySuspended(suspended) {
    if (!bridgeReady()) return Promise.resolve();
    return callBackend('SetOverlayHotkeySuspended', suspended).catch((err) =>
        console.warn('overlay hotkey suspend failed:', errorText(err)),
    );
}

function updateOverlayHotkeyUI() {
    const button = el('settings-overlay-hotkey');
    button.disabled = !el('settings-overlay-enabled').checked;
    button.classList.toggle('is-recording', overlayHotkeyRecording);
    button.textContent = overlayHotkeyRecording
        ? 'Press key combination… (Esc to cancel)'
        : formatOverlayHotkeyLabel(overlayHotkeyDraft);
}

function applySettingsToForm(settings) {
    el('settings-start-with-pc').checked = !!(settings && settings.start_with_pc);
    overlayHotkeyDraft = normalizeOverlayHotkey(settings ? settings.overlay_hotkey : undefined);
    stopOverlayHotkeyCapture();
    el('settings-overlay-enabled').checked = overlayHotkeyDraft.enabled;
    updateOverlayHotkeyUI();
}

export function openSettingsModal(settings) {
    applySettingsToForm(settings);
    setStatus('', false);
    dom.settingsModal.classList.remove('hidden');
    setOverlayHotkeySuspended(true);
}

export async function loadAndOpenSettings() {
    if (!bridgeReady()) return;
    try {
        openSettingsModal(await callBackend('GetSettings'));
    } catch (err) {
        openSettingsModal({ start_with_pc: false });
        setStatus(`Could not load settings: ${errorText(err)}`, true);
    }
}

export function closeSettingsModal() {
    stopOverlayHotkeyCapture();
    dom.settingsModal.classList.add('hidden');
    setStatus('', false);
    setOverlayHotkeySuspended(false);
}

function onCaptureKeyDown(event) {
    if (!overlayHotkeyRecording) return;
    if (event.key === 'Escape' || event.code === 'Escape') {
        event.preventDefault();
        event.stopImmediatePropagation();
        stopOverlayHotkeyCapture();
        return;
    }
    trackSuper(event);
    if (MODIFIER_CODES.has(event.code)) {
        if (heldChordTimer === null) heldChordTimer = setTimeout(onModifiersOnly, HELD_CHORD_HINT_MS);
        return;
    }
    clearHeldChordHint();
    const hotkey = hotkeyFromKeyboardEvent(event, superHeld);
    if (!hotkey) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    overlayHotkeyDraft = hotkey;
    stopOverlayHotkeyCapture();
}

export async function startOverlayHotkeyCapture() {
    if (!el('settings-overlay-enabled').checked) return;
    stopOverlayHotkeyCapture();
    await setOverlayHotkeySuspended(true);
    if (!isOpen() || !el('settings-overlay-enabled').checked) return;
    overlayHotkeyRecording = true;
    updateOverlayHotkeyUI();
    captureListener = onCaptureKeyDown;
    window.addEventListener('keydown', captureListener, true);
}

function onModifiersOnly() {
    heldChordTimer = null;
    if (overlayHotkeyRecording) setStatus(HELD_CHORD_HINT, false);
}

function clearHeldChordHint() {
    if (heldChordTimer !== null) clearTimeout(heldChordTimer);
    heldChordTimer = null;
    if (el('settings-modal-status').textContent === HELD_CHORD_HINT) setStatus('', false);
}

export function stopOverlayHotkeyCapture() {
    clearHeldChordHint();
    if (captureListener) window.removeEventListener('keydown', captureListener, true);
    captureListener = null;
    overlayHotkeyRecording = false;
    updateOverlayHotkeyUI();
}

export async function saveSettingsFromForm() {
    if (!bridgeReady() || saving) return;
    const hotkey = normalizeOverlayHotkey(overlayHotkeyDraft);
    const settings = {
        start_with_pc: el('settings-start-with-pc').checked,
        overlay_hotkey: {
            enabled: el('settings-overlay-enabled').checked,
            ctrl: hotkey.ctrl,
            alt: hotkey.alt,
            shift: hotkey.shift,
            win: hotkey.win,
            key: hotkey.key.trim().toUpperCase(),
        },
    };
    const done = el('settings-modal-done');
    saving = true;
    done.disabled = true;
    setStatus('Saving…', false);
    let timer = null;
    const timeout = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`Error: ${SAVE_TIMEOUT_TEXT}`)), SAVE_TIMEOUT_MS);
    });
    try {
        await Promise.race([callBackend('SaveSettings', settings), timeout]);
        closeSettingsModal();
    } catch (err) {
        setStatus(`Save failed: ${errorText(err)}`, true);
    } finally {
        clearTimeout(timer);
        saving = false;
        done.disabled = false;
    }
}

function trackSuper(event) {
    if (['MetaLeft', 'MetaRight', 'OSLeft', 'OSRight'].includes(event.code) || ['Meta', 'OS', 'Super'].includes(event.key)) {
        superHeld = event.type === 'keydown';
    }
}

export function wireSettings() {
    el('settings-start-with-pc').nextElementSibling.querySelector('.settings-option__label').textContent = PLATFORM_TEXTS.startLabel;
    el('settings-start-with-pc').nextElementSibling.querySelector('.settings-option__hint').textContent = PLATFORM_TEXTS.startHint;
    dom.settingsModal.querySelector('.settings-option__tip').textContent = PLATFORM_TEXTS.overlayTip;
    el('settings-overlay-hotkey').nextElementSibling.textContent = PLATFORM_TEXTS.hotkeyHint;

    dom.settingsBtn.addEventListener('click', () => loadAndOpenSettings());
    el('settings-overlay-enabled').addEventListener('change', updateOverlayHotkeyUI);
    el('settings-overlay-hotkey').addEventListener('click', () => startOverlayHotkeyCapture());
    el('settings-modal-done').addEventListener('click', () => saveSettingsFromForm());
    window.addEventListener('keydown', trackSuper, true);
    window.addEventListener('keyup', trackSuper, true);
    window.addEventListener('blur', () => {
        superHeld = false;
    });
}
