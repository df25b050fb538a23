// ---- The list as drawn: the active tab's rows, filtered, searched and sorted ----------------------
// Derived state: state.filtered, and the selection that follows its server through it.
//
// The work follows the change. The tab's rows are kept sorted (`model.sorted`, before filters), and
// state.filtered is the part of them that passes the filters:
// - a delta of the rows removes the rows that went and binary-inserts the rows that came, in
//   both lists (sort keys and search texts of the other rows are kept per row, see filters.js);
// - a change of the filters or the search walks the sorted rows once, without sorting;
// - anything else (a whole state, another tab or sort, favourites or history changed, the History
//   tab at all) sorts the tab's rows anew.
// filterSearchSort (filters.js) is the reference order the upkeep must equal.

import { getTabFilters, state } from './state.js';
import { serverKey } from './rows.js';
import { getTabSourceRows, keyComparator, rowComparator, rowFilter, sortKeyOf } from './filters.js';

const model = {
    sorted: [], // the tab's rows in the list's order
    servers: null, // state.servers that `sorted` was made from
    sortContext: null, // tab, sort key and direction of `sorted`
    sourceKey: null, // what else decides the tab's rows (the favourites on that tab)
    filterKey: null, // filters and known modes of state.filtered
    gameModes: null,
};

function sourceKeyOf(tab) {
    return tab === 'favorites' ? `${Array.from(state.favorites).join('\n')}\n#${state.favoriteServersVersion}` : '';
}

// Recomputes state.filtered; returns the number of the tab's rows before filters.
// change.delta (from servers.js): { before, gone, came } when state.servers was `before` with
// the rows `gone` taken out and the rows `came` put in.
export function recomputeList(change = {}) {
    const tab = state.tab;
    const filters = getTabFilters();
    const sortContext = `${tab}\n${state.sortBy}\n${state.sortAsc}`;
    const sourceKey = sourceKeyOf(tab);
    const filterKey = JSON.stringify(filters);
    const sameSort = tab !== 'history' && model.sortContext === sortContext && model.sourceKey === sourceKey;
    const sameFilters = model.filterKey === filterKey && model.gameModes === state.gameModes;
    const compare = rowComparator(state.sortBy, state.sortAsc, tab !== 'history');
    const compareKeys = keyComparator(state.sortBy, state.sortAsc, tab !== 'history');
    const passes = rowFilter(filters);
    const delta = change.delta;

    if (sameSort && delta && model.servers === delta.before && canPatch(tab, delta)) {
        const came = tab === 'favorites' ? delta.came.filter((row) => state.favorites.has(serverKey(row))) : delta.came.slice();
        came.sort(compare);
        model.sorted = patchSorted(model.sorted, delta.gone, came, compareKeys);
        state.filtered = sameFilters ? patchSorted(state.filtered, delta.gone, came.filter(passes), compareKeys) : model.sorted.filter(passes);
    } else if (sameSort && model.servers === state.servers) {
        state.filtered = model.sorted.filter(passes);
    } else {
        model.sorted = getTabSourceRows().slice().sort(compare);
        state.filtered = model.sorted.filter(passes);
    }
    // The server list and Favorites hold one row per address when the list does (a favourite the
    // list lacks stands in only for an address the list does not have); History is checked.
    state.filteredUnique = tab !== 'history' && state.serversUnique;
    model.servers = state.servers;
    model.sortContext = sortContext;
    model.sourceKey = sourceKey;
    model.filterKey = filterKey;
    model.gameModes = state.gameModes;
    followSelection(state.filtered);
    return model.sorted.length;
}

// The Favorites tab stands in placeholders for its rows while no list is loaded, which a delta
// cannot patch; nor can it hand a favourite shown by its address over to the list's row.
function canPatch(tab, delta) {
    if (tab !== 'favorites') return true;
    if (delta.before.length === 0 || state.servers.length === 0) return false;
    return state.favoriteServers.size === 0 || !delta.came.some((row) => state.favoriteServers.has(serverKey(row)));
}

// The first place in list[lo..] whose row sorts after `row`, searched from lo outwards (steps of
// 1, 2, 4, … and then halving): the rows of a tick are spread over the list, so the next one is
// usually a few dozen places on, and comparisons (with names compared by the collator when ranks
// tie) are what a tick costs.
function placeAfter(list, row, compareKeys, lo) {
    const key = sortKeyOf(row);
    const after = (i) => compareKeys(sortKeyOf(list[i]), key) > 0;
    let hi = list.length;
    let step = 1;
    while (lo + step < hi && !after(lo + step - 1)) {
        lo += step;
        step *= 2;
    }
    hi = Math.min(hi, lo + step);
    while (lo < hi) {
        const mid = (lo + hi) >>> 1;
        if (after(mid)) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

// `list` (sorted by compare) without the rows of `gone`, with the rows of `came` (sorted) put in
// their places. A row that went is known by its identity (the rows are the very objects the list
// holds); a place for a row that came is searched from the place of the one before. So a tick
// costs comparisons in proportion to its rows, and one copy of the list.
function patchSorted(list, gone, came, compareKeys) {
    const goneSet = new Set(gone);
    const places = new Array(came.length);
    let from = 0;
    for (let c = 0; c < came.length; c++) places[c] = from = placeAfter(list, came[c], compareKeys, from);
    // Written by index into an array of the most it can hold, then cut: half the time of pushing.
    const out = new Array(list.length + came.length);
    let o = 0;
    let c = 0;
    for (let i = 0; i < list.length; i++) {
        while (c < came.length && places[c] === i) out[o++] = came[c++];
        const row = list[i];
        if (!goneSet.has(row)) out[o++] = row;
    }
    while (c < came.length) out[o++] = came[c++];
    out.length = o;
    return out;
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
