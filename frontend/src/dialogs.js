// ---- Dialog frames ----------------------------------------------------------------------------
// Opening and filling the dialogs belongs to their own features; closing is shared by their
// close buttons, their backdrops and Escape.

import { bridgeOffers, callBackend, errorText } from './bridge.js';
import { dom, state } from './state.js';
import { resetCopyButton } from './detail.js';

let overlayHotkeyRecording = false;

export function isHotkeyRecording() {
    return overlayHotkeyRecording;
}

export function closeServerModal() {
    dom.serverModal.classList.add('hidden');
    state.modalServer = null;
    resetCopyButton();
}

export function closeSettingsModal() {
    overlayHotkeyRecording = false;
    dom.settingsModal.classList.add('hidden');
    document.getElementById('settings-modal-status').textContent = '';
    setOverlayHotkeySuspended(false);
}

export function closeCountriesModal() {
    dom.countriesModal.classList.add('hidden');
}

function setOverlayHotkeySuspended(suspended) {
    if (!bridgeOffers('SetOverlayHotkeySuspended')) return;
    callBackend('SetOverlayHotkeySuspended', suspended).catch((err) =>
        console.warn('overlay hotkey suspend failed:', errorText(err)),
    );
}

export function wireDialogFrames() {
    const frames = [
        [dom.serverModal, closeServerModal, ['server-modal-close']],
        [dom.settingsModal, closeSettingsModal, ['settings-modal-close']],
        [dom.countriesModal, closeCountriesModal, ['countries-modal-close', 'countries-modal-done']],
    ];
    for (const [dialog, close, buttonIds] of frames) {
        dialog.querySelector('.modal__backdrop').addEventListener('click', close);
        for (const id of buttonIds) document.getElementById(id).addEventListener('click', close);
    }
}
