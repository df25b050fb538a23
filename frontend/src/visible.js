// ---- Which rows are on screen ------------------------------------------------------------------
// The back end measures the latency of online rows the user can see; one report per quiet
// period of VISIBLE_PING_DEBOUNCE_MS. While the window is off screen the list is held out of
// sight (below).

import { bridgeReady, callBackend, onBackendEvent } from './bridge.js';
import { dom } from './dom.js';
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

// ---- The list while the window is off screen -----------------------------------------------------
// The back end pushes nothing while the window is off screen (the tray, minimised), so the rows
// drawn before are stale by the next show, and the push the show brings may reach the page after
// its first frame. From the moment the document is hidden until the page has applied the first
// push after a show (the back end marks it "shown"), the list body is kept out of sight: the first
// frame after a show has the current rows or none. Should that push never come, the list shows
// again HOLD_LIMIT_MS after the document is visible.
//
// The host, for its part, lays a plain cover over the page at a show (its old frame from before
// the hide would show until the page draws anew) and names it in "window-covered" ({cover: n,
// frames}). The page answers korvane.uncover(n) once its list is released and a frame after that
// has reached the host: after the task of the next animation frame (frames 1), or after the
// animation frame that follows it (frames 2), as the host's way of painting needs.
const HOLD_CLASS = 'list-body--held';
const HOLD_LIMIT_MS = 1000;
let held = false;
let holdLimit = null;
let cover = null;

export function wireListHold() {
    if (document.hidden) holdList();
    document.addEventListener('visibilitychange', () => {
        if (document.hidden) holdList();
        else if (held && holdLimit === null) holdLimit = setTimeout(releaseList, HOLD_LIMIT_MS);
    });
    onBackendEvent('window-covered', (c) => {
        cover = c;
        if (!held) uncoverAfterFrame();
    });
}

function uncoverAfterFrame() {
    const c = cover;
    cover = null;
    const k = window.korvane;
    if (c === null || typeof c !== 'object' || !k || typeof k.uncover !== 'function') return;
    const answer = () => k.uncover(c.cover);
    requestAnimationFrame(c.frames === 1 ? () => setTimeout(answer, 0) : () => requestAnimationFrame(answer));
}

function holdList() {
    held = true;
    dom.listBody.classList.add(HOLD_CLASS);
}

// The list in state is current (the show's push is applied): it may be seen again.
export function releaseList() {
    if (holdLimit !== null) clearTimeout(holdLimit);
    holdLimit = null;
    if (!held) return;
    held = false;
    dom.listBody.classList.remove(HOLD_CLASS);
    uncoverAfterFrame();
}
