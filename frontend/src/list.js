// ---- The list: recompute, take UI states, refresh, connect, tabs and sort -----------------------

import { bridgeOffers, callBackend, errorText } from './bridge.js';
import { VISIBLE_PING_DEBOUNCE_MS, dom, getTabFilters, normalizeTab, selectedRow, state } from './state.js';
import { isServerOnline, serverKey, textOf } from './rows.js';
import { preloadFlagsFromServers } from './geo.js';
import { filterSearchSort, getTabSourceRows } from './filters.js';
import { setStatus, updateChromeLabels, updateEmptyState } from './status.js';
import { drawList, hideCountryTooltip, rowIndexOf, hidePingTooltip, scheduleMarqueeRefresh, updateRowsNearView, updateSortHeaders, visibleRowRange } from './render.js';
import { isRecord, recordHistory, removeListEntry, saveTabFilters, updateFavoriteButton, updateTabActions } from './storage.js';
import { resetEnterTiming, selectServerIndex } from './keyboard.js';
import { applyFilterOptions, syncFilterFormFromState } from './panel.js';
import { syncServerModalFromUIState } from './detail.js';

export function applyFilterAndSort() {
    const source = getTabSourceRows();
    const rows = filterSearchSort(source, getTabFilters(), state.sortBy, state.sortAsc);
    state.filtered = rows;
    followSelection(rows);
    drawList();
    updateSortHeaders();
    updateFavoriteButton();
    updateEmptyState(source.length);
    updateChromeLabels(source.length);
    updateTabActions();
    saveTabFilters();
    scheduleVisiblePingReport();
}

// The selection belongs to a server, not to a place in the list: live updates, sorts and
// filters move it along with its server. Only when that server has left the list does the
// position decide (the row now at that place, none beyond the end); on the Favorites tab the
// selection is then dropped, so that the favourite button does not point at a favourite the user
// never chose.
export function followSelection(rows) {
    const address = state.selectedAddress;
    let index = address === '' ? -1 : rows.findIndex((row) => serverKey(row) === address);
    if (index < 0) {
        const keepPlace = address === '' || state.tab !== 'favorites';
        index = keepPlace && state.selectedIndex < rows.length ? state.selectedIndex : -1;
    }
    state.selectedIndex = index;
    state.selectedAddress = index >= 0 ? serverKey(rows[index]) : '';
}

export function applyUIState(uiState) {
    const ui = isRecord(uiState) ? uiState : {};
    state.servers = Array.isArray(ui.servers) ? ui.servers.filter(isRecord) : [];
    state.backendStatus = textOf(ui.status);
    state.lastRefresh = textOf(ui.last_refresh);
    state.error = textOf(ui.error);
    state.userGeoReady = ui.user_geo_ready === true;
    state.hubWarming = ui.hub_warming === true;
    if (ui.filter_options !== undefined && ui.filter_options !== null) applyFilterOptions(ui.filter_options);
    preloadFlagsFromServers(state.servers);
    applyFilterAndSort();
    syncServerModalFromUIState(state.servers);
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

export async function refreshServers() {
    if (!bridgeOffers('RefreshServers')) return;
    setStatus('Refreshing…', false);
    try {
        applyUIState(await callBackend('RefreshServers'));
    } catch (err) {
        setStatus(`Refresh failed: ${errorText(err)}`, true);
    }
}

export async function connectServer(row) {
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

export function connectSelected() {
    const row = selectedRow();
    if (!row) {
        setStatus('Select a server from the list first.', true);
        return;
    }
    resetEnterTiming();
    connectServer(row);
}

export function setTab(tab) {
    state.tab = normalizeTab(tab);
    state.selectedIndex = -1;
    state.selectedAddress = '';
    for (const btn of dom.tabButtons) btn.classList.toggle('is-active', btn.dataset.tab === state.tab);
    syncFilterFormFromState();
    updateTabActions();
    applyFilterAndSort();
}

export function setSort(sortBy) {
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

export function scheduleVisiblePingReport() {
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

export function wireListBody() {
    dom.listBody.addEventListener('click', (event) => {
        const target = event.target instanceof Element ? event.target : null;
        const rowEl = target && target.closest('.server-row');
        if (!rowEl) return;
        const index = rowIndexOf(rowEl);
        if (index < 0) return;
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
