// ---- Page state -------------------------------------------------------------------------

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
    };
}

export const state = {
    tab: 'internet',
    servers: [],
    filtered: [],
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
    flagPreload: new Set(),
    favorites: new Set(),
    history: [],
    error: '',
    // Why favourites, history or filters cannot be saved; shown in the status line.
    storageProblem: '',
    userGeoReady: false,
    hubWarming: false,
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

// Elements the script uses, looked up once at start-up.
export const dom = {};

export function cacheDom() {
    const ids = {
        app: 'app',
        search: 'search',
        settingsBtn: 'settings-btn',
        favoriteBtn: 'favorite-btn',
        refreshBtn: 'refresh-btn',
        connectBtn: 'connect-btn',
        fullscreenBtn: 'fullscreen-btn',
        fullscreenIcon: 'fullscreen-btn-icon',
        minBtn: 'min-btn',
        closeBtn: 'close-btn',
        tabs: 'tabs',
        clearBtn: 'tabs-clear-btn',
        serverCount: 'server-count',
        listBody: 'list-body',
        emptyState: 'empty-state',
        emptyText: 'empty-text',
        gameModes: 'game-modes',
        countryTrigger: 'country-trigger',
        countryTriggerLabel: 'country-trigger-label',
        showFull: 'show-full',
        hideEmpty: 'hide-empty',
        hideOffline: 'hide-offline',
        hideUnpingable: 'hide-unpingable',
        distanceRange: 'distance-range',
        filterReset: 'filter-reset',
        statusText: 'status-text',
        countriesModal: 'countries-modal',
        serverModal: 'server-modal',
        settingsModal: 'settings-modal',
        countryTooltip: 'country-tooltip',
        pingTooltip: 'ping-tooltip',
    };
    for (const [key, id] of Object.entries(ids)) dom[key] = document.getElementById(id);
    dom.statusBar = dom.statusText.closest('.status-bar');
    dom.tabButtons = Array.from(document.querySelectorAll('.tab[data-tab]'));
    dom.sortButtons = Array.from(document.querySelectorAll('.list-head .sort-btn[data-sort]'));
    dom.filterLabel = document.querySelector('.filter-panel__label');
}
