// ---- Which rows are on screen ------------------------------------------------------------------
// The back end measures the latency of online rows the user can see; one report per quiet
// period of VISIBLE_PING_DEBOUNCE_MS.

import { bridgeReady, callBackend } from './bridge.js';
import { VISIBLE_PING_DEBOUNCE_MS, state } from './state.js';
import { isServerOnline, serverKey } from './rows.js';
import { visibleRowRange } from './render.js';

let visibleReportTimer = null;

export function scheduleVisiblePingReport() {
    if (visibleReportTimer !== null) clearTimeout(visibleReportTimer);
    visibleReportTimer = setTimeout(() => {
        visibleReportTimer = null;
        reportVisibleServers();
    }, VISIBLE_PING_DEBOUNCE_MS);
}

function collectVisibleServerAddresses() {
    const [first, last] = visibleRowRange();
    const addresses = [];
    for (let i = first; i < last; i++) {
        const row = state.filtered[i];
        const address = serverKey(row);
        if (address !== '' && isServerOnline(row)) addresses.push(address);
    }
    return addresses;
}

function reportVisibleServers() {
    if (!bridgeReady()) return;
    const addresses = collectVisibleServerAddresses();
    if (addresses.length === 0) return;
    callBackend('ReportVisibleServers', addresses).catch(() => {});
}
