// ---- The list as drawn: the active tab's rows, filtered, searched and sorted ----------------------
// Derived state: state.filtered, and the selection that follows its server through it.
//
// The work follows the change. The tab's rows are kept sorted (`model.keys`, before filters), and
// state.filtered is the part of them that passes the filters:
// - a delta of the rows puts a changed row whose sort key is the same in its row before's place,
//   removes the other rows that went and inserts the other rows that came by search, in both
//   lists (sort keys and search texts of the other rows are kept per row, see filters.js);
// - a change of the filters or the search walks the sorted rows once, without sorting;
// - anything else (a whole state, another tab or sort, favourites or history changed, the History
//   tab at all) sorts the tab's rows anew.
// filterSearchSort (filters.js) is the reference order the upkeep must equal.

import { getTabFilters, state } from './state.js';
import { serverKey } from './rows.js';
import { getTabSourceRows, keyComparator, keyFilter, sortKeyOf } from './filters.js';

// How often the tab's rows were sorted anew: a tick patches them (seen by the page tests).
export const upkeep = { sorts: 0 };

// The upkeep walks and compares the rows' records (sortKeyOf, which point back at the rows), which
// all have one shape (see filters.js); the rows themselves are handed out only as drawn.
const model = {
    keys: [], // the records of the tab's rows, in the list's order
    drawn: null, // the state.filtered that drawnKeys belong to
    drawnKeys: [],
    servers: null, // state.servers that `keys` were made from
    sortContext: null, // tab, sort key and direction of `keys`
    sourceKey: null, // what else decides the tab's rows (the favourites on that tab)
    filterKey: null, // filters and known modes of state.filtered
    gameModes: null,
};

function sourceKeyOf(tab) {
    return tab === 'favorites' ? `${Array.from(state.favorites).join('\n')}\n#${state.favoriteServersVersion}` : '';
}

// Recomputes state.filtered; returns the number of the tab's rows before filters.
// change.delta (from servers.js): { before, gone, came, replaced } when state.servers was
// `before` with the rows `gone` taken out and the rows `came` put in (see mergeDelta).
export function recomputeList(change = {}) {
    const tab = state.tab;
    const filters = getTabFilters();
    const sortContext = `${tab}\n${state.sortBy}\n${state.sortAsc}`;
    const sourceKey = sourceKeyOf(tab);
    const filterKey = JSON.stringify(filters);
    const sameSort = tab !== 'history' && model.sortContext === sortContext && model.sourceKey === sourceKey;
    const sameFilters = model.filterKey === filterKey && model.gameModes === state.gameModes;
    const compareKeys = keyComparator(state.sortBy, state.sortAsc, tab !== 'history');
    const passes = keyFilter(filters);
    const delta = change.delta;

    const patched = sameSort && delta && model.servers === delta.before && canPatch(tab, delta) && patchList(delta, sameFilters, compareKeys, passes);
    if (!patched && sameSort && model.servers === state.servers) {
        setDrawn(filterKeys(model.keys, passes));
    } else if (!patched) {
        upkeep.sorts++;
        // Sorting the records keeps the rows' order among equals: the sort is stable.
        model.keys = getTabSourceRows().map(sortKeyOf).sort(compareKeys);
        setDrawn(filterKeys(model.keys, passes));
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
    return model.keys.length;
}

function setDrawn(keys) {
    model.drawnKeys = keys;
    state.filtered = model.drawn = rowsOf(keys);
}

function rowsOf(keys) {
    const rows = new Array(keys.length);
    for (let i = 0; i < keys.length; i++) rows[i] = keys[i].row;
    return rows;
}

function filterKeys(keys, passes) {
    const out = [];
    for (let i = 0; i < keys.length; i++) if (passes(keys[i])) out.push(keys[i]);
    return out;
}

// Patches model.keys and state.filtered for a delta; false when a row that keeps its place was
// not where the patch expected it (the caller then sorts and filters anew).
//
// A changed row whose sort key did not change (most of them: a tick changes players and maps, and
// the list is sorted by rank) takes the place of its row before: the sort compares nothing else,
// and the address (last in the order, and once in the list) leaves no tie with another row. Only
// the other rows that came are placed by search. The rows are marked on their sort keys for this
// tick (`went`, `swap`, `stays`, see filters.js).
let patchRound = 0;

function patchList(delta, sameFilters, compareKeys, passes) {
    const favoritesOnly = state.tab === 'favorites';
    const cameRows = favoritesOnly ? delta.came.filter((row) => state.favorites.has(serverKey(row))) : delta.came;
    const came = cameRows.map(sortKeyOf).sort(compareKeys);
    const round = ++patchRound;
    for (const row of delta.gone) {
        const key = sortKeyOf(row);
        key.went = round;
        key.swap = null;
    }
    // On Favorites only the favourites' rows are in the list.
    const kept = [];
    const replaced = delta.replaced ?? [];
    for (let i = 0; i < replaced.length; i += 2) {
        const before = replaced[i];
        const now = replaced[i + 1];
        if (favoritesOnly && !state.favorites.has(serverKey(now))) continue;
        const keyBefore = sortKeyOf(before);
        const keyNow = sortKeyOf(now);
        if (compareKeys(keyBefore, keyNow) !== 0) continue;
        keyBefore.swap = keyNow;
        keyNow.stays = round;
        kept.push(keyBefore);
    }
    const moved = kept.length === 0 ? came : came.filter((key) => key.stays !== round);
    const sorted = patchSorted(model.keys, moved, compareKeys, round, kept.length);
    if (sorted === null) return false;
    model.keys = sorted;
    if (!sameFilters) {
        setDrawn(filterKeys(model.keys, passes));
        return true;
    }
    // In the drawn rows a row keeps its place when it was drawn and still is; otherwise its row
    // before goes (if it was drawn) and its row now is placed (if it passes) like a new one.
    let keptDrawn = 0;
    for (const keyBefore of kept) {
        if (passes(keyBefore.swap) && passes(keyBefore)) {
            keptDrawn++;
        } else {
            keyBefore.swap.stays = 0;
            keyBefore.swap = null;
        }
    }
    const drawnKeys = model.drawn === state.filtered ? model.drawnKeys : state.filtered.map(sortKeyOf);
    const movedDrawn = came.filter((key) => key.stays !== round && passes(key));
    setDrawn(patchSorted(drawnKeys, movedDrawn, compareKeys, round, keptDrawn) ?? filterKeys(model.keys, passes));
    return true;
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
function placeAfter(list, key, compareKeys, lo) {
    const after = (i) => compareKeys(list[i], key) > 0;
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

// The records `list` (sorted by compareKeys) without those that went this round, one that keeps
// its place swapped for its record now, and the records of `moved` (sorted) put in their places.
// A place is searched from the place of the one before. So a tick costs comparisons in proportion
// to the rows that moved, and one walk of the list. null when fewer than `swaps` were swapped: a
// row now would be lost.
function patchSorted(list, moved, compareKeys, round, swaps) {
    const places = new Array(moved.length);
    let from = 0;
    for (let c = 0; c < moved.length; c++) places[c] = from = placeAfter(list, moved[c], compareKeys, from);
    // Written by index into an array of the most it can hold, then cut: half the time of pushing.
    const out = new Array(list.length + moved.length);
    let o = 0;
    let c = 0;
    let swapped = 0;
    for (let i = 0; i < list.length; i++) {
        while (c < moved.length && places[c] === i) out[o++] = moved[c++];
        const key = list[i];
        if (key.went !== round) {
            out[o++] = key;
        } else if (key.swap !== null) {
            out[o++] = key.swap;
            swapped++;
        }
    }
    if (swapped !== swaps) return null;
    while (c < moved.length) out[o++] = moved[c++];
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
