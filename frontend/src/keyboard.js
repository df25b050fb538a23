// ---- Selection and keyboard ------------------------------------------------------------------
// One row at most is selected: its position in the drawn list, and its server's address, which
// the selection follows when the list changes (applyFilterAndSort). Keyboard moves take the
// lightweight path (two rows change), so a held arrow key stays smooth in long lists.

import { ENTER_DOUBLE_MS, LIST_KEY_HOLD_MS, PAGE_STEP_ROWS, selectedRow, state } from './state.js';
import { dom } from './dom.js';
import { setStatus } from './status.js';
import { drawList, drawnRowCount, markRowSelected, refreshServerNameMarquee, rowHeight, rowTop, scheduleMarqueeRefresh, updateListActiveDescendant } from './render.js';
import { updateFavoriteButton } from './toolbar.js';
import { isHotkeyRecording } from './settings.js';
import { dialogFrames, isDialogOpen, keepTabInDialog } from './dialogs.js';
import { selectIndex } from './actions.js';
import { connectServer, quickJoin } from './connect.js';
import { openServerModal } from './detail.js';

let lastListEnterAt = 0;
const listKeyHold = { timer: null, direction: 0 };

function listRowsMatchFiltered() {
    return drawnRowCount() === state.filtered.length;
}

export function selectServerIndex(index, { scroll = true, focus = false, lightweight = false } = {}) {
    const previous = state.selectedIndex;
    const target = selectIndex(index);
    if (target < 0) {
        updateFavoriteButton();
        updateListActiveDescendant();
        return;
    }
    if (lightweight && listRowsMatchFiltered() && target !== previous) {
        if (previous >= 0 && previous < drawnRowCount()) markRowSelected(previous, false);
        markRowSelected(target, true);
    } else {
        drawList();
    }
    updateFavoriteButton();
    updateListActiveDescendant();
    if (scroll) scrollRowIntoView(target);
    if (focus) dom.listBody.focus({ preventScroll: true });
}

// Moves the list as little as possible so that the row lies wholly within it.
function scrollRowIntoView(index) {
    if (index < 0 || index >= drawnRowCount()) return;
    const body = dom.listBody;
    const top = rowTop(index);
    const bottom = top + rowHeight();
    if (top < body.scrollTop) {
        body.scrollTop = top;
    } else if (bottom > body.scrollTop + body.clientHeight) {
        body.scrollTop = bottom - body.clientHeight;
    }
}

function moveServerSelection(delta, options) {
    const count = state.filtered.length;
    if (count === 0) return;
    if (state.selectedIndex < 0) {
        selectServerIndex(delta >= 0 ? 0 : count - 1, options);
    } else {
        selectServerIndex(state.selectedIndex + delta, options);
    }
}

function focusServerList(selectFirst = false) {
    dom.listBody.focus({ preventScroll: true });
    if (selectFirst && state.selectedIndex < 0 && state.filtered.length > 0) {
        selectServerIndex(0, { scroll: false });
    }
}

function stopListKeyHold() {
    if (listKeyHold.timer !== null) clearInterval(listKeyHold.timer);
    listKeyHold.timer = null;
    listKeyHold.direction = 0;
}

function listKeyHoldStep() {
    const before = state.selectedIndex;
    moveServerSelection(listKeyHold.direction, { lightweight: true, scroll: true });
    const after = state.selectedIndex;
    const last = state.filtered.length - 1;
    if (after === before || (listKeyHold.direction > 0 && after >= last) || (listKeyHold.direction < 0 && after <= 0)) {
        stopListKeyHold();
    }
}

function beginListKeyHold(direction) {
    stopListKeyHold();
    listKeyHold.direction = direction;
    listKeyHold.timer = setInterval(listKeyHoldStep, LIST_KEY_HOLD_MS);
    listKeyHoldStep();
}

function handleServerListEnter() {
    const row = selectedRow();
    if (!row) {
        setStatus('Select a server from the list first.', true);
        return;
    }
    const now = performance.now(); // monotonic: a clock change must not connect or block
    if (lastListEnterAt !== 0 && now - lastListEnterAt <= ENTER_DOUBLE_MS) {
        lastListEnterAt = 0;
        connectServer(row);
    } else {
        lastListEnterAt = now;
        setStatus('Press Enter again to connect', false);
    }
}

// Space or the context-menu key (Shift+F10 too): the detail dialog of the selected row, which
// otherwise only a double click opened.
function openSelectedDetail() {
    const row = selectedRow();
    if (!row) {
        setStatus('Select a server from the list first.', true);
        return;
    }
    openServerModal(row);
}

function isDetailKey(event) {
    if (event.ctrlKey || event.altKey || event.metaKey) return false;
    if (event.key === ' ' || event.key === 'ContextMenu') return true;
    return event.key === 'F10' && event.shiftKey;
}

// The connect button: a click also starts Enter's double press anew.
export function connectSelected() {
    const row = selectedRow();
    if (!row) {
        setStatus('Select a server from the list first.', true);
        return;
    }
    lastListEnterAt = 0;
    connectServer(row);
}

function isTextEntry(target) {
    if (!(target instanceof Element)) return false;
    if (target.isContentEditable) return true;
    return ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName);
}

function isPressable(target) {
    if (!(target instanceof Element) || target === dom.listBody) return false;
    return target.tagName === 'BUTTON' || target.tagName === 'A' || target.getAttribute('role') === 'button';
}

// Escape closes the topmost open dialog and Tab stays inside it; with a dialog open no other
// key drives the list.
function handleDialogKeys(event) {
    for (const [dialog, close] of dialogFrames()) {
        if (!isDialogOpen(dialog)) continue;
        if (event.key === 'Escape') {
            event.preventDefault();
            close();
        } else if (event.key === 'Tab' && !event.ctrlKey && !event.altKey && !event.metaKey) {
            keepTabInDialog(dialog, event);
        }
        return true;
    }
    return false;
}

function handleKeyboardNavigation(event) {
    if (isHotkeyRecording()) return;
    if (handleDialogKeys(event)) return;
    // Ctrl+J joins from anywhere in the window, the search box too.
    if (event.ctrlKey && !event.altKey && !event.metaKey && !event.shiftKey && event.key.toLowerCase() === 'j') {
        event.preventDefault();
        quickJoin();
        return;
    }

    const target = document.activeElement;
    const key = event.key;
    if (target === dom.search && key === 'ArrowDown') {
        event.preventDefault();
        focusServerList(true);
        return;
    }
    if (isTextEntry(target)) return;
    if (isPressable(target) && (key === 'Enter' || key === ' ')) return;

    switch (key) {
        case 'ArrowDown':
        case 'ArrowUp':
            event.preventDefault();
            if (event.repeat) return;
            dom.listBody.focus({ preventScroll: true });
            beginListKeyHold(key === 'ArrowDown' ? 1 : -1);
            return;
        case 'PageDown':
        case 'PageUp':
            event.preventDefault();
            stopListKeyHold();
            moveServerSelection(key === 'PageDown' ? PAGE_STEP_ROWS : -PAGE_STEP_ROWS, { lightweight: true, scroll: true });
            dom.listBody.focus({ preventScroll: true });
            return;
        case 'Home':
        case 'End':
            if (state.filtered.length === 0) return;
            event.preventDefault();
            selectServerIndex(key === 'Home' ? 0 : state.filtered.length - 1, { scroll: true });
            dom.listBody.focus({ preventScroll: true });
            return;
        case 'Enter':
            if (event.ctrlKey || event.altKey || event.metaKey) return;
            event.preventDefault();
            handleServerListEnter();
            return;
        default:
            if (!isDetailKey(event)) return;
            event.preventDefault();
            stopListKeyHold();
            openSelectedDetail();
    }
}

function handleKeyRelease(event) {
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') stopListKeyHold();
}

export function onOverlayOpened() {
    refreshServerNameMarquee();
    scheduleMarqueeRefresh();
    requestAnimationFrame(() => {
        focusServerList(true);
        setStatus('↑↓ navigate servers · Enter twice to connect · Tab for controls', false);
    });
}

export function wireKeyboard() {
    document.addEventListener('keydown', handleKeyboardNavigation);
    document.addEventListener('keyup', handleKeyRelease);
    window.addEventListener('blur', stopListKeyHold);
}
