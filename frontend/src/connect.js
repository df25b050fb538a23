// ---- Connecting ----------------------------------------------------------------------------------

import { bridgeReady, callBackend, errorText } from './bridge.js';
import { humanPlayers, latencyLabel, numberOr0, serverKey, textOf } from './rows.js';
import { quickJoinChoice } from './filters.js';
import { state } from './state.js';
import { setStatus } from './status.js';
import { recordHistory } from './actions.js';

// `said`: what the status line says before the launch (quick join's choice), kept in front.
export async function connectServer(row, said = '') {
    const address = serverKey(row);
    if (!row || address === '' || !bridgeReady()) return;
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
