// ---- Filter panel --------------------------------------------------------------------------------
// The controls always edit the active tab's filter record; every change ends in
// applyFilterAndSort, which also saves the records.

import { defaultTabFilters, dom, getTabFilters, normalizeTab, state } from './state.js';
import { textOf } from './rows.js';
import { getCountryName, preloadFlagsFromServers } from './geo.js';
import { listOf } from './filters.js';
import { setStatus } from './status.js';
import { isRecord } from './storage.js';
import { closeCountriesModal } from './dialogs.js';
import { applyFilterAndSort } from './list.js';

const FILTER_TOGGLES = [
    ['showFull', 'showFull'],
    ['hideEmpty', 'hideEmpty'],
    ['hideOffline', 'hideOffline'],
    ['hideUnpingable', 'hideUnpingable'],
];

export function syncFilterFormFromState() {
    const filters = getTabFilters();
    dom.filterLabel.textContent = 'Filters:';
    dom.search.value = textOf(filters.search);
    dom.hideEmpty.checked = !!filters.hideEmpty;
    dom.showFull.checked = !!filters.showFull;
    dom.hideUnpingable.checked = !!filters.hideUnpingable;
    dom.hideOffline.checked = filters.hideOffline !== false;
    // A stored range that is not among the options still filters; the select then shows none.
    dom.distanceRange.value = textOf(filters.distanceRange);
    updateCountryTriggerLabel();
}

function updateCountryTriggerLabel() {
    const countries = listOf(getTabFilters().countries);
    let label = 'Select country';
    if (countries.length === 1) label = textOf(getCountryName(countries[0]));
    else if (countries.length > 1) label = `${countries.length} countries`;
    dom.countryTriggerLabel.textContent = label;
}

function resetFilters() {
    state.tabFilters[normalizeTab(state.tab)] = defaultTabFilters();
    syncFilterFormFromState();
    closeCountriesModal();
    applyFilterAndSort();
}

// Takes new filter choices; true when the directory's origin changed (flags and pictures come
// from there).
export function applyFilterOptions(options) {
    if (!isRecord(options)) return false;
    const apiBase = state.apiBase;
    if (typeof options.api_base === 'string' && options.api_base !== '') state.apiBase = options.api_base;
    const modes = options.game_modes;
    if (Array.isArray(modes) && modes.length > 0) {
        state.gameModes = modes.filter(isRecord);
        state.gameModesSignature = gameModesSignature(state.gameModes);
    }
    const locations = options.locations;
    if (isRecord(locations) && Array.isArray(locations.countries) && locations.countries.length > 0) {
        state.locations = {
            ...locations,
            countriesByRegion: isRecord(locations.countriesByRegion) ? locations.countriesByRegion : {},
        };
        preloadFlagsFromServers(locations.countries.filter(isRecord).map((c) => ({ location: c.code })));
        updateCountryTriggerLabel();
    }
    if (typeof options.error === 'string' && options.error !== '') {
        setStatus(`Filter options: ${options.error}`, true);
    }
    return state.apiBase !== apiBase;
}

export function gameModesSignature(modes) {
    return listOf(modes)
        .map((m) => `${textOf(m.id)}\t${textOf(m.name)}`)
        .join('\n');
}

export function wireFilterControls() {
    for (const [domKey, member] of FILTER_TOGGLES) {
        dom[domKey].addEventListener('change', () => {
            getTabFilters()[member] = dom[domKey].checked;
            applyFilterAndSort();
        });
    }
    dom.distanceRange.addEventListener('change', () => {
        getTabFilters().distanceRange = dom.distanceRange.value;
        applyFilterAndSort();
    });
    dom.search.addEventListener('input', () => {
        getTabFilters().search = dom.search.value;
        applyFilterAndSort();
    });
    dom.filterReset.addEventListener('click', resetFilters);
}
