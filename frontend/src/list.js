// ---- The list: recompute, take UI states, refresh, connect, tabs and sort -----------------------

function applyFilterAndSort() {
    const source = getTabSourceRows();
    const rows = filterSearchSort(source, getTabFilters(), state.sortBy, state.sortAsc);
    state.filtered = rows;
    if (state.selectedIndex >= rows.length) state.selectedIndex = -1;
    if (canPatchList(rows)) {
        patchListRows();
    } else {
        renderList();
    }
    updateSortHeaders();
    updateFavoriteButton();
    updateEmptyState(source.length);
    updateChromeLabels(source.length);
    updateTabActions();
    saveTabFilters();
    scheduleVisiblePingReport();
}

function applyUIState(uiState) {
    const ui = isRecord(uiState) ? uiState : {};
    state.servers = Array.isArray(ui.servers) ? ui.servers.filter(isRecord) : [];
    state.backendStatus = textOf(ui.status);
    state.lastRefresh = textOf(ui.last_refresh);
    state.error = textOf(ui.error);
    state.userGeoReady = ui.user_geo_ready === true;
    if (ui.filter_options !== undefined && ui.filter_options !== null) applyFilterOptions(ui.filter_options);
    preloadFlagsFromServers(state.servers);
    applyFilterAndSort();
    markFirstRowsDrawn();
}

// A performance mark at the frame that first shows servers, so start-up can be measured from
// outside (the figures script reads it through WebDriver).
let firstRowsMarked = false;
function markFirstRowsDrawn() {
    if (firstRowsMarked || state.servers.length === 0) return;
    firstRowsMarked = true;
    requestAnimationFrame(() => performance.mark('korvane:first-rows-drawn'));
}

async function refreshServers() {
    if (!bridgeOffers('RefreshServers')) return;
    setStatus('Refreshing…', false);
    try {
        applyUIState(await callBackend('RefreshServers'));
    } catch (err) {
        setStatus(`Refresh failed: ${errorText(err)}`, true);
    }
}

async function connectServer(row) {
    const address = serverKey(row);
    if (!row || address === '' || !bridgeOffers('ConnectServer')) return;
    const id = typeof row.id === 'number' ? row.id : 0;
    try {
        await callBackend('ConnectServer', id, address);
    } catch (err) {
        setStatus(`Connect failed: ${errorText(err)}`, true);
        return;
    }
    recordHistory(row);
    const note = row.online === true ? '…' : ' (server looked offline in list)…';
    setStatus(`Launching CS2 to connect to ${address}${note}`, false);
}

function connectSelected() {
    const row = selectedRow();
    if (!row) {
        setStatus('Select a server from the list first.', true);
        return;
    }
    resetEnterTiming();
    connectServer(row);
}

function setTab(tab) {
    state.tab = normalizeTab(tab);
    state.selectedIndex = -1;
    for (const btn of dom.tabButtons) btn.classList.toggle('is-active', btn.dataset.tab === state.tab);
    syncFilterFormFromState();
    updateTabActions();
    applyFilterAndSort();
}

function setSort(sortBy) {
    if (state.sortBy === sortBy) {
        state.sortAsc = !state.sortAsc;
    } else {
        state.sortBy = sortBy;
        state.sortAsc = sortBy !== 'players';
    }
    applyFilterAndSort();
}

// ---- Which rows are on screen ------------------------------------------------------------------
// The back end measures the latency of online rows the user can see; one report per quiet
// period of VISIBLE_PING_DEBOUNCE_MS.

let visibleReportTimer = null;

function scheduleVisiblePingReport() {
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
    if (!bridgeOffers('ReportVisibleServers')) return;
    const addresses = collectVisibleServerAddresses();
    if (addresses.length === 0) return;
    callBackend('ReportVisibleServers', addresses).catch(() => {});
}

// ---- List body events --------------------------------------------------------------------------

function wireListBody() {
    dom.listBody.addEventListener('click', (event) => {
        const target = event.target instanceof Element ? event.target : null;
        const rowEl = target && target.closest('.server-row');
        if (!rowEl) return;
        const index = Number(rowEl.dataset.index);
        const row = state.filtered[index];
        if (target.closest('.row-remove')) {
            event.stopPropagation();
            removeListEntry(row);
            return;
        }
        selectServerIndex(index, { scroll: false });
    });
    dom.listBody.addEventListener('scroll', () => {
        hideCountryTooltip();
        hidePingTooltip();
        updateRowsNearView();
        scheduleMarqueeRefresh();
        scheduleVisiblePingReport();
    }, { passive: true });
}
