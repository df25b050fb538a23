// ---- What the back end hands the page: UI states and filter options --------------------------------
// A UI state ("servers-updated", and the answers of GetInitialState and RefreshServers) is either
// whole or a delta of the version the page holds (state.version). A delta of another version is
// not applied: the page asks for the whole state (GetInitialState) and takes that.

import { bridgeReady, callBackend, errorText } from './bridge.js';
import { changed, state } from './state.js';
import { isRecord, textOf } from './rows.js';
import { preloadFlagsFromServers } from './geo.js';
import { indexRows, mergeDelta } from './delta.js';
import { clearStatus, setStatus } from './status.js';
import { drawList } from './render.js';
import { drawFilterOptions, gameModesSignature } from './panel.js';
import { syncServerModalFromUIState } from './detail.js';
import { releaseList } from './visible.js';

// Where each held row's address is (delta.js), or null while an address repeats.
let heldIndex = new Map();

// The first push after a show came ("shown"): the list held out of sight while the window was
// off screen shows again once a state is applied (this one, or the whole state it asks for).
let showPending = false;

export function applyUIState(uiState) {
    const ui = isRecord(uiState) ? uiState : {};
    if (ui.shown === true) showPending = true;
    if (ui.delta === true) {
        applyDelta(ui);
        return;
    }
    state.servers = Array.isArray(ui.servers) ? ui.servers.filter(isRecord) : [];
    heldIndex = indexRows(state.servers);
    state.serversUnique = heldIndex !== null;
    state.version = versionOf(ui);
    take(ui, state.servers, {});
}

// 0 for a state without a version (nothing a delta can build on).
function versionOf(ui) {
    return Number.isSafeInteger(ui.version) && ui.version > 0 ? ui.version : 0;
}

function applyDelta(ui) {
    const version = versionOf(ui);
    if (heldIndex === null || state.version === 0 || version === 0 || ui.base !== state.version) {
        resync();
        return;
    }
    const before = state.servers;
    const merged = mergeDelta(before, heldIndex, ui);
    if (merged === null) {
        resync();
        return;
    }
    const { rows, gone, came, replaced } = merged;
    state.servers = rows;
    state.version = version;
    take(ui, came, { delta: { before, gone, came, replaced } });
}

// `fresh`: the rows this state brought (all of a whole state, the added and changed of a delta).
function take(ui, fresh, change) {
    takeStatus(ui);
    if (ui.filter_options !== undefined && ui.filter_options !== null) takeFilterOptions(ui.filter_options);
    preloadFlagsFromServers(fresh);
    changed(change);
    syncServerModalFromUIState(fresh);
    markFirstRowsDrawn();
    if (showPending) {
        showPending = false;
        releaseList();
    }
}

// One request for the whole state at a time: deltas that arrive meanwhile do not fit either, and
// the answer is at least as new as they are.
let resyncing = false;

async function resync() {
    if (resyncing || !bridgeReady()) return;
    resyncing = true;
    try {
        applyUIState(await callBackend('GetInitialState', { deltas: true }));
    } catch (err) {
        setStatus(`Update failed: ${errorText(err)}`, true);
    } finally {
        resyncing = false;
    }
}

// The fields beside the rows, which a whole state and a delta both carry.
function takeStatus(ui) {
    state.backendStatus = textOf(ui.status);
    state.lastRefresh = textOf(ui.last_refresh);
    state.error = textOf(ui.error);
    state.userGeoReady = ui.user_geo_ready === true;
    state.userGeoFailed = ui.user_geo_failed === true;
    state.hubWarming = ui.hub_warming === true;
}

// A performance mark at the frame that first shows servers, so start-up can be measured from
// outside (the figures script reads it through WebDriver).
let firstRowsMarked = false;
function markFirstRowsDrawn() {
    if (firstRowsMarked || state.servers.length === 0) return;
    firstRowsMarked = true;
    requestAnimationFrame(() => performance.mark('korvane:first-rows-drawn'));
}

export async function refreshServers() {
    if (!bridgeReady()) return;
    const refreshing = setStatus('Refreshing…', false);
    try {
        applyUIState(await callBackend('RefreshServers'));
        clearStatus(refreshing);
    } catch (err) {
        setStatus(`Refresh failed: ${errorText(err)}`, true);
    }
}

// Takes new filter choices into state and draws them; true when the directory's origin changed
// (flags and pictures come from there).
function takeFilterOptions(options) {
    if (!isRecord(options)) return false;
    const apiBase = state.apiBase;
    if (typeof options.api_base === 'string' && options.api_base !== '') state.apiBase = options.api_base;
    let modesChanged = false;
    const modes = options.game_modes;
    if (Array.isArray(modes) && modes.length > 0) {
        state.gameModes = modes.filter(isRecord);
        const signature = gameModesSignature(state.gameModes);
        if (signature !== state.gameModesSignature) {
            state.gameModesSignature = signature;
            modesChanged = true;
        }
    }
    let locationsChanged = false;
    const locations = options.locations;
    if (isRecord(locations) && Array.isArray(locations.countries) && locations.countries.length > 0) {
        state.locations = {
            ...locations,
            countriesByRegion: isRecord(locations.countriesByRegion) ? locations.countriesByRegion : {},
        };
        preloadFlagsFromServers(locations.countries.filter(isRecord).map((c) => ({ location: c.code })));
        locationsChanged = true;
    }
    drawFilterOptions({ modes: modesChanged, locations: locationsChanged });
    if (typeof options.error === 'string' && options.error !== '') {
        setStatus(`Filter options: ${options.error}`, true);
    }
    return state.apiBase !== apiBase;
}

// "filters-updated": rows drawn before the directory's origin was known point their flags at the
// built-in one, so a new origin redraws them.
export function applyFilterOptionsEvent(options) {
    if (takeFilterOptions(options) && state.filtered.length > 0) drawList();
}
