// ---- Dialog frames ----------------------------------------------------------------------------
// Opening and filling the dialogs belongs to their own features; closing is shared by their
// close buttons, their backdrops and Escape.

import { dom, state } from './state.js';
import { resetCopyButton } from './detail.js';
import { closeSettingsModal, isHotkeyRecording } from './settings.js';

export { closeSettingsModal, isHotkeyRecording };

export function closeServerModal() {
    dom.serverModal.classList.add('hidden');
    state.modalServer = null;
    resetCopyButton();
}

export function closeCountriesModal() {
    dom.countriesModal.classList.add('hidden');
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
