// ---- Drawing and patching the list ---------------------------------------------------------
// Every row of `filtered` is a drawn element. A list whose addresses and order did not change
// is patched in place; anything else is drawn anew.

// What the list body shows: the tab and the row keys of the last drawing or patch.
const drawn = { tab: null, keys: [] };

const SVG_NS = 'http://www.w3.org/2000/svg';
const STAR_PATH = 'M6.5 0.6l1.8 3.9 4.2 0.5-3.1 2.9 0.8 4.2-3.7-2.1-3.7 2.1 0.8-4.2-3.1-2.9 4.2-0.5z';

let rowTemplate = null;
let starTemplate = null;

function el(tag, className) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    return node;
}

function buildRowTemplate() {
    const row = el('div', 'server-row');
    row.setAttribute('role', 'option');

    const server = el('div', 'cell cell-server');
    const main = el('div', 'cell-server__main');
    const track = el('div', 'cell-server__name-track');
    const marquee = el('div', 'cell-server__name-marquee');
    const name = el('span', 'cell-server__name-text');
    const clone = el('span', 'cell-server__name-text cell-server__name-text--clone');
    clone.setAttribute('aria-hidden', 'true');
    marquee.append(name, clone);
    track.append(marquee);
    const sub = el('div', 'cell-server__sub');
    sub.append(el('span', 'cell-server__meta'), el('span', 'cell-server__ip'));
    main.append(track, sub);
    server.append(main);

    row.append(
        server,
        el('div', 'cell cell-spacer'),
        el('div', 'cell cell-players'),
        el('div', 'cell cell-country'),
        el('div', 'cell cell-latency'),
    );
    return row;
}

function buildStarTemplate() {
    const star = el('span', 'cell-server__fav');
    star.setAttribute('aria-hidden', 'true');
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('viewBox', '0 0 13 13');
    svg.setAttribute('focusable', 'false');
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', STAR_PATH);
    svg.append(path);
    star.append(svg);
    return star;
}

// The parts of a drawn row that a patch touches, kept on the element to avoid lookups.
function rowParts(rowEl) {
    let parts = rowEl._kvParts;
    if (!parts) {
        const server = rowEl.firstChild;
        const main = server.lastChild;
        const track = main.firstChild;
        const sub = main.lastChild;
        parts = {
            server,
            track,
            name: track.firstChild.firstChild,
            clone: track.firstChild.lastChild,
            meta: sub.firstChild,
            ip: sub.lastChild,
            players: rowEl.children[2],
            country: rowEl.children[3],
            latency: rowEl.children[4],
        };
        rowEl._kvParts = parts;
    }
    return parts;
}

function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
}

function setRowState(rowEl, row, index) {
    const selected = index === state.selectedIndex;
    rowEl.dataset.index = String(index);
    rowEl.id = `server-row-${index}`;
    rowEl.setAttribute('role', 'option');
    rowEl.classList.toggle('is-offline', row.online !== true);
    rowEl.classList.toggle('is-selected', selected);
    rowEl.setAttribute('aria-selected', selected ? 'true' : 'false');
    const favorite = state.favorites.has(serverKey(row));
    rowEl.classList.toggle('is-favorite', favorite);
    return favorite;
}

function setFavoriteStar(parts, favorite) {
    const first = parts.server.firstChild;
    const hasStar = first && first.classList.contains('cell-server__fav');
    if (favorite && !hasStar) {
        if (!starTemplate) starTemplate = buildStarTemplate();
        parts.server.insertBefore(starTemplate.cloneNode(true), first);
    } else if (!favorite && hasStar) {
        first.remove();
    }
}

function setRowTexts(parts, row) {
    const name = textOf(row.name);
    if (parts.name.textContent !== name) {
        parts.name.textContent = name;
        parts.clone.textContent = name;
    }
    setText(parts.meta, metaLine(row));
    const address = textOf(row.address);
    setText(parts.ip, address);
    if (parts.ip.title !== address) parts.ip.title = address;
    setText(parts.players, playersLabel(row));
    applyLatencyCell(parts.latency, row);
}

function applyLatencyCell(cell, row) {
    setText(cell, latencyLabel(row));
    if (isUnpingable(row)) {
        cell.classList.add('is-unpingable');
        cell.setAttribute('data-ping-tip', '');
    } else if (cell.classList.contains('is-unpingable') || cell.hasAttribute('data-ping-tip')) {
        cell.classList.remove('is-unpingable');
        cell.removeAttribute('data-ping-tip');
        cell.removeAttribute('title');
    }
}

function buildRow(row, index, removeLabel) {
    if (!rowTemplate) rowTemplate = buildRowTemplate();
    const rowEl = rowTemplate.cloneNode(true);
    const parts = rowParts(rowEl);
    const favorite = setRowState(rowEl, row, index);
    setFavoriteStar(parts, favorite);
    setRowTexts(parts, row);

    const location = textOf(row.location);
    if (location !== '') {
        const flag = el('img', 'cell-country__flag');
        flag.width = 20;
        flag.height = 14;
        flag.decoding = 'async';
        flag.alt = countryLabel(row);
        flag.src = flagURL(location.toUpperCase());
        parts.country.append(flag);
    }

    if (removeLabel) {
        rowEl.classList.add('has-remove');
        const remove = el('button', 'row-remove');
        remove.type = 'button';
        remove.title = removeLabel;
        remove.setAttribute('aria-label', removeLabel);
        const icon = el('i', 'fa-solid fa-trash-can');
        icon.setAttribute('aria-hidden', 'true');
        remove.append(icon);
        rowEl.append(remove);
    }
    return rowEl;
}

function removeLabelForTab(tab) {
    if (tab === 'favorites') return 'Remove from favorites';
    if (tab === 'history') return 'Remove from history';
    return '';
}

function renderList() {
    hideCountryTooltip();
    hidePingTooltip();
    const removeLabel = removeLabelForTab(state.tab);
    const fragment = document.createDocumentFragment();
    const rows = state.filtered;
    for (let i = 0; i < rows.length; i++) fragment.append(buildRow(rows[i], i, removeLabel));
    dom.listBody.replaceChildren(fragment);
    rememberDrawnList();
    afterListDrawn();
}

function patchListRows() {
    const rows = state.filtered;
    const rowEls = dom.listBody.children;
    const count = Math.min(rows.length, rowEls.length);
    for (let i = 0; i < count; i++) {
        const rowEl = rowEls[i];
        const parts = rowParts(rowEl);
        const favorite = setRowState(rowEl, rows[i], i);
        setFavoriteStar(parts, favorite);
        setRowTexts(parts, rows[i]);
    }
    rememberDrawnList();
    afterListDrawn();
}

function rememberDrawnList() {
    drawn.tab = state.tab;
    drawn.keys = state.filtered.map(serverKey);
}

function canPatchList(rows) {
    if (drawn.tab !== state.tab) return false;
    if (rows.length !== drawn.keys.length || dom.listBody.childElementCount !== rows.length) return false;
    for (let i = 0; i < rows.length; i++) {
        if (serverKey(rows[i]) !== drawn.keys[i]) return false;
    }
    return true;
}

function afterListDrawn() {
    updateListActiveDescendant();
    scheduleMarqueeRefresh();
    scheduleVisiblePingReport();
}

function updateListActiveDescendant() {
    if (selectedRow()) {
        dom.listBody.setAttribute('aria-activedescendant', `server-row-${state.selectedIndex}`);
    } else {
        dom.listBody.removeAttribute('aria-activedescendant');
    }
}

// ---- Name marquee --------------------------------------------------------------------------

let marqueeFrame = 0;

function scheduleMarqueeRefresh() {
    if (marqueeFrame) return;
    marqueeFrame = requestAnimationFrame(() => {
        marqueeFrame = 0;
        refreshServerNameMarquee();
    });
}

// All widths are read before any class changes, so the layout is computed once.
function refreshServerNameMarquee() {
    const tracks = dom.listBody.getElementsByClassName('cell-server__name-track');
    const overflow = new Array(tracks.length);
    for (let i = 0; i < tracks.length; i++) {
        const track = tracks[i];
        const inner = track.clientWidth;
        if (inner < 4) {
            overflow[i] = false;
            continue;
        }
        const name = track.firstChild.firstChild;
        overflow[i] = name.offsetWidth - inner > 2;
    }
    for (let i = 0; i < overflow.length; i++) {
        tracks[i].classList.toggle('cell-server__name-track--overflow', overflow[i]);
    }
}

// ---- Sort headers ----------------------------------------------------------------------------

function updateSortHeaders() {
    for (const btn of dom.sortButtons) {
        const active = btn.dataset.sort === state.sortBy;
        btn.classList.toggle('is-active', active);
        btn.classList.toggle('is-asc', active && state.sortAsc);
        btn.classList.toggle('is-desc', active && !state.sortAsc);
    }
}

// ---- Tooltips ------------------------------------------------------------------------------
// Both tooltips belong to the rows they point at; a new drawing removes those rows.

function hideCountryTooltip() {
    hideTooltip(dom.countryTooltip);
}

function hidePingTooltip() {
    hideTooltip(dom.pingTooltip);
}

function hideTooltip(tooltip) {
    tooltip.classList.remove('is-visible');
    tooltip.setAttribute('aria-hidden', 'true');
}
