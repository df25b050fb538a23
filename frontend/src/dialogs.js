// ---- Dialog frames ----------------------------------------------------------------------------
// Opening and filling the dialogs belongs to their own features; closing is shared by their
// close buttons, their backdrops and Escape. An open dialog holds the keyboard: the focus moves
// into it, Tab cycles inside it, the rest of the page is inert, and the focus goes back where it
// was when the dialog closes. Without that, Tab reached the game-mode chips behind the backdrop
// and Space toggled them unseen.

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

const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

export function isDialogOpen(dialog) {
    return !dialog.classList.contains('hidden');
}

function topmostOpenDialog() {
    const open = dialogFrames().find(([dialog]) => isDialogOpen(dialog));
    return open ? open[0] : null;
}

function panelOf(dialog) {
    return dialog.querySelector('.modal__panel') || dialog;
}

// The controls Tab reaches inside a dialog, in document order.
export function focusablesIn(dialog) {
    return Array.from(panelOf(dialog).querySelectorAll(FOCUSABLE)).filter(
        (node) => !node.disabled && !node.hidden && node.getClientRects().length > 0,
    );
}

// Tab and Shift+Tab from the last or first control (or from outside, or from the panel itself)
// wrap around inside the topmost dialog.
export function keepTabInDialog(dialog, event) {
    const items = focusablesIn(dialog);
    event.preventDefault();
    if (items.length === 0) {
        panelOf(dialog).focus({ preventScroll: true });
        return;
    }
    const at = items.indexOf(document.activeElement);
    let next;
    if (at < 0) next = event.shiftKey ? items.length - 1 : 0;
    else next = (at + (event.shiftKey ? -1 : 1) + items.length) % items.length;
    items[next].focus();
}

// Where the focus was last outside every dialog: a dialog gives it back there when it closes.
let lastOutsideFocus = null;
const returnTo = new Map();
const madeInert = new Set();

// Everything but the topmost open dialog is inert while one is open.
function applyInert(top) {
    const wanted = new Set();
    if (top) {
        for (const node of document.body.children) {
            if (node !== top && node.tagName !== 'SCRIPT') wanted.add(node);
        }
    }
    for (const node of madeInert) {
        if (!wanted.has(node)) {
            node.inert = false;
            madeInert.delete(node);
        }
    }
    for (const node of wanted) {
        if (!node.inert) {
            node.inert = true;
            madeInert.add(node);
        }
    }
}

function onDialogShown(dialog) {
    returnTo.set(dialog, lastOutsideFocus);
    applyInert(topmostOpenDialog());
    // The dialog's own opening may have focused a control inside it (the picker's search).
    if (!dialog.contains(document.activeElement)) {
        const panel = panelOf(dialog);
        if (!panel.hasAttribute('tabindex')) panel.setAttribute('tabindex', '-1');
        panel.focus({ preventScroll: true });
    }
}

function onDialogHidden(dialog) {
    const top = topmostOpenDialog();
    applyInert(top);
    const back = returnTo.get(dialog);
    returnTo.delete(dialog);
    if (top) {
        if (!top.contains(document.activeElement)) panelOf(top).focus({ preventScroll: true });
        return;
    }
    const target = back && back.isConnected && !back.closest('.hidden') ? back : dom.listBody;
    target.focus({ preventScroll: true });
}

// Follows the dialogs' class `hidden`, whoever sets it: their own modules open and close them.
function watchDialogs() {
    const wasOpen = new Map(dialogFrames().map(([dialog]) => [dialog, isDialogOpen(dialog)]));
    const observer = new MutationObserver(() => {
        for (const [dialog] of dialogFrames()) {
            const open = isDialogOpen(dialog);
            if (open === wasOpen.get(dialog)) continue;
            wasOpen.set(dialog, open);
            if (open) onDialogShown(dialog);
            else onDialogHidden(dialog);
        }
    });
    for (const [dialog] of dialogFrames()) observer.observe(dialog, { attributes: true, attributeFilter: ['class'] });
    document.addEventListener('focusin', (event) => {
        const target = event.target instanceof Element ? event.target : null;
        if (target && !target.closest('.modal')) lastOutsideFocus = target;
    });
}

export function wireDialogFrames() {
    dialogFrames().forEach(([dialog, close], i) => {
        dialog.querySelector('.modal__backdrop').addEventListener('click', close);
        for (const id of CLOSE_BUTTONS[i]) document.getElementById(id).addEventListener('click', close);
    });
    watchDialogs();
}
