// ---- What the back end hands the page: UI states and filter options --------------------------------

import { bridgeReady, callBackend, errorText } from './bridge.js';
import { changed, state } from './state.js';
import { isRecord, textOf } from './rows.js';
import { preloadFlagsFromServers } from './geo.js';
import { setStatus } from './status.js';
import { drawList } from './render.js';
import { drawFilterOptions, gameModesSignature } from './panel.js';
import { syncServerModalFromUIState } from './detail.js';

export function applyUIState(uiState) {
    const ui = isRecord(uiState) ? uiState : {};
    state.servers = Array.isArray(ui.servers) ? ui.servers.filter(isRecord) : [];
    takeStatus(ui);
    if (ui.filter_options !== undefined && ui.filter_options !== null) takeFilterOptions(ui.filter_options);
    preloadFlagsFromServers(state.servers);
    changed();
    syncServerModalFromUIState(state.servers);
    markFirstRowsDrawn();
}

// The fields beside the rows, which a whole state and a delta both carry.
function takeStatus(ui) {
    state.backendStatus = textOf(ui.status);
    state.lastRefresh = textOf(ui.last_refresh);
    state.error = textOf(ui.error);
    state.userGeoReady = ui.user_geo_ready === true;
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
    setStatus('Refreshing…', false);
    try {
        applyUIState(await callBackend('RefreshServers'));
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
