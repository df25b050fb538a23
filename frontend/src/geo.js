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

// Flag pictures asked for once already.
const preloaded = new Set();

// Only fills the web view's image cache so that redrawn rows find their flags at once.
export function preloadFlagsFromServers(rows) {
    const codes = new Set();
    for (const row of rows) {
        const location = row && row.location;
        if (location) codes.add(textOf(location).toUpperCase());
    }
    for (const code of codes) {
        const url = flagURL(code);
        if (preloaded.has(url)) continue;
        preloaded.add(url);
        const img = new Image();
        img.decoding = 'async';
        img.src = url;
    }
}

// ---- Flags that fail -----------------------------------------------------------------------------
// A flag comes from the directory's origin. When that fails (offline rows from Favorites and
// History, a code the directory has no picture for, an origin out of reach), the image switches
// once to the copy built into the page; when that fails too, it hides rather than showing the
// broken-image glyph. The copy is found by file name, lower-cased as the flag set names them.

const FLAG_PATH = /\/img\/flags\/([A-Za-z0-9-]+)\.svg$/;
const EMBEDDED_FLAG_DIR = 'vendor/flags/4x3/';

export function embeddedFlagURL(code) {
    const name = textOf(code).toLowerCase();
    return /^[a-z0-9-]+$/.test(name) ? `${EMBEDDED_FLAG_DIR}${name}.svg` : '';
}

// Images that load anywhere in the page report failures here: load errors do not bubble, so the
// document listens while they travel down.
export function wireFlagFallback(root = document) {
    root.addEventListener('error', (event) => {
        const img = event.target;
        if (img instanceof HTMLImageElement) onFlagError(img);
    }, true);
}

function onFlagError(img) {
    const src = img.getAttribute('src') || '';
    if (src === '' || src.startsWith(EMBEDDED_FLAG_DIR)) {
        if (src !== '') img.classList.add('is-broken');
        return;
    }
    const match = FLAG_PATH.exec(src);
    if (!match) return;
    const embedded = embeddedFlagURL(match[1]);
    if (embedded === '') img.classList.add('is-broken');
    else img.src = embedded;
}

// Gives a flag image a new source from the directory, forgetting an earlier failure.
export function setFlagSource(img, url) {
    img.classList.remove('is-broken');
    if (img.getAttribute('src') !== url) img.src = url;
}

// ---- Country and region names ------------------------------------------------------------------

const CONTINENT_NAMES = {
    na: 'North America',
    sa: 'South America',
    ca: 'Central America',
    af: 'Africa',
    as: 'Asia',
    eu: 'Europe',
    oc: 'Oceania',
    an: 'Antarctica',
};

const UPPER_WORDS = { Usa: 'USA', Uk: 'UK', Uae: 'UAE' };

export function formatGeoName(text) {
    const value = textOf(text).trim();
    if (value === '') return '';
    const lower = value.toLowerCase();
    if (Object.hasOwn(CONTINENT_NAMES, lower)) return CONTINENT_NAMES[lower];
    const titled = lower.replace(/(^|\s)(\S)/gu, (_, space, first) => space + first.toUpperCase());
    return titled.replace(/(?<=^|\s)(Usa|Uk|Uae)(?=\s|$)/g, (word) => UPPER_WORDS[word]);
}

export function formatRegionDisplay(text) {
    const value = textOf(text).trim();
    if (value === '') return '';
    if (!value.includes(':')) return formatGeoName(value);
    return value.split(':').map(formatGeoName).join(': ');
}

// The line under a country's name: its continent, else the first known region listing it, else
// the row's own region text when that says more than the country label.
export function countryRegionLine(row) {
    const continent = formatGeoName(row.continent);
    if (continent !== '') return continent;
    const code = textOf(row.location).toUpperCase();
    const byRegion = state.locations.countriesByRegion;
    if (code !== '' && byRegion && typeof byRegion === 'object') {
        for (const [region, countries] of Object.entries(byRegion)) {
            if (!Array.isArray(countries)) continue;
            if (countries.some((c) => c && textOf(c.code).toUpperCase() === code)) {
                const line = formatRegionDisplay(region);
                if (line !== '') return line;
            }
        }
    }
    const regionName = textOf(row.region_name).trim();
    return regionName !== '' && regionName !== countryLabel(row) ? regionName : '';
}
