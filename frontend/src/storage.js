// ---- Favourites, history and saved filters ------------------------------------------------------
// Kept in the page's local storage. Stored values are read leniently: anything unreadable or
// of the wrong shape falls back to empty lists or default filters, without a message.

function readStored(key) {
    try {
        const text = window.localStorage.getItem(key);
        return text === null ? undefined : JSON.parse(text);
    } catch {
        return undefined;
    }
}

// The text last written under each key: the filters are saved after every list update, and an
// unchanged record need not be written again.
const lastWritten = new Map();

// A refused write (quota, storage disabled) must not break the page.
function writeStored(key, value) {
    const text = JSON.stringify(value);
    if (lastWritten.get(key) === text) return;
    try {
        window.localStorage.setItem(key, text);
        lastWritten.set(key, text);
    } catch (err) {
        console.warn(`storage: cannot write ${key}:`, errorText(err));
    }
}

function isRecord(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function loadStorage() {
    const favorites = readStored(STORAGE_KEYS.favorites);
    state.favorites = new Set(Array.isArray(favorites) ? favorites.filter((a) => typeof a === 'string') : []);
    const history = readStored(STORAGE_KEYS.history);
    state.history = Array.isArray(history) ? history.filter(isRecord) : [];
}

function loadTabFilters() {
    const stored = readStored(STORAGE_KEYS.tabFilters);
    if (!isRecord(stored)) return;
    for (const tab of TABS) {
        if (isRecord(stored[tab])) state.tabFilters[tab] = { ...defaultTabFilters(), ...stored[tab] };
    }
}

function saveFavorites() {
    writeStored(STORAGE_KEYS.favorites, Array.from(state.favorites));
}

function saveHistory() {
    writeStored(STORAGE_KEYS.history, state.history.slice(0, HISTORY_LIMIT));
}

function saveTabFilters() {
    writeStored(STORAGE_KEYS.tabFilters, {
        internet: getTabFilters('internet'),
        favorites: getTabFilters('favorites'),
        history: getTabFilters('history'),
    });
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

function recordHistory(row) {
    const entry = historyEntryFromRow(row, new Date());
    const address = serverKey(row);
    state.history = [entry, ...state.history.filter((e) => serverKey(e) !== address)].slice(0, HISTORY_LIMIT);
    saveHistory();
}

function toggleFavoriteSelected() {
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
    updateFavoriteButton();
    applyFilterAndSort();
}

function updateFavoriteButton() {
    const row = selectedRow();
    const favorite = !!row && state.favorites.has(serverKey(row));
    const btn = dom.favoriteBtn;
    btn.disabled = !row;
    btn.classList.toggle('is-active', favorite);
    const icon = btn.firstElementChild;
    const iconClass = favorite ? 'fa-solid fa-star' : 'fa-regular fa-star';
    if (icon.className !== iconClass) icon.className = iconClass;
}

function removeListEntry(row) {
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
    applyFilterAndSort();
}

function clearCurrentTabList() {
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
    applyFilterAndSort();
}

function updateTabActions() {
    const btn = dom.clearBtn;
    if (state.tab === 'history') {
        btn.textContent = 'Clear history';
        btn.disabled = state.history.length === 0;
        btn.classList.remove('hidden');
    } else if (state.tab === 'favorites') {
        btn.textContent = 'Clear favorites';
        btn.disabled = state.favorites.size === 0;
        btn.classList.remove('hidden');
    } else {
        btn.classList.add('hidden');
    }
}
