// ---- Country names and flags ---------------------------------------------------------------

import { state } from './state.js';
import { textOf } from './rows.js';

function apiBaseWithoutSlash() {
    return textOf(state.apiBase).replace(/\/$/, '');
}

export function flagURL(code) {
    return `${apiBaseWithoutSlash()}/img/flags/${textOf(code).toUpperCase()}.svg`;
}

// Names by upper-cased code, rebuilt when the known countries are replaced.
let countryNames = { source: null, byCode: new Map() };

function knownCountryNames() {
    const countries = state.locations.countries;
    if (countryNames.source !== countries) {
        const byCode = new Map();
        for (const c of Array.isArray(countries) ? countries : []) {
            if (!c || typeof c !== 'object') continue;
            const upper = textOf(c.code).toUpperCase();
            if (!byCode.has(upper)) byCode.set(upper, textOf(c.name));
        }
        countryNames = { source: countries, byCode };
    }
    return countryNames.byCode;
}

export function getCountryName(code) {
    const name = knownCountryNames().get(textOf(code).toUpperCase());
    return name ? name : code;
}

export function countryLabel(row) {
    const location = textOf(row.location);
    if (location === '') return 'Unknown';
    const code = location.toUpperCase();
    const name = getCountryName(code);
    return name && textOf(name).toUpperCase() !== code ? name : code;
}

// Only fills the web view's image cache so that redrawn rows find their flags at once.
export function preloadFlagsFromServers(rows) {
    const codes = new Set();
    for (const row of rows) {
        const location = row && row.location;
        if (location) codes.add(textOf(location).toUpperCase());
    }
    for (const code of codes) {
        const url = flagURL(code);
        if (state.flagPreload.has(url)) continue;
        state.flagPreload.add(url);
        const img = new Image();
        img.decoding = 'async';
        img.src = url;
    }
}
