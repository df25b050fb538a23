// ---- Elements -------------------------------------------------------------------------------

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
        quickJoinBtn: 'quick-join-btn',
        fullscreenBtn: 'fullscreen-btn',
        fullscreenIcon: 'fullscreen-btn-icon',
        minBtn: 'min-btn',
        closeBtn: 'close-btn',
        tabs: 'tabs',
        clearBtn: 'tabs-clear-btn',
        favAdd: 'fav-add',
        favAddInput: 'fav-add-input',
        favAddBtn: 'fav-add-btn',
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
        latencyMax: 'latency-max',
        filterReset: 'filter-reset',
        statusText: 'status-text',
        statusMessage: 'status-message',
        countriesModal: 'countries-modal',
        serverModal: 'server-modal',
        seatModal: 'seat-modal',
        settingsModal: 'settings-modal',
        countryTooltip: 'country-tooltip',
        pingTooltip: 'ping-tooltip',
        latencyTooltip: 'latency-tooltip',
    };
    for (const [key, id] of Object.entries(ids)) dom[key] = document.getElementById(id);
    dom.statusBar = dom.statusText.closest('.status-bar');
    dom.tabButtons = Array.from(document.querySelectorAll('.tab[data-tab]'));
    dom.sortButtons = Array.from(document.querySelectorAll('.list-head .sort-btn[data-sort]'));
    dom.filterLabel = document.querySelector('.filter-panel__label');
}
