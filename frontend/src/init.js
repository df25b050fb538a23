// ---- Start-up ------------------------------------------------------------------------------------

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
    wireDialogFrames();
}

function subscribeBackendEvents() {
    onBackendEvent('servers-updated', applyUIState);
    onBackendEvent('filters-updated', applyFilterOptions);
    onBackendEvent('overlay-opened', onOverlayOpened);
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
