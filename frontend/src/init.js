// ---- Start-up ------------------------------------------------------------------------------------
// The entry, and the one module that knows every other: it wires the list's redraw to the
// announcement of a change, hands the drawing its after-hooks, and wires the controls and the
// back end's events.

import { bridgeReady, callBackend, errorText, onBackendEvent } from './bridge.js';
import { whenChanged } from './state.js';
import { cacheDom, dom } from './dom.js';
import { setStatus, setStatusLine, wireStatusMessages } from './status.js';
import { scheduleMarqueeRefresh, setDrawHooks, updateRowsNearView, updateSortHeaders } from './render.js';
import { wireFlagFallback } from './geo.js';
import { followTooltipAnchors, hideCountryTooltip, hidePingTooltip, wireListTooltips } from './tooltips.js';
import { scheduleVisiblePingReport, wireListHold } from './visible.js';
import { loadStorage, loadTabFilters, saveTabFilters } from './storage.js';
import { clearCurrentTabList, setSort, setTab, toggleFavoriteSelected } from './actions.js';
import { connectSelected, onOverlayOpened, wireKeyboard } from './keyboard.js';
import { wireDialogFrames } from './dialogs.js';
import { onSeatWait, quickJoin, wireSeatWait } from './connect.js';
import { wireServerModal } from './detail.js';
import { openSettingsModal, wireSettings } from './settings.js';
import { drawMaximised, wireNavigationGuard, wireWindowButtons, wireWindowDrag } from './chrome.js';
import { syncFilterFormFromState, wireFilterControls } from './panel.js';
import { applyFilterAndSort, wireListBody } from './list.js';
import { applyFilterOptionsEvent, applyUIState, refreshServers } from './servers.js';
import { followFavoritesOnScreen, wireAddServer } from './favorites.js';

// Every announced change redraws the list, then saves the filter records (unchanged records
// are not written again).
function wireRedraw() {
    whenChanged(applyFilterAndSort);
    whenChanged(saveTabFilters);
    whenChanged(followFavoritesOnScreen);
    setDrawHooks({
        beforeNewDrawing() {
            hideCountryTooltip();
            hidePingTooltip();
        },
        // A tooltip whose row stayed stays; one whose row left goes.
        afterPatch: followTooltipAnchors,
        afterDraw: scheduleVisiblePingReport,
    });
}

function wireControls() {
    wireFilterControls();
    dom.refreshBtn.addEventListener('click', () => refreshServers());
    dom.connectBtn.addEventListener('click', connectSelected);
    dom.quickJoinBtn.addEventListener('click', quickJoin);
    wireSeatWait();
    wireAddServer();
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
    onBackendEvent('filters-updated', applyFilterOptionsEvent);
    onBackendEvent('overlay-opened', onOverlayOpened);
    onBackendEvent('open-settings', openSettingsModal);
    onBackendEvent('quick-join', quickJoin);
    onBackendEvent('seat-wait', onSeatWait);
    // The window manager may maximise or restore the window itself (a double click on its edge,
    // a key of its own): the button follows the window.
    onBackendEvent('window-maximised', drawMaximised);
}

async function init() {
    cacheDom();
    wireRedraw();
    loadStorage();
    loadTabFilters();

    wireStatusMessages();
    wireWindowDrag();
    wireNavigationGuard();
    window.addEventListener('resize', () => {
        updateRowsNearView();
        scheduleMarqueeRefresh();
    });
    wireControls();
    wireKeyboard();
    wireListHold();

    updateSortHeaders();
    syncFilterFormFromState();
    subscribeBackendEvents();

    if (!bridgeReady()) {
        // A lasting condition, not a message: it stays until the page is loaded with a back end.
        setStatusLine('Back-end bindings are not ready.', false);
        return;
    }
    try {
        applyUIState(await callBackend('GetInitialState', { deltas: true }));
        if (bridgeReady()) drawMaximised(await callBackend('IsFullscreen'));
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
