// ---- What the user does to the list --------------------------------------------------------------
// Each action changes state and announces it (changed()); it draws nothing itself. The redraw
// that follows an announcement is wired in init.js.

import { HISTORY_LIMIT, changed, defaultTabFilters, getTabFilters, normalizeTab, selectedRow, state } from './state.js';
import { serverKey, textOf } from './rows.js';
import { listOf } from './filters.js';
import { saveFavorites, saveHistory } from './storage.js';
import { setStatus } from './status.js';

// ---- Selection -------------------------------------------------------------------------------------

// Selects the row at `index` of the drawn list (clamped), or nothing in an empty list. The
// keyboard and the list draw the selection themselves (a held arrow key redraws two rows, not
// the list), so this announces nothing.
export function selectIndex(index) {
    const count = state.filtered.length;
    if (count === 0) {
        state.selectedIndex = -1;
        state.selectedAddress = '';
        return -1;
    }
    const target = Math.min(Math.max(index, 0), count - 1);
    state.selectedIndex = target;
    state.selectedAddress = serverKey(state.filtered[target]);
    return target;
}

// ---- Tabs and sort ---------------------------------------------------------------------------------

export function setTab(tab) {
    state.tab = normalizeTab(tab);
    state.selectedIndex = -1;
    state.selectedAddress = '';
    changed({ filtersReplaced: true });
}

export function setSort(sortBy) {
    if (state.sortBy === sortBy) {
        state.sortAsc = !state.sortAsc;
    } else {
        state.sortBy = sortBy;
        state.sortAsc = sortBy !== 'players';
    }
    changed();
}

// ---- Filters of the active tab ---------------------------------------------------------------------

export function setFilter(member, value) {
    getTabFilters()[member] = value;
    changed();
}

// True when the mode is chosen afterwards.
export function toggleGameMode(id) {
    const filters = getTabFilters();
    const modes = listOf(filters.gameModes).slice();
    const at = modes.indexOf(id);
    if (at >= 0) modes.splice(at, 1);
    else modes.push(id);
    filters.gameModes = modes;
    changed();
    return at < 0;
}

export function toggleCountry(code) {
    const filters = getTabFilters();
    const upper = textOf(code).toUpperCase();
    const countries = listOf(filters.countries);
    const kept = countries.filter((c) => textOf(c).toUpperCase() !== upper);
    filters.countries = kept.length === countries.length ? [...countries, upper] : kept;
    changed();
}

export function clearCountries() {
    getTabFilters().countries = [];
    changed();
}

export function resetFilters() {
    state.tabFilters[normalizeTab(state.tab)] = defaultTabFilters();
    changed({ filtersReplaced: true });
}

// ---- Favourites and history ------------------------------------------------------------------------

export function toggleFavoriteSelected() {
    const row = selectedRow();
    const address = serverKey(row);
    if (!row || address === '') {
        setStatus('Select a server first.', true);
        return;
    }
    if (state.favorites.has(address)) {
        state.favorites.delete(address);
    } else {
        state.favorites.add(address);
    }
    saveFavorites();
    changed();
}

export function removeListEntry(row) {
    const address = serverKey(row);
    if (address === '') return;
    if (state.tab === 'history') {
        state.history = state.history.filter((e) => serverKey(e) !== address);
        saveHistory();
    } else if (state.tab === 'favorites') {
        state.favorites.delete(address);
        saveFavorites();
    } else {
        return;
    }
    changed();
}

export function clearCurrentTabList() {
    if (state.tab === 'history') {
        state.history = [];
        saveHistory();
    } else if (state.tab === 'favorites') {
        state.favorites = new Set();
        saveFavorites();
    } else {
        return;
    }
    state.selectedIndex = -1;
    state.selectedAddress = '';
    changed();
}

const HISTORY_MEMBERS = [
    'id', 'name', 'map', 'address', 'mod', 'location', 'region_name', 'continent', 'online_players',
    'max_players', 'bots', 'ping', 'ping_label', 'status', 'online',
];

function historyEntryFromRow(row, connectedAt) {
    const entry = {};
    for (const member of HISTORY_MEMBERS) {
        if (row[member] !== undefined) entry[member] = row[member];
    }
    entry.connected_at = connectedAt.toISOString();
    return entry;
}

// A connection goes to the top of the history. The History tab shows it at its next redraw,
// as it always has: a connection does not redraw the list under the user.
export function recordHistory(row) {
    const entry = historyEntryFromRow(row, new Date());
    const address = serverKey(row);
    state.history = [entry, ...state.history.filter((e) => serverKey(e) !== address)].slice(0, HISTORY_LIMIT);
    saveHistory();
}
