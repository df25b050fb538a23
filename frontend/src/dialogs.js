// ---- Dialog frames ----------------------------------------------------------------------------
// Opening and filling the dialogs belongs to their own features; closing is shared by their
// close buttons, their backdrops and Escape.

import { dom } from './dom.js';
import { closeServerModal } from './detail.js';
import { closeSettingsModal } from './settings.js';
import { closeCountriesModal } from './panel.js';
import { closeSeatModal } from './connect.js';

// Each dialog with its closing, topmost first.
export function dialogFrames() {
    return [
        [dom.seatModal, closeSeatModal],
        [dom.serverModal, closeServerModal],
        [dom.settingsModal, closeSettingsModal],
        [dom.countriesModal, closeCountriesModal],
    ];
}

const CLOSE_BUTTONS = [['seat-modal-close'], ['server-modal-close'], ['settings-modal-close'], ['countries-modal-close', 'countries-modal-done']];

export function wireDialogFrames() {
    dialogFrames().forEach(([dialog, close], i) => {
        dialog.querySelector('.modal__backdrop').addEventListener('click', close);
        for (const id of CLOSE_BUTTONS[i]) document.getElementById(id).addEventListener('click', close);
    });
}
