// ---- Values derived from a server row -----------------------------------------------------
// Rows come from the back end (or from stored history). Absent or non-numeric numbers count
// as 0; a latency below 2 ms is no measurement.

import { NO_VALUE } from './state.js';

export function isRecord(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
}

export function numberOr0(value) {
    return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

export function textOf(value) {
    return value === undefined || value === null ? '' : String(value);
}

export function serverKey(row) {
    return row && typeof row.address === 'string' ? row.address : '';
}

export function humanPlayers(row) {
    return Math.max(0, numberOr0(row.online_players) - numberOr0(row.bots));
}

export function playersLabel(row) {
    const humans = humanPlayers(row);
    const bots = numberOr0(row.bots);
    const max = numberOr0(row.max_players);
    return bots > 0 ? `${humans}(${bots})/${max}` : `${humans}/${max}`;
}

function isMarkedOffline(row) {
    return row.online === false || numberOr0(row.status) === 0;
}

function probeFailed(row) {
    return row.ping_probe_done === true && row.ping_ok !== true;
}

function hasValidPing(row) {
    return typeof row.ping === 'number' && row.ping >= 2;
}

export function latencyLabel(row) {
    if (isMarkedOffline(row) || probeFailed(row)) return NO_VALUE;
    if (hasValidPing(row)) return `${row.ping} ms`;
    const label = row.ping_label;
    if (typeof label === 'string' && label !== '' && label !== NO_VALUE) return label;
    return NO_VALUE;
}

// The latency of a row with none measured: sorts after every measured one.
export const UNREACHABLE_PING = 99999;

export function pingValue(row) {
    if (isMarkedOffline(row) || probeFailed(row)) return UNREACHABLE_PING;
    if (hasValidPing(row)) return row.ping;
    const digits = /\d+/.exec(textOf(row.ping_label));
    if (digits) {
        const n = Number(digits[0]);
        if (n >= 2) return n;
    }
    return UNREACHABLE_PING;
}

// The server answered in under 2 ms (the same machine or the local network): a real answer,
// faster than a whole-millisecond label can show; the back end then gives the latency 1.
export function answeredUnder2ms(row) {
    return row.online === true && row.ping_probe_done === true && row.ping_ok !== true && row.ping === 1;
}

export function isUnpingable(row) {
    return row.online === true && row.ping_probe_done === true && row.ping_ok !== true && !answeredUnder2ms(row);
}

export function isServerOnline(row) {
    return !!row && !isMarkedOffline(row);
}

export function rankValue(row) {
    const rank = row.rank;
    if (rank === undefined || rank === null || rank === '') return null;
    const n = Number(rank);
    return Number.isFinite(n) && n >= 1 ? n : null;
}

export function metaLine(row) {
    const map = textOf(row.map);
    const mod = textOf(row.mod);
    return mod !== '' ? `${map} · ${mod}` : map;
}
