// ---- The list as drawn: the active tab's rows, filtered, searched and sorted ----------------------
// Derived state: state.filtered, and the selection that follows its server through it.

import { getTabFilters, state } from './state.js';
import { serverKey } from './rows.js';
import { filterSearchSort, getTabSourceRows } from './filters.js';

// Recomputes state.filtered; returns the number of the tab's rows before filters.
export function recomputeList() {
    const source = getTabSourceRows();
    state.filtered = filterSearchSort(source, getTabFilters(), state.sortBy, state.sortAsc);
    followSelection(state.filtered);
    return source.length;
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
