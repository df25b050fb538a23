// ---- Connecting ----------------------------------------------------------------------------------

import { bridgeReady, callBackend, errorText } from './bridge.js';
import { humanPlayers, isServerOnline, latencyLabel, numberOr0, serverKey, textOf } from './rows.js';
import { quickJoinChoice } from './filters.js';
import { state } from './state.js';
import { dom } from './dom.js';
import { setStatus } from './status.js';
import { recordHistory } from './actions.js';

// Full: as many humans as the server has places (bots give theirs up to a joining player).
export function isFull(row) {
    const max = numberOr0(row.max_players);
    return max > 0 && humanPlayers(row) >= max;
}

// `said`: what the status line says before the launch (quick join's choice), kept in front.
// A full server first asks whether to wait for a slot instead.
export async function connectServer(row, said = '') {
    const address = serverKey(row);
    if (!row || address === '' || !bridgeReady()) return;
    if (isServerOnline(row) && isFull(row)) {
        askSeatWait(row);
        return;
    }
    await joinNow(row, said);
}

async function joinNow(row, said = '') {
    const address = serverKey(row);
    const id = typeof row.id === 'number' ? row.id : 0;
    try {
        await callBackend('ConnectServer', id, address);
    } catch (err) {
        setStatus(`${said}Connect failed: ${errorText(err)}`, true);
        return;
    }
    recordHistory(row);
    const note = row.online === true ? '…' : ' (server looked offline in list)…';
    setStatus(`${said}Launching CS2 to connect to ${address}${note}`, false);
}

export const QUICK_JOIN_NONE = 'Quick join: no server in this list has a free slot and players. Try another tab or fewer filters.';

export function quickJoinText(row) {
    const players = `${humanPlayers(row)}/${numberOr0(row.max_players)} players`;
    return `Quick join chose ${textOf(row.name) || serverKey(row)} (${latencyLabel(row)}, ${players}) · `;
}

// Joins the best server of the list as drawn, by the same path as any join.
export function quickJoin() {
    if (!bridgeReady()) return;
    const row = quickJoinChoice(state.filtered);
    if (row === null) {
        setStatus(QUICK_JOIN_NONE, true);
        return;
    }
    const said = quickJoinText(row);
    setStatus(`${said}joining…`, false);
    connectServer(row, said);
}

// ---- Waiting for a seat ----------------------------------------------------------------------
// The back end watches the server and joins when a slot frees (also while the window is hidden);
// its "seat-wait" events say how the wait goes. The page shows the wait in the status line and,
// for that server, in the detail dialog, each with a Cancel button.

let seatAsked = null; // the row the open question is about

function askSeatWait(row) {
    seatAsked = row;
    dom.seatModal.classList.remove('hidden');
    document.getElementById('seat-modal-wait').focus();
}

export function closeSeatModal() {
    seatAsked = null;
    dom.seatModal.classList.add('hidden');
}

async function onSeatAnswer(wait) {
    const row = seatAsked;
    closeSeatModal();
    if (!row) return;
    if (!wait) {
        await joinNow(row);
        return;
    }
    try {
        onSeatWait(await callBackend('WaitForSlot', serverKey(row)));
    } catch (err) {
        setStatus(`Cannot wait for a slot: ${errorText(err)}`, true);
    }
}

function seatBlocks() {
    return [document.getElementById('seat-wait'), document.getElementById('server-modal-seat')];
}

// Shows the running wait: always in the status line, in the detail dialog while it shows the
// awaited server.
export function drawSeatWait() {
    const wait = state.seatWait;
    const [line, detail] = seatBlocks();
    for (const block of [line, detail]) {
        if (wait) block.querySelector('.seat-wait__text').textContent = `Waiting for a free slot on ${wait.name}`;
    }
    line.hidden = !wait;
    detail.hidden = !wait || !state.modalServer || serverKey(state.modalServer) !== wait.address;
}

export function onSeatWait(event) {
    if (!event || typeof event !== 'object') return;
    const address = textOf(event.address);
    if (event.state === 'waiting') {
        state.seatWait = { address, name: textOf(event.name) || address };
        drawSeatWait();
        return;
    }
    if (event.state !== 'ended') return;
    if (state.seatWait && state.seatWait.address === address) state.seatWait = null;
    drawSeatWait();
    if (event.reason === 'joined') {
        // The back end joined: the history takes it as any join.
        const row = state.servers.find((r) => serverKey(r) === address) || { address, name: textOf(event.name) };
        recordHistory(row);
    }
    const problem = event.reason === 'join-failed' || event.reason === 'offline' || event.reason === 'left' || event.reason === 'timeout';
    setStatus(textOf(event.text), problem);
}

async function cancelSeatWait() {
    try {
        await callBackend('CancelSeatWait');
    } catch (err) {
        setStatus(`Cancel failed: ${errorText(err)}`, true);
    }
}

export function wireSeatWait() {
    document.getElementById('seat-modal-wait').addEventListener('click', () => onSeatAnswer(true));
    document.getElementById('seat-modal-now').addEventListener('click', () => onSeatAnswer(false));
    for (const block of seatBlocks()) block.querySelector('.seat-wait__cancel').addEventListener('click', cancelSeatWait);
}
