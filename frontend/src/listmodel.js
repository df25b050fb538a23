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
import { getTabSourceRows, rowComparator, rowFilter } from './filters.js';

const model = {
    sorted: [], // the tab's rows in the list's order
    servers: null, // state.servers that `sorted` was made from
    sortContext: null, // tab, sort key and direction of `sorted`
    sourceKey: null, // what else decides the tab's rows (the favourites on that tab)
    filterKey: null, // filters and known modes of state.filtered
    gameModes: null,
};

function sourceKeyOf(tab) {
    return tab === 'favorites' ? Array.from(state.favorites).join('\n') : '';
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
    const passes = rowFilter(filters);
    const delta = change.delta;

    if (sameSort && delta && model.servers === delta.before && canPatch(tab, delta.before)) {
        const came = tab === 'favorites' ? delta.came.filter((row) => state.favorites.has(serverKey(row))) : delta.came.slice();
        came.sort(compare);
        const gone = new Set(delta.gone);
        model.sorted = patchSorted(model.sorted, gone, came, compare);
        state.filtered = sameFilters ? patchSorted(state.filtered, gone, came.filter(passes), compare) : model.sorted.filter(passes);
    } else if (sameSort && model.servers === state.servers) {
        state.filtered = model.sorted.filter(passes);
    } else {
        model.sorted = getTabSourceRows().slice().sort(compare);
        state.filtered = model.sorted.filter(passes);
    }
    model.servers = state.servers;
    model.sortContext = sortContext;
    model.sourceKey = sourceKey;
    model.filterKey = filterKey;
    model.gameModes = state.gameModes;
    followSelection(state.filtered);
    return model.sorted.length;
}

// The Favorites tab stands in placeholders for its rows while no list is loaded, which a delta
// cannot patch.
function canPatch(tab, before) {
    return tab !== 'favorites' || (before.length > 0 && state.servers.length > 0);
}

// `list` (sorted by compare) without the rows in `gone`, with the rows of `came` (sorted) put in
// their places: each place found by a binary search after the one before.
function patchSorted(list, gone, came, compare) {
    const kept = gone.size > 0 ? list.filter((row) => !gone.has(row)) : list.slice();
    if (came.length === 0) return kept;
    const out = new Array(kept.length + came.length);
    let from = 0;
    let o = 0;
    for (const row of came) {
        let lo = from;
        let hi = kept.length;
        while (lo < hi) {
            const mid = (lo + hi) >>> 1;
            if (compare(kept[mid], row) <= 0) lo = mid + 1;
            else hi = mid;
        }
        while (from < lo) out[o++] = kept[from++];
        out[o++] = row;
    }
    while (from < kept.length) out[o++] = kept[from++];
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
