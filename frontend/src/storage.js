// ---- Favourites, history and saved filters ------------------------------------------------------
// Kept in the page's local storage. Stored values are read leniently: members of the wrong shape
// are dropped. Storage that cannot be read or written is never silent: the status line says
// once that changes cannot be saved and why, and a record that could not be read is never
// overwritten (its text may be good; the storage only failed to hand it over).

import { errorText } from './bridge.js';
import { HISTORY_LIMIT, STORAGE_KEYS, TABS, defaultTabFilters, getTabFilters, state } from './state.js';
import { isRecord } from './rows.js';
import { updateChromeLabels } from './status.js';

const LABELS = {
    [STORAGE_KEYS.favorites]: 'favorites',
    [STORAGE_KEYS.history]: 'history',
    [STORAGE_KEYS.tabFilters]: 'saved filters',
};

// Keys whose stored record could not be read: they are not written for the rest of the session.
const unreadable = new Set();

// Shown in the status line from now on, beside whatever the list says (see updateChromeLabels);
// the first problem is the one the user needs to know about.
function reportStorageProblem(text) {
    if (state.storageProblem) return;
    state.storageProblem = text;
    console.warn(`storage: ${text}`);
    // A lasting condition: it goes on the list's line, not into a message that the player's
    // next click would end.
    updateChromeLabels();
}

function readStored(key) {
    let text;
    try {
        text = window.localStorage.getItem(key);
    } catch (err) {
        unreadable.add(key);
        reportStorageProblem(`Stored ${LABELS[key]} could not be read, changes are not saved: ${errorText(err)}`);
        return undefined;
    }
    if (text === null) return undefined;
    try {
        return JSON.parse(text);
    } catch {
        // Not a record this page wrote. Its text is kept aside before anything replaces it.
        try {
            window.localStorage.setItem(`${key}:unreadable`, text);
        } catch (err) {
            unreadable.add(key);
            reportStorageProblem(`Stored ${LABELS[key]} could not be read, changes are not saved: ${errorText(err)}`);
            return undefined;
        }
        reportStorageProblem(`Stored ${LABELS[key]} could not be read and start empty; the old text is kept as ${key}:unreadable`);
        return undefined;
    }
}

// The text last written under each key: the filters are saved after every list update, and an
// unchanged record need not be written again.
const lastWritten = new Map();

// A refused write (quota, read-only storage) must not break the page; the user is told.
function writeStored(key, value) {
    if (unreadable.has(key)) return;
    const text = JSON.stringify(value);
    if (lastWritten.get(key) === text) return;
    try {
        window.localStorage.setItem(key, text);
        lastWritten.set(key, text);
    } catch (err) {
        reportStorageProblem(`Changes cannot be saved: ${errorText(err)}`);
    }
}

// Stored favourites: the address texts, anything else dropped.
export function decodeFavorites(value) {
    return new Set(Array.isArray(value) ? value.filter((a) => typeof a === 'string') : []);
}

// Stored history: the entries that are records, newest first as stored.
export function decodeHistory(value) {
    return Array.isArray(value) ? value.filter(isRecord) : [];
}

// Stored filter records per tab, each completed with the defaults; a tab without a readable
// record keeps its record from `current`.
export function decodeTabFilters(value, current) {
    const out = { ...current };
    if (!isRecord(value)) return out;
    for (const tab of TABS) {
        if (isRecord(value[tab])) out[tab] = { ...defaultTabFilters(), ...value[tab] };
    }
    return out;
}

export function loadStorage() {
    state.favorites = decodeFavorites(readStored(STORAGE_KEYS.favorites));
    state.history = decodeHistory(readStored(STORAGE_KEYS.history));
}

export function loadTabFilters() {
    state.tabFilters = decodeTabFilters(readStored(STORAGE_KEYS.tabFilters), state.tabFilters);
}

export function saveFavorites() {
    writeStored(STORAGE_KEYS.favorites, Array.from(state.favorites));
}

export function saveHistory() {
    writeStored(STORAGE_KEYS.history, state.history.slice(0, HISTORY_LIMIT));
}

export function saveTabFilters() {
    writeStored(STORAGE_KEYS.tabFilters, {
        internet: getTabFilters('internet'),
        favorites: getTabFilters('favorites'),
        history: getTabFilters('history'),
    });
}
