// ---- Page state -------------------------------------------------------------------------
// The one place the page keeps what it knows. Modules that change it announce the change
// (changed()); init.js wires the redraw to the announcement (whenChanged()), so nothing that
// changes state needs to know who draws it.

import { DEFAULT_API_BASE } from './config.js';

export const VISIBLE_PING_DEBOUNCE_MS = 400;
export const ENTER_DOUBLE_MS = 450;
export const LIST_KEY_HOLD_MS = 75;
export const HISTORY_LIMIT = 50;
export const PAGE_STEP_ROWS = 10;

export const STORAGE_KEYS = {
    favorites: 'korvane:favorites',
    history: 'korvane:history',
    tabFilters: 'korvane:tab-filters',
};

export const TABS = ['internet', 'favorites', 'history'];
export const NO_VALUE = '\u2014'; // em dash: no latency, no mode, no map

export function defaultTabFilters() {
    return {
        search: '',
        gameModes: [],
        countries: [],
        hideEmpty: false,
        showFull: false,
        hideOffline: true,
        hideUnpingable: false,
        distanceRange: '',
        // The highest latency shown, in ms; 0: any.
        latencyMax: 0,
    };
}

export const state = {
    tab: 'internet',
    // The rows of the last UI state, and the version of that state (0: none taken yet).
    servers: [],
    version: 0,
    // No address repeats in `servers` (a directory can send one twice).
    serversUnique: true,
    filtered: [],
    // No address repeats in `filtered` (known without looking at every row: see listmodel.js).
    filteredUnique: true,
    selectedIndex: -1,
    selectedAddress: '',
    sortBy: 'rank',
    sortAsc: true,
    apiBase: DEFAULT_API_BASE,
    gameModes: [],
    gameModesSignature: '',
    locations: { countries: [], countriesByRegion: {} },
    tabFilters: {
        internet: defaultTabFilters(),
        favorites: defaultTabFilters(),
        history: defaultTabFilters(),
    },
    modalServer: null,
    modalPlayers: [],
    modalPlayerSort: { key: 'score', asc: false },
    copyResetTimer: null,
    backendStatus: '',
    lastRefresh: '',
    favorites: new Set(),
    // Rows of favourites the list lacks, as their servers answered by address (favorites.js),
    // and a count of their changes.
    favoriteServers: new Map(),
    favoriteServersVersion: 0,
    history: [],
    error: '',
    // Why favourites, history or filters cannot be saved; shown in the status line.
    storageProblem: '',
    userGeoReady: false,
    // The location lookup ended without a position (or there is none to make).
    userGeoFailed: false,
    hubWarming: false,
    // The back end's wait for a free slot: { address, name }, or null.
    seatWait: null,
};

export function normalizeTab(tab) {
    return tab === 'favorites' || tab === 'history' ? tab : 'internet';
}

export function getTabFilters(tab = state.tab) {
    const key = normalizeTab(tab);
    const record = state.tabFilters[key];
    if (!record || typeof record !== 'object') {
        state.tabFilters[key] = defaultTabFilters();
    }
    return state.tabFilters[key];
}

export function selectedRow() {
    const i = state.selectedIndex;
    return i >= 0 && i < state.filtered.length ? state.filtered[i] : null;
}

const changeListeners = [];

// fn(change) runs, in the order registered, after every announced change of the list's inputs
// (rows, tab, sort, filters, favourites, history).
export function whenChanged(fn) {
    changeListeners.push(fn);
}

// Announces a change: the listeners run at once, so the change is drawn before the caller's
// task ends. `change` tells what is known about it: { filtersReplaced } when the tab changed or
// its filters were reset (the filter controls show other values now), { delta } when a delta of
// the rows came (the list is patched instead of sorted anew, listmodel.js).
export function changed(change = {}) {
    for (const fn of changeListeners) fn(change);
}
