// ---- Tab sources, filters, search and sort ---------------------------------------------------
// Pure functions of their arguments, except that they read the known game modes for the
// mode filter.

import { state } from './state.js';
import { humanPlayers, isUnpingable, numberOr0, pingValue, rankValue, serverKey, textOf } from './rows.js';

export function getTabSourceRows() {
    return tabSourceRows(state.tab, state.servers, state.favorites, state.history);
}

export function tabSourceRows(tab, servers, favorites, history) {
    if (tab === 'favorites') {
        const live = servers.filter((row) => favorites.has(serverKey(row)));
        if (live.length === 0 && favorites.size > 0 && servers.length === 0) {
            return Array.from(favorites, favoritePlaceholderRow);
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

function passesWebsiteFilters(row, filters) {
    if (filters.hideOffline && row.online !== true) return false;
    if (filters.hideUnpingable && isUnpingable(row)) return false;
    const humans = humanPlayers(row);
    if (filters.hideEmpty && humans <= 0) return false;
    if (filters.showFull) {
        const max = numberOr0(row.max_players);
        if (!(humans > 0 && max > 0 && humans === max)) return false;
    }
    if (!serverMatchesGameMode(row, filters)) return false;
    if (!serverMatchesCountry(row, filters)) return false;
    return serverMatchesDistance(row, filters);
}

function serverMatchesGameMode(row, filters) {
    const selected = listOf(filters.gameModes);
    if (selected.length === 0) return true;
    const mod = row.mod;
    for (const id of selected) {
        const mode = state.gameModes.find((m) => m && m.id === id);
        if (mode && mode.name === mod) return true;
    }
    return false;
}

function serverMatchesCountry(row, filters) {
    const selected = listOf(filters.countries);
    if (selected.length === 0) return true;
    const code = textOf(row.location).toUpperCase();
    return selected.some((c) => textOf(c).toUpperCase() === code);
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

function serverMatchesDistance(row, filters) {
    const limit = parseDistanceMax(filters.distanceRange);
    if (limit === null) return true;
    const km = row.distance_km;
    if (typeof km !== 'number' || !Number.isFinite(km)) return false;
    return km <= limit;
}

const SEARCH_FIELDS = ['name', 'map', 'address', 'mod', 'location', 'region_name', 'country_label'];

function searchQuery(filters) {
    return textOf(filters.search).trim().toLowerCase();
}

// The fields are joined with spaces, so a query may run across two neighbouring fields.
function serverMatchesSearch(row, query) {
    if (query === '') return true;
    const haystack = SEARCH_FIELDS.map((f) => textOf(row[f])).join(' ').toLowerCase();
    return haystack.includes(query);
}

const nameCollator = new Intl.Collator();

function compareNames(a, b) {
    return nameCollator.compare(textOf(a.name), textOf(b.name));
}

function compareRank(a, b, ascending) {
    const ra = rankValue(a);
    const rb = rankValue(b);
    if (ra === null && rb === null) return 0;
    if (ra === null) return 1;
    if (rb === null) return -1;
    return ascending ? ra - rb : rb - ra;
}

function compareRows(a, b, sortBy, ascending) {
    if (sortBy === 'rank') {
        return compareRank(a, b, ascending) || compareNames(a, b);
    }
    const value = sortBy === 'players' ? humanPlayers : pingValue;
    const order = value(a) - value(b) || compareRank(a, b, true) || compareNames(a, b);
    return ascending ? order : -order;
}

// Source rows to the rows as drawn. Array sort is stable, so rows the comparison finds equal
// keep the source order (for History: newest first).
export function filterSearchSort(rows, filters, sortBy, ascending) {
    const query = searchQuery(filters);
    const out = rows.filter((row) => passesWebsiteFilters(row, filters) && serverMatchesSearch(row, query));
    out.sort((a, b) => compareRows(a, b, sortBy, ascending));
    return out;
}
