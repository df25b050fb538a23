// ---- Filter panel --------------------------------------------------------------------------------
// The controls always edit the active tab's filter record, through the actions (actions.js),
// whose announcement redraws the list and saves the records.

import { getTabFilters, state } from './state.js';
import { dom } from './dom.js';
import { isRecord, textOf } from './rows.js';
import { flagURL, formatRegionDisplay, getCountryName } from './geo.js';
import { latencyLimitOf, listOf } from './filters.js';
import { clearCountries, resetFilters, setFilter, toggleCountry, toggleGameMode } from './actions.js';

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
    dom.latencyMax.value = String(latencyLimitOf(filters) ?? 0);
    updateCountryTriggerLabel();
    updateGameModeChips();
}

// ---- Summaries of the country choice --------------------------------------------------------

export function countrySummary(codes, none, many) {
    const list = listOf(codes);
    if (list.length === 0) return none;
    if (list.length === 1) return textOf(getCountryName(list[0]));
    return `${list.length} ${many}`;
}

function updateCountryTriggerLabel() {
    dom.countryTriggerLabel.textContent = countrySummary(getTabFilters().countries, 'Select country', 'countries');
}

function updateCountriesModalStatus() {
    document.getElementById('countries-modal-status').textContent = countrySummary(getTabFilters().countries, '', 'selected');
}

export function closeCountriesModal() {
    dom.countriesModal.classList.add('hidden');
}

function onResetFilters() {
    resetFilters();
    updateCountriesModalStatus();
    closeCountriesModal();
}

// ---- Game-mode chips -------------------------------------------------------------------------

function chipStrip() {
    return dom.gameModes.querySelector('.gm-grid');
}

// Mode names come from the directory: they only ever become text.
export function renderGameModes() {
    const old = chipStrip();
    const scrollLeft = old ? old.scrollLeft : 0;
    const label = document.createElement('span');
    label.className = 'filter-panel__modes-label';
    label.textContent = 'Game modes';
    const strip = document.createElement('div');
    strip.className = 'gm-grid';
    if (state.gameModes.length === 0) {
        const empty = document.createElement('span');
        empty.className = 'gm-empty';
        empty.textContent = 'Loading game modes…';
        strip.appendChild(empty);
    } else {
        const active = new Set(listOf(getTabFilters().gameModes));
        for (const mode of state.gameModes) {
            const chip = document.createElement('button');
            chip.type = 'button';
            chip.className = 'gm-chip';
            chip.textContent = textOf(mode.name);
            chip.dataset.mode = textOf(mode.id);
            chip.classList.toggle('is-active', active.has(chip.dataset.mode));
            strip.appendChild(chip);
        }
    }
    dom.gameModes.replaceChildren(label, strip);
    strip.scrollLeft = scrollLeft;
}

export function updateGameModeChips() {
    const strip = chipStrip();
    if (!strip) {
        renderGameModes();
        return;
    }
    const active = new Set(listOf(getTabFilters().gameModes));
    for (const chip of strip.querySelectorAll('.gm-chip')) chip.classList.toggle('is-active', active.has(chip.dataset.mode));
}

function onGameModeChip(chip) {
    chip.classList.toggle('is-active', toggleGameMode(chip.dataset.mode));
}

// Wheel lines are turned into pixels the way the engines scroll a line.
const WHEEL_LINE_PX = 16;

function wireGameModes() {
    dom.gameModes.addEventListener('click', (event) => {
        const chip = event.target instanceof Element ? event.target.closest('.gm-chip') : null;
        if (chip && dom.gameModes.contains(chip)) onGameModeChip(chip);
    });
    // A mouse wheel only turns vertically: over the strip it scrolls the strip sideways. A
    // mostly sideways movement (a touchpad) is left to the strip itself.
    dom.gameModes.addEventListener('wheel', (event) => {
        const strip = event.target instanceof Element ? event.target.closest('.gm-grid') : null;
        if (!strip || Math.abs(event.deltaY) <= Math.abs(event.deltaX)) return;
        event.preventDefault();
        const scale = event.deltaMode === 1 ? WHEEL_LINE_PX : event.deltaMode === 2 ? strip.clientWidth : 1;
        strip.scrollLeft += event.deltaY * scale;
    }, { passive: false });
}

// ---- Countries picker ----------------------------------------------------------------------------

const picker = {};

function pickerDom() {
    if (!picker.scroll) {
        picker.scroll = document.getElementById('countries-scroll');
        picker.search = document.getElementById('countries-search');
        picker.clear = document.getElementById('countries-modal-clear');
    }
    return picker;
}

function selectedCodes() {
    return new Set(listOf(getTabFilters().countries).map((c) => textOf(c).toUpperCase()));
}

// Which countries the query lists, region by region (regions in code-unit order, countries in
// the order given). A query matches a country's name or code, or the key of its region.
export function countriesMatching(countriesByRegion, query) {
    const q = textOf(query).trim().toLowerCase();
    const byRegion = countriesByRegion && typeof countriesByRegion === 'object' ? countriesByRegion : {};
    const regions = [];
    for (const region of Object.keys(byRegion).sort()) {
        const regionHit = q !== '' && region.toLowerCase().includes(q);
        const countries = listOf(byRegion[region]).filter((c) => isRecord(c) && (q === '' || regionHit ||
            textOf(c.name).toLowerCase().includes(q) || textOf(c.code).toLowerCase().includes(q)));
        if (countries.length > 0) regions.push({ region, countries });
    }
    return regions;
}

export function renderCountriesModal() {
    const { scroll, search } = pickerDom();
    const regions = countriesMatching(state.locations.countriesByRegion, search.value);
    const selected = selectedCodes();
    const blocks = [];
    for (const { region, countries } of regions) {
        const block = document.createElement('div');
        block.className = 'countries-region';
        const title = document.createElement('div');
        title.className = 'countries-region__title';
        title.textContent = formatRegionDisplay(region);
        const grid = document.createElement('div');
        grid.className = 'countries-grid';
        for (const country of countries) grid.appendChild(countryButton(country, selected));
        block.append(title, grid);
        blocks.push(block);
    }
    if (blocks.length === 0) {
        const empty = document.createElement('p');
        empty.className = 'countries-empty';
        empty.textContent = 'No countries found.';
        blocks.push(empty);
    }
    scroll.replaceChildren(...blocks);
}

function countryButton(country, selected) {
    const code = textOf(country.code).toUpperCase();
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'countries-row';
    button.dataset.code = code;
    button.classList.toggle('is-active', selected.has(code));
    const flag = document.createElement('img');
    flag.className = 'countries-row__flag';
    flag.width = 20;
    flag.height = 14;
    flag.alt = '';
    flag.loading = 'lazy';
    flag.decoding = 'async';
    flag.src = flagURL(code);
    const name = document.createElement('span');
    name.className = 'countries-row__name';
    name.textContent = textOf(country.name) || textOf(country.code);
    const count = document.createElement('span');
    count.className = 'countries-row__count';
    count.textContent = String(typeof country.count === 'number' && Number.isFinite(country.count) ? country.count : 0);
    button.append(flag, name, count);
    return button;
}

// Marks the drawn buttons from the selection. A click changes only the marks, so the flags in
// the picker are not made again under the pointer.
function markCountryButtons() {
    const selected = selectedCodes();
    for (const button of pickerDom().scroll.querySelectorAll('.countries-row')) {
        button.classList.toggle('is-active', selected.has(button.dataset.code));
    }
}

function afterCountryChange() {
    updateCountryTriggerLabel();
    updateCountriesModalStatus();
    markCountryButtons();
}

function onCountryButton(code) {
    toggleCountry(code);
    afterCountryChange();
}

function onClearCountries() {
    clearCountries();
    afterCountryChange();
}

export function openCountriesModal() {
    const { search } = pickerDom();
    dom.countriesModal.classList.remove('hidden');
    search.value = '';
    renderCountriesModal();
    updateCountriesModalStatus();
    search.focus();
}

function wireCountriesPicker() {
    const { scroll, search, clear } = pickerDom();
    dom.countryTrigger.addEventListener('click', (event) => {
        event.preventDefault();
        event.stopPropagation();
        openCountriesModal();
    });
    scroll.addEventListener('click', (event) => {
        const button = event.target instanceof Element ? event.target.closest('.countries-row') : null;
        if (button && scroll.contains(button)) onCountryButton(button.dataset.code);
    });
    search.addEventListener('input', renderCountriesModal);
    clear.addEventListener('click', onClearCountries);
}

// Draws what new filter choices changed (servers.js takes them into state): the chips when the
// list of modes changed, the country summary and an open picker when the countries did.
export function drawFilterOptions({ modes, locations }) {
    if (modes) renderGameModes();
    if (!locations) return;
    updateCountryTriggerLabel();
    if (!dom.countriesModal.classList.contains('hidden')) {
        updateCountriesModalStatus();
        renderCountriesModal();
    }
}

export function gameModesSignature(modes) {
    return listOf(modes)
        .map((m) => `${textOf(m.id)}\t${textOf(m.name)}`)
        .join('\n');
}

export function wireFilterControls() {
    for (const [domKey, member] of FILTER_TOGGLES) {
        dom[domKey].addEventListener('change', () => setFilter(member, dom[domKey].checked));
    }
    dom.distanceRange.addEventListener('change', () => setFilter('distanceRange', dom.distanceRange.value));
    dom.latencyMax.addEventListener('change', () => setFilter('latencyMax', Number(dom.latencyMax.value) || 0));
    dom.search.addEventListener('input', () => setFilter('search', dom.search.value));
    dom.filterReset.addEventListener('click', onResetFilters);
    wireGameModes();
    wireCountriesPicker();
}
