// ---- Status line, count label and empty state -------------------------------------------------

import { getTabFilters, state } from './state.js';
import { dom } from './dom.js';
import { textOf } from './rows.js';
import { awaitsLatency, getTabSourceRows, latencyLimitOf, rowFilter } from './filters.js';

// ---- Messages ----
// A message says what just happened (an action's outcome, a failure). It stands beside the list's
// line (count, time, the back end's error), which every list update rewrites: with the hub
// ticking each second, a message written over the line was gone before it could be read. A
// message stays at least MESSAGE_MIN_MS; an error stays until the player's next action after
// that, since a failure nobody saw is a failure shown as nothing.
export const MESSAGE_MIN_MS = 6000;

let message = null; // { text, error, shownAt, timer }

function drawMessage() {
    const node = dom.statusMessage;
    node.textContent = message ? message.text : '';
    node.hidden = !message;
    node.classList.toggle('is-error', !!(message && message.error));
}

function dropMessage(shown) {
    if (message !== shown) return;
    if (message.timer !== null) clearTimeout(message.timer);
    message = null;
    drawMessage();
}

// Shows a message; returns a handle that clearStatus takes (a message replaced since is kept).
export function setStatus(text, isError = false) {
    if (message && message.timer !== null) clearTimeout(message.timer);
    if (!text) {
        message = null;
        drawMessage();
        return null;
    }
    const shown = { text: String(text), error: !!isError, shownAt: performance.now(), timer: null };
    message = shown;
    if (!shown.error) shown.timer = setTimeout(() => dropMessage(shown), MESSAGE_MIN_MS);
    drawMessage();
    return shown;
}

// Ends a message that the work it announced has made stale ("Refreshing…" once the list came),
// unless another message has taken its place.
export function clearStatus(handle) {
    if (handle) dropMessage(handle);
}

// The player acted (a key, a click): an error shown long enough goes now, a younger one when it
// has stood MESSAGE_MIN_MS.
function onPlayerAction() {
    const shown = message;
    if (!shown || !shown.error || shown.timer !== null) return;
    const left = MESSAGE_MIN_MS - (performance.now() - shown.shownAt);
    if (left <= 0) dropMessage(shown);
    else shown.timer = setTimeout(() => dropMessage(shown), left);
}

// Capture phase on the window: the action clears an old error before its own handler may show a
// new one.
export function wireStatusMessages() {
    window.addEventListener('keydown', onPlayerAction, true);
    window.addEventListener('pointerdown', onPlayerAction, true);
}

// The list's line: what the list shows, and the back end's error.
export function setStatusLine(text, isError = false) {
    dom.statusText.textContent = text || '';
    dom.statusBar.classList.toggle('is-error', !!isError);
}

// A count and its word, in the singular for one: "1 favorite", "2 favorites".
export function countOf(n, word) {
    return `${n} ${word}${n === 1 ? '' : 's'}`;
}

export function countLabelText(tab, shown, tabTotal, serverCount) {
    if (tab === 'favorites') {
        return tabTotal > 0 && shown !== tabTotal ? `${shown} / ${countOf(tabTotal, 'favorite')}` : countOf(shown, 'favorite');
    }
    if (tab === 'history') {
        return tabTotal > 0 && shown !== tabTotal ? `${shown} / ${tabTotal} in history` : `${shown} in history`;
    }
    return serverCount > 0 && shown !== serverCount ? `${shown} / ${countOf(serverCount, 'server')}` : countOf(shown, 'server');
}

// The status line's own text, or null when the page has nothing more specific to say than the
// back end's status.
export function statusLineText(tab, shown, tabTotal, serverCount) {
    if (tab === 'internet' && serverCount > 0) {
        return shown === serverCount ? countOf(serverCount, 'server') : `${shown} shown · ${serverCount} loaded`;
    }
    if (tab === 'favorites' && tabTotal > 0) {
        return shown === tabTotal ? countOf(tabTotal, 'favorite') : `${shown} shown · ${countOf(tabTotal, 'favorite')}`;
    }
    if (tab === 'history' && tabTotal > 0) {
        return shown === tabTotal ? `${tabTotal} in history` : `${shown} shown · ${tabTotal} in history`;
    }
    if (serverCount > 0) return `${countOf(serverCount, 'server')} loaded`;
    return null;
}

// The local time of day of an ISO 8601 text, or "" when it is not a date-time.
export function formatLocalTime(text) {
    if (!text) return '';
    const when = new Date(text);
    if (Number.isNaN(when.getTime())) return '';
    return when.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

export function updateChromeLabels(tabTotal = getTabSourceRows().length) {
    const shown = state.filtered.length;
    const serverCount = state.servers.length;
    dom.serverCount.textContent = countLabelText(state.tab, shown, tabTotal, serverCount);

    // The back end's status carries the time of the last refresh already.
    let line = statusLineText(state.tab, shown, tabTotal, serverCount);
    if (line === null) {
        line = state.backendStatus;
    } else {
        const time = formatLocalTime(state.lastRefresh);
        if (time) line += ` · ${time}`;
    }
    const problems = [state.error, state.storageProblem].filter(Boolean);
    if (problems.length > 0) {
        setStatusLine(`${line} — ${problems.join(' · ')}`, true);
    } else {
        setStatusLine(line, false);
    }
}

// The empty state's text for a latency limit that hides every row otherwise shown: while some
// of those rows still wait for their measurement, the list is not really empty yet.
export function latencyLimitText(limit, waiting) {
    return waiting
        ? `No servers within ${limit} ms yet. The latency limit hides servers while their latency is measured.`
        : `No servers within ${limit} ms. Try a higher latency limit.`;
}

// The latency limit's text when the limit is what empties the list, or null.
function latencyEmptyText(filters) {
    const limit = latencyLimitOf(filters);
    if (limit === null) return null;
    const passes = rowFilter({ ...filters, latencyMax: 0 });
    let hidden = false;
    for (const row of getTabSourceRows()) {
        if (!passes(row)) continue;
        if (awaitsLatency(row)) return latencyLimitText(limit, true);
        hidden = true;
    }
    return hidden ? latencyLimitText(limit, false) : null;
}

// The location lookup ended without a position: waiting would be a failure shown as work.
export const LOCATION_UNAVAILABLE = 'Your location is unavailable, so the distance filter cannot apply.';

function emptyStateText(tab, sourceCount) {
    const filters = getTabFilters();
    const search = textOf(filters.search).trim();
    const quoted = `"${search}"`;
    const latency = sourceCount > 0 ? latencyEmptyText(filters) : null;
    if (tab === 'favorites') {
        if (state.favorites.size > 0 && state.servers.length === 0) return 'Loading your favorite servers…';
        if (latency !== null) return latency;
        if (state.favorites.size > 0 && sourceCount > 0) {
            return search ? `No favorites match ${quoted}.` : 'No favorites match your current filters.';
        }
        return 'No favorite servers yet. Select a server and click the star.';
    }
    if (tab === 'history') {
        if (latency !== null) return latency;
        if (state.history.length > 0 && sourceCount > 0) {
            return search ? `No history entries match ${quoted}.` : 'No history entries match your current filters.';
        }
        return 'No connection history yet. Connect to a server to add it here.';
    }
    const distanceChosen = textOf(filters.distanceRange) !== '';
    if (state.servers.length === 0) {
        return state.hubWarming ? 'Loading servers… The list fills in as they arrive.' : 'No servers loaded. Check your connection and refresh.';
    }
    if (distanceChosen && !state.userGeoReady) {
        return state.userGeoFailed ? LOCATION_UNAVAILABLE : 'Distance filter is loading your approximate location…';
    }
    if (latency !== null) return latency;
    if (search) return `No servers match ${quoted}.`;
    if (distanceChosen) return 'No servers within the selected distance. Try a larger range.';
    return 'No servers match your current filters.';
}

export function updateEmptyState(sourceCount = getTabSourceRows().length) {
    if (state.filtered.length > 0) {
        dom.emptyState.classList.add('hidden');
        return;
    }
    dom.emptyText.textContent = emptyStateText(state.tab, sourceCount);
    dom.emptyState.classList.remove('hidden');
}
