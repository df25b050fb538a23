// ---- Start-up ------------------------------------------------------------------------------------

import { bridgeOffers, callBackend, errorText, onBackendEvent } from './bridge.js';
import { cacheDom, dom, state } from './state.js';
import { setStatus } from './status.js';
import { drawList, scheduleMarqueeRefresh, updateRowsNearView, updateSortHeaders } from './render.js';
import { wireFlagFallback } from './geo.js';
import { wireListTooltips } from './tooltips.js';
import { clearCurrentTabList, loadStorage, loadTabFilters, toggleFavoriteSelected } from './storage.js';
import { onOverlayOpened, wireKeyboard } from './keyboard.js';
import { wireDialogFrames } from './dialogs.js';
import { wireServerModal } from './detail.js';
import { openSettingsModal, wireSettings } from './settings.js';
import { drawMaximised, wireNavigationGuard, wireWindowButtons, wireWindowDrag } from './chrome.js';
import { applyFilterOptions, syncFilterFormFromState, wireFilterControls } from './panel.js';
import { applyUIState, connectSelected, refreshServers, setSort, setTab, wireListBody } from './list.js';

function wireControls() {
    wireFilterControls();
    dom.refreshBtn.addEventListener('click', () => refreshServers());
    dom.connectBtn.addEventListener('click', connectSelected);
    dom.favoriteBtn.addEventListener('click', toggleFavoriteSelected);
    dom.clearBtn.addEventListener('click', clearCurrentTabList);
    for (const btn of dom.tabButtons) btn.addEventListener('click', () => setTab(btn.dataset.tab));
    for (const btn of dom.sortButtons) btn.addEventListener('click', () => setSort(btn.dataset.sort));
    wireWindowButtons();
    wireListBody();
    wireFlagFallback();
    wireListTooltips();
    wireDialogFrames();
    wireServerModal();
    wireSettings();
}

function subscribeBackendEvents() {
    onBackendEvent('servers-updated', applyUIState);
    // Rows drawn before the directory's origin was known point their flags at the built-in one.
    onBackendEvent('filters-updated', (options) => {
        if (applyFilterOptions(options) && state.filtered.length > 0) drawList();
    });
    onBackendEvent('overlay-opened', onOverlayOpened);
    onBackendEvent('open-settings', openSettingsModal);
}

async function init() {
    cacheDom();
    loadStorage();
    loadTabFilters();

    wireWindowDrag();
    wireNavigationGuard();
    window.addEventListener('resize', () => {
        updateRowsNearView();
        scheduleMarqueeRefresh();
    });
    wireControls();
    wireKeyboard();

    updateSortHeaders();
    syncFilterFormFromState();
    subscribeBackendEvents();

    if (!bridgeOffers('GetInitialState')) {
        setStatus('Back-end bindings are not ready.', false);
        return;
    }
    try {
        applyUIState(await callBackend('GetInitialState'));
        if (bridgeOffers('IsFullscreen')) drawMaximised(await callBackend('IsFullscreen'));
        await refreshServers();
    } catch (err) {
        setStatus(`Startup failed: ${errorText(err)}`, true);
    }
}

if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', init, { once: true });
} else {
    init();
}
