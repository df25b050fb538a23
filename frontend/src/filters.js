// ---- Tab sources, filters, search and sort ---------------------------------------------------
// Pure functions of their arguments, except that they read the known game modes for the
// mode filter.

import { state } from './state.js';
import { UNREACHABLE_PING, humanPlayers, isServerOnline, isUnpingable, numberOr0, pingValue, rankValue, serverKey, textOf } from './rows.js';

export function getTabSourceRows() {
    return tabSourceRows(state.tab, state.servers, state.favorites, state.history, state.favoriteServers);
}

// byAddress: rows of favourites the list lacks, as their servers answered by address.
export function tabSourceRows(tab, servers, favorites, history, byAddress = new Map()) {
    if (tab === 'favorites') {
        const live = servers.filter((row) => favorites.has(serverKey(row)));
        if (live.length === 0 && favorites.size > 0 && servers.length === 0) {
            return Array.from(favorites, (address) => byAddress.get(address) || favoritePlaceholderRow(address));
        }
        if (byAddress.size > 0) {
            const listed = new Set(live.map(serverKey));
            for (const address of favorites) {
                if (!listed.has(address) && byAddress.has(address)) live.push(byAddress.get(address));
            }
        }
        return live;
    }
    if (tab === 'history') {
        const byAddress = new Map();
        for (const row of servers) {
            const key = serverKey(row);
            if (!byAddress.has(key)) byAddress.set(key, row);
        }
        return history.map((entry) => {
            const live = byAddress.get(serverKey(entry));
            if (live) return { ...live };
            return { ...entry, online: entry.status === 1 || entry.online === true };
        });
    }
    return servers;
}

// Stands in for a favourite while no list is loaded yet.
function favoritePlaceholderRow(address) {
    return {
        address,
        name: address,
        status: 1,
        online: true,
        map: '',
        mod: '',
        online_players: 0,
        max_players: 0,
        bots: 0,
    };
}

export function listOf(value) {
    return Array.isArray(value) ? value : [];
}

// A filter record made ready for many rows: the chosen modes as the names rows carry, the
// countries upper-cased, the distance as a number.
function preparedFilters(filters) {
    const modes = listOf(filters.gameModes);
    const countries = listOf(filters.countries);
    return {
        hideOffline: !!filters.hideOffline,
        hideUnpingable: !!filters.hideUnpingable,
        hideEmpty: !!filters.hideEmpty,
        showFull: !!filters.showFull,
        modeNames: modes.length === 0 ? null : new Set(modes.map((id) => state.gameModes.find((m) => m && m.id === id)).filter(Boolean).map((m) => m.name)),
        countries: countries.length === 0 ? null : new Set(countries.map((c) => textOf(c).toUpperCase())),
        distanceMax: parseDistanceMax(filters.distanceRange),
        latencyMax: latencyLimitOf(filters),
    };
}

function passesWebsiteFilters(row, f, key) {
    // A favourite asked by its address is shown offline rather than hidden: the player added
    // that very server and looks for its state.
    if (f.hideOffline && row.online !== true && row.by_address !== true) return false;
    if (f.hideUnpingable && isUnpingable(row)) return false;
    const humans = humanPlayers(row);
    if (f.hideEmpty && humans <= 0) return false;
    if (f.showFull) {
        const max = numberOr0(row.max_players);
        if (!(humans > 0 && max > 0 && humans === max)) return false;
    }
    if (f.modeNames !== null && !f.modeNames.has(row.mod)) return false;
    if (f.countries !== null && !f.countries.has(textOf(row.location).toUpperCase())) return false;
    if (f.latencyMax !== null && !(key.ping <= f.latencyMax)) return false;
    return f.distanceMax === null || serverWithin(row, f.distanceMax);
}

// The choices of the latency limit, in ms (0: any).
export const LATENCY_LIMITS = [0, 30, 50, 80, 120, 200];

// The latency limit of a filter record, or null for none. A stored value that is not a positive
// number (an older or hand-edited record) means none, so a bad record never hides the list.
export function latencyLimitOf(filters) {
    const n = Number(filters.latencyMax);
    return Number.isFinite(n) && n > 0 ? n : null;
}

// Whether a row has no latency measured yet that a limit could judge: online, not yet probed
// or probed without an answer so far. Offline and unpingable rows are not waiting for anything.
export function awaitsLatency(row) {
    return isServerOnline(row) && !isUnpingable(row) && pingValue(row) === UNREACHABLE_PING;
}

export function parseDistanceMax(range) {
    const text = textOf(range);
    const dash = text.indexOf('-');
    if (text === '' || dash < 0) return null;
    const rest = text.slice(dash + 1).trim();
    if (rest === '') return null;
    const n = Number(rest);
    return Number.isFinite(n) ? n : null;
}

function serverWithin(row, limit) {
    const km = row.distance_km;
    if (typeof km !== 'number' || !Number.isFinite(km)) return false;
    return km <= limit;
}

const SEARCH_FIELDS = ['name', 'map', 'address', 'mod', 'location', 'region_name', 'country_label'];

function searchQuery(filters) {
    return textOf(filters.search).trim().toLowerCase();
}

// Rows are never changed in place (a changed server arrives as a new row), so what is derived
// from a row once holds for as long as the row lives: its sort keys and its lower-cased search
// text are kept on the row, and a tick or a keystroke derives nothing for the rows it did not
// bring. Kept under a symbol that is not enumerable, so that neither JSON nor a copy of the row
// ({ ...row }, which then differs) carries it along.
//
// The record points back at its row, so that the list upkeep (listmodel.js) can keep arrays of
// records beside its arrays of rows: rows come in many shapes (the fields a server has), and
// finding the record on each of 50,000 of them costs about ten times reading a field of a record,
// which all have one shape. `went`, `swap` and `stays` are that upkeep's marks for one tick.
const DERIVED = Symbol('derived');

function derived(row) {
    let d = row[DERIVED];
    if (d === undefined) {
        d = { row, rank: rankValue(row), players: humanPlayers(row), ping: pingValue(row), name: textOf(row.name), address: serverKey(row), haystack: null, went: 0, swap: null, stays: 0 };
        if (Object.isExtensible(row)) Object.defineProperty(row, DERIVED, { value: d });
    }
    return d;
}

// The fields are joined with spaces, so a query may run across two neighbouring fields.
function searchText(row, d) {
    if (d.haystack === null) d.haystack = SEARCH_FIELDS.map((f) => textOf(row[f])).join(' ').toLowerCase();
    return d.haystack;
}

// Whether a row passes the filters and the search of a filter record.
export function rowFilter(filters) {
    const passes = keyFilter(filters);
    return (row) => passes(derived(row));
}

// The same for a row's record (sortKeyOf).
export function keyFilter(filters) {
    const prepared = preparedFilters(filters);
    const query = searchQuery(filters);
    return (key) => passesWebsiteFilters(key.row, prepared, key) && (query === '' || searchText(key.row, key).includes(query));
}

const nameCollator = new Intl.Collator();

function compareRank(ra, rb, ascending) {
    if (ra === null && rb === null) return 0;
    if (ra === null) return 1;
    if (rb === null) return -1;
    return ascending ? ra - rb : rb - ra;
}

function compareAddresses(a, b) {
    if (a === b) return 0;
    return a < b ? -1 : 1;
}

// The order of the list: the chosen key, then rank, then name; on the server-list tabs the
// address last, so that the order never depends on the order the back end lists servers in
// (a delta and the whole state draw the same list). History leaves the last word to its own
// order (newest first), which the stable sort keeps. Over the rows' keys (sortKeyOf), for
// callers that compare one row with many.
export function keyComparator(sortBy, ascending, byAddress = true) {
    // The same name is the common tie (a row against its own row before a tick): no collation.
    const last = (ka, kb) => (ka.name === kb.name ? 0 : nameCollator.compare(ka.name, kb.name)) || (byAddress ? compareAddresses(ka.address, kb.address) : 0);
    if (sortBy === 'rank') return (ka, kb) => compareRank(ka.rank, kb.rank, ascending) || last(ka, kb);
    const sign = ascending ? 1 : -1;
    if (sortBy === 'players') return (ka, kb) => sign * (ka.players - kb.players || compareRank(ka.rank, kb.rank, true) || last(ka, kb));
    return (ka, kb) => sign * (ka.ping - kb.ping || compareRank(ka.rank, kb.rank, true) || last(ka, kb));
}

export function sortKeyOf(row) {
    return derived(row);
}

export function rowComparator(sortBy, ascending, byAddress = true) {
    const compare = keyComparator(sortBy, ascending, byAddress);
    return (a, b) => compare(derived(a), derived(b));
}

// Source rows to the rows as drawn: the reference order, which the list's incremental upkeep
// (listmodel.js) must equal. Array sort is stable, so rows the comparison finds equal keep the
// source order (History: newest first; a list with one address twice: as listed).
export function filterSearchSort(rows, filters, sortBy, ascending, byAddress = true) {
    const out = rows.filter(rowFilter(filters));
    out.sort(rowComparator(sortBy, ascending, byAddress));
    return out;
}

// The server quick join takes from the rows as drawn (the tab, its filters and search): one
// that is online with a free slot and at least one human player; of those the lowest latency
// (unmeasured last), then the most players, then the first in the list. Null when none qualifies.
export function quickJoinChoice(rows) {
    let best = null;
    let bestPing = 0;
    let bestHumans = 0;
    for (const row of rows) {
        if (!isServerOnline(row)) continue;
        const humans = humanPlayers(row);
        const max = numberOr0(row.max_players);
        if (humans < 1 || humans >= max) continue;
        const ping = derived(row).ping;
        if (best === null || ping < bestPing || (ping === bestPing && humans > bestHumans)) {
            best = row;
            bestPing = ping;
            bestHumans = humans;
        }
    }
    return best;
}
