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

// ---- Distance choice --------------------------------------------------------------------------
// The engine's own menu for a select is white with a blue highlight over the dark page, and near
// the screen's bottom its last entry was cut off. The select stays (its value, its label, its
// arrow keys); its menu is the page's own, drawn inside the window, above the control when there
// is no room below.

let distanceMenu = null;

function distanceMenuItems() {
    return Array.from(distanceMenu.querySelectorAll('.distance-menu__item'));
}

function closeDistanceMenu({ focus = true } = {}) {
    if (!distanceMenu || distanceMenu.hidden) return;
    distanceMenu.hidden = true;
    dom.distanceRange.setAttribute('aria-expanded', 'false');
    if (focus) dom.distanceRange.focus({ preventScroll: true });
}

function pickDistance(value) {
    closeDistanceMenu();
    if (dom.distanceRange.value === value) return;
    dom.distanceRange.value = value;
    dom.distanceRange.dispatchEvent(new Event('change', { bubbles: true }));
}

// Below the control, or above it when the window has no room below; never past the window's
// edges.
export function placeMenu(anchor, menuSize, view, gap = 4) {
    const below = view.height - anchor.bottom - gap;
    const above = anchor.top - gap;
    const top = menuSize.height <= below || below >= above ? anchor.bottom + gap : anchor.top - gap - menuSize.height;
    const left = Math.min(Math.max(0, anchor.left), Math.max(0, view.width - menuSize.width));
    return { top: Math.max(0, top), left };
}

function openDistanceMenu() {
    if (!distanceMenu) {
        distanceMenu = document.createElement('div');
        distanceMenu.id = 'distance-menu';
        distanceMenu.className = 'distance-menu';
        distanceMenu.setAttribute('role', 'listbox');
        distanceMenu.setAttribute('aria-label', 'Distance');
        distanceMenu.addEventListener('click', (event) => {
            const item = event.target instanceof Element ? event.target.closest('.distance-menu__item') : null;
            if (item) pickDistance(item.dataset.value);
        });
        distanceMenu.addEventListener('keydown', onDistanceMenuKey);
        document.body.appendChild(distanceMenu);
    }
    const items = Array.from(dom.distanceRange.options).map((option) => {
        const item = document.createElement('button');
        item.type = 'button';
        item.className = 'distance-menu__item';
        item.setAttribute('role', 'option');
        item.dataset.value = option.value;
        item.textContent = option.textContent;
        const chosen = option.value === dom.distanceRange.value;
        item.setAttribute('aria-selected', chosen ? 'true' : 'false');
        item.classList.toggle('is-chosen', chosen);
        return item;
    });
    distanceMenu.replaceChildren(...items);
    distanceMenu.hidden = false;
    const anchor = dom.distanceRange.getBoundingClientRect();
    distanceMenu.style.minWidth = `${Math.round(anchor.width)}px`;
    const size = distanceMenu.getBoundingClientRect();
    const at = placeMenu(anchor, size, { width: window.innerWidth, height: window.innerHeight });
    distanceMenu.style.top = `${Math.round(at.top)}px`;
    distanceMenu.style.left = `${Math.round(at.left)}px`;
    dom.distanceRange.setAttribute('aria-expanded', 'true');
    (items.find((i) => i.classList.contains('is-chosen')) || items[0]).focus({ preventScroll: true });
}

// Inside the menu the keys are its own: the list's keys (arrows, Enter twice) must not run.
function onDistanceMenuKey(event) {
    event.stopPropagation();
    const items = distanceMenuItems();
    const at = items.indexOf(document.activeElement);
    switch (event.key) {
        case 'Escape':
        case 'Tab':
            event.preventDefault();
            closeDistanceMenu();
            return;
        case 'ArrowDown':
        case 'ArrowUp': {
            event.preventDefault();
            const step = event.key === 'ArrowDown' ? 1 : -1;
            items[Math.min(Math.max(at + step, 0), items.length - 1)].focus({ preventScroll: true });
            return;
        }
        case 'Home':
        case 'End':
            event.preventDefault();
            items[event.key === 'Home' ? 0 : items.length - 1].focus({ preventScroll: true });
            return;
        default:
    }
}

function wireDistanceChoice() {
    const select = dom.distanceRange;
    select.setAttribute('aria-haspopup', 'listbox');
    select.setAttribute('aria-expanded', 'false');
    select.addEventListener('mousedown', (event) => {
        if (event.button !== 0) return;
        event.preventDefault();
        if (distanceMenu && !distanceMenu.hidden) closeDistanceMenu();
        else openDistanceMenu();
    });
    select.addEventListener('keydown', (event) => {
        const opens = event.key === ' ' || event.key === 'Enter' || event.key === 'F4' || (event.altKey && (event.key === 'ArrowDown' || event.key === 'ArrowUp'));
        if (!opens) return;
        event.preventDefault();
        event.stopPropagation();
        openDistanceMenu();
    });
    document.addEventListener('pointerdown', (event) => {
        if (!distanceMenu || distanceMenu.hidden) return;
        const target = event.target instanceof Node ? event.target : null;
        if (target && (distanceMenu.contains(target) || select.contains(target))) return;
        closeDistanceMenu({ focus: false });
    }, true);
    window.addEventListener('resize', () => closeDistanceMenu({ focus: false }));
    window.addEventListener('blur', () => closeDistanceMenu({ focus: false }));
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
    wireDistanceChoice();
}
