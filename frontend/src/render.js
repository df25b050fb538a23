// ---- Drawing and patching the list ---------------------------------------------------------
// Only the rows near the view exist as elements, in chunks of ROWS_PER_CHUNK rows; a drawn row
// stays the element of its server (by address) while the server stays in the list and near the
// view, and a live update moves and patches those rows. frontend/README.md ("The list with many
// rows") tells why, with the figures that decided it.
// What others do around a drawing (tooltips, the visible-row report) is handed in at start-up
// (setDrawHooks): this module reads state and draws, and imports nothing above it.

import { selectedRow, state } from './state.js';
import { dom } from './dom.js';
import { isUnpingable, latencyLabel, metaLine, playersLabel, serverKey, textOf } from './rows.js';
import { countryLabel, flagURL } from './geo.js';

// beforeNewDrawing: the rows are about to be made anew; afterPatch: the drawn rows were moved
// and patched; afterDraw: after either.
const hooks = { beforeNewDrawing() {}, afterPatch() {}, afterDraw() {} };

export function setDrawHooks(given) {
    Object.assign(hooks, given);
}

// What the list body shows: the tab of the last drawing, and per position the key of the row.
const drawn = { tab: null, keys: [] };

// A filter that changes the rows on screen makes the held chunks anew: chunks of 25 rows and a
// margin of 10 make 25 to 50 rows for a screenful of 10 to 15, half of what chunks of 50 with a
// margin of 20 made, and the country click in WebKitGTK took 40 instead of 55 ms.
const ROWS_PER_CHUNK = 25;

// Per position the made row (undefined while its chunk is far): its element, the values it
// shows and the cell elements a patch writes to. Made rows are also found by their key,
// which is how a live update finds a server's row again.
let views = [];
let viewByKey = new Map();
let viewOfElement = new WeakMap();
// Only made chunks are elements, each placed at its rows' offset over a sizer as tall as all the
// rows. With an element per chunk, made or not (2,000 at 50,000 rows), WebKit laid all of them
// out again on any change in the list: 80 ms and more for every live tick.
let chunkEls = new Map(); // chunk index: its element, for made chunks
let sizer = null;
let rowHeightPx = 0;

export function rowHeight() {
    if (!rowHeightPx) {
        rowHeightPx = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--row-height')) || 50;
    }
    return rowHeightPx;
}

export function drawnRowCount() {
    return views.length;
}

// Row keys: the address, with a count appended to a repeated one, so that a list with the same
// address twice (a directory can send that) still gives every row its own element. A list known
// to hold every address once (state.filteredUnique) needs no look at its rows: null, and the key
// of a row is its address.
function rowKeys(rows) {
    if (state.filteredUnique) return null;
    const keys = new Array(rows.length);
    const seen = new Set();
    for (let i = 0; i < rows.length; i++) {
        const key = serverKey(rows[i]);
        keys[i] = key;
        if (seen.has(key)) {
            let n = 2;
            while (seen.has(`${key}\u0000${n}`)) n++;
            keys[i] = `${key}\u0000${n}`;
        }
        seen.add(keys[i]);
    }
    return keys;
}

function drawnKey(i) {
    return drawn.keys === null ? serverKey(state.filtered[i]) : drawn.keys[i];
}

// A filled five-pointed star, drawn as a vector shape rather than from the icon font.
const STAR_MARKUP =
    '<span class="cell-server__fav" aria-hidden="true"><svg viewBox="0 0 13 13" focusable="false">' +
    '<path d="M6.5 0.6l1.8 3.9 4.2 0.5-3.1 2.9 0.8 4.2-3.7-2.1-3.7 2.1 0.8-4.2-3.1-2.9 4.2-0.5z"/></svg></span>';

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Everything from outside goes through here before it becomes markup.
export function escapeHTML(text) {
    const s = textOf(text);
    return /[&<>"']/.test(s) ? s.replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]) : s;
}

function removeLabelForTab(tab) {
    if (tab === 'favorites') return 'Remove from favorites';
    if (tab === 'history') return 'Remove from history';
    return '';
}

// ---- Row markup ------------------------------------------------------------------------------

function rowClasses(shown, removeLabel) {
    let classes = 'server-row';
    if (shown.offline) classes += ' is-offline';
    if (shown.selected) classes += ' is-selected';
    if (shown.favorite) classes += ' is-favorite';
    if (removeLabel) classes += ' has-remove';
    return classes;
}

function rowStateValues(row, index) {
    return {
        index,
        offline: row.online !== true,
        selected: index === state.selectedIndex,
        favorite: state.favorites.has(serverKey(row)),
    };
}

// The meta line, map and mode each in its own isolate.
function metaMarkup(row) {
    const map = `<bdi>${escapeHTML(textOf(row.map))}</bdi>`;
    const mod = textOf(row.mod);
    return mod !== '' ? `${map} · <bdi>${escapeHTML(mod)}</bdi>` : map;
}

function flagSource(row) {
    const location = textOf(row.location);
    return location === '' ? '' : flagURL(location.toUpperCase());
}

function flagMarkup(url, alt) {
    return url === '' ? '' :
        `<img class="cell-country__flag" width="20" height="14" decoding="async" alt="${escapeHTML(alt)}" src="${escapeHTML(url)}">`;
}

// The cells of one row. Records in `shown` what they show. Each text field is isolated for
// bidirectional text, so that a direction override in one field cannot reorder the next.
function rowCellsMarkup(row, shown, removeLabel) {
    shown.name = textOf(row.name);
    shown.meta = metaLine(row);
    shown.address = textOf(row.address);
    shown.players = playersLabel(row);
    shown.latency = latencyLabel(row);
    shown.unpingable = isUnpingable(row);
    shown.star = shown.favorite;
    shown.flag = flagSource(row);
    shown.flagAlt = shown.flag === '' ? '' : countryLabel(row);

    const name = escapeHTML(shown.name);
    const address = escapeHTML(shown.address);
    const latencyMarks = shown.unpingable ? ' is-unpingable" data-ping-tip="' : '';
    const remove = removeLabel === '' ? '' :
        `<button type="button" class="row-remove" title="${removeLabel}" aria-label="${removeLabel}"><i class="fa-solid fa-trash-can" aria-hidden="true"></i></button>`;
    return `<div class="cell cell-server">${shown.star ? STAR_MARKUP : ''}<div class="cell-server__main">` +
        `<div class="cell-server__name-track"><div class="cell-server__name-marquee"><span class="cell-server__name-text">${name}</span>` +
        `<span class="cell-server__name-text cell-server__name-text--clone" aria-hidden="true">${name}</span></div></div>` +
        `<div class="cell-server__sub"><span class="cell-server__meta">${metaMarkup(row)}</span>` +
        `<span class="cell-server__ip" title="${address}">${address}</span></div></div></div>` +
        `<div class="cell cell-spacer"></div><div class="cell cell-players">${escapeHTML(shown.players)}</div>` +
        `<div class="cell cell-country">${flagMarkup(shown.flag, shown.flagAlt)}</div>` +
        `<div class="cell cell-latency${latencyMarks}">${escapeHTML(shown.latency)}</div>${remove}`;
}

// Rows carry no index or id of their own: a live tick shifts the places of many rows, and
// rewriting two attributes on each would cost more than the rest of the tick. The place of a
// row is found through its view (rowIndexOf); the selected row alone carries the id that the
// list's aria-activedescendant names.
function rowMarkup(row, shown, removeLabel) {
    const id = shown.selected ? ` id="${rowId(shown.index)}"` : '';
    return `<div class="${rowClasses(shown, removeLabel)}"${id} role="option" aria-selected="${shown.selected}">` +
        `${rowCellsMarkup(row, shown, removeLabel)}</div>`;
}

function rowId(i) {
    return `server-row-${i}`;
}

// The place in `filtered` of a drawn row element, or -1.
export function rowIndexOf(rowEl) {
    const view = viewOfElement.get(rowEl);
    return view && views[view.shown.index] === view ? view.shown.index : -1;
}

// The cell elements of a filled row.
function locateRowParts(rowEl) {
    const server = rowEl.firstElementChild;
    const players = server.nextElementSibling.nextElementSibling;
    const country = players.nextElementSibling;
    const main = server.lastElementChild;
    const track = main.firstElementChild;
    const marquee = track.firstElementChild;
    const sub = main.lastElementChild;
    return {
        server,
        track,
        name: marquee.firstElementChild,
        clone: marquee.lastElementChild,
        meta: sub.firstElementChild,
        ip: sub.lastElementChild,
        players,
        country,
        latency: country.nextElementSibling,
    };
}

function isChunkMade(c) {
    return views[c * ROWS_PER_CHUNK] !== undefined;
}

function chunkCountOf(total) {
    return Math.ceil(total / ROWS_PER_CHUNK);
}

// The element of chunk c, made when it has none, at its place and of its height. The elements
// stand in the list's order, which is the order a screen reader reads them in.
function chunkEl(c) {
    let el = chunkEls.get(c);
    if (!el) {
        el = document.createElement('div');
        el.className = 'list-chunk';
        el.dataset.chunk = String(c);
        let next = sizer;
        let nextIndex = Infinity;
        for (const [d, other] of chunkEls) {
            if (d > c && d < nextIndex) {
                next = other;
                nextIndex = d;
            }
        }
        dom.listBody.insertBefore(el, next);
        chunkEls.set(c, el);
    }
    const h = rowHeight();
    const top = `${c * ROWS_PER_CHUNK * h}px`;
    const height = `${chunkRowCount(c, views.length) * h}px`;
    if (el.style.top !== top) el.style.top = top;
    if (el.style.height !== height) el.style.height = height;
    const last = c === chunkCountOf(views.length) - 1;
    if (el.classList.contains('is-last') !== last) el.classList.toggle('is-last', last);
    return el;
}

function dropChunkEl(c) {
    const el = chunkEls.get(c);
    if (!el) return;
    el.remove();
    chunkEls.delete(c);
}

// The list is as tall as all its rows, made or not.
function sizeList(total) {
    const height = total > 0 ? `${total * rowHeight()}px` : '';
    if (sizer.style.height !== height) sizer.style.height = height;
}

function bindView(view, rowEl) {
    view.el = rowEl;
    view.parts = locateRowParts(rowEl);
    viewOfElement.set(rowEl, view);
}

// Makes the rows of chunk c, with the values they have now.
function makeChunkRows(c) {
    if (isChunkMade(c)) return;
    const start = c * ROWS_PER_CHUNK;
    const end = Math.min(views.length, start + ROWS_PER_CHUNK);
    const removeLabel = removeLabelForTab(drawn.tab);
    let markup = '';
    for (let i = start; i < end; i++) {
        const row = state.filtered[i];
        const shown = rowStateValues(row, i);
        views[i] = { key: drawnKey(i), el: null, shown, parts: null, row };
        markup += rowMarkup(row, shown, removeLabel);
    }
    const chunk = chunkEl(c);
    chunk.innerHTML = markup;
    let i = start;
    for (let rowEl = chunk.firstElementChild; rowEl; rowEl = rowEl.nextElementSibling) {
        bindView(views[i], rowEl);
        viewByKey.set(views[i].key, views[i]);
        i++;
    }
}

// Lets the rows of chunk c go.
function dropChunkRows(c) {
    if (!isChunkMade(c)) return;
    const end = Math.min(views.length, (c + 1) * ROWS_PER_CHUNK);
    for (let i = c * ROWS_PER_CHUNK; i < end; i++) {
        viewByKey.delete(views[i].key);
        views[i] = undefined;
    }
    dropChunkEl(c);
}

// One new row for position i, for a chunk whose other rows exist already.
let rowTemplate = null;
function makeRowView(i, key) {
    const row = state.filtered[i];
    const shown = rowStateValues(row, i);
    rowTemplate ||= document.createElement('template');
    rowTemplate.innerHTML = rowMarkup(row, shown, removeLabelForTab(drawn.tab));
    const view = { key, el: null, shown, parts: null, row };
    bindView(view, rowTemplate.content.firstElementChild);
    rowTemplate.content.textContent = '';
    return view;
}

// ---- Drawing -----------------------------------------------------------------------------------

export function renderList() {
    hooks.beforeNewDrawing();
    const rows = state.filtered;
    drawn.tab = state.tab;
    drawn.keys = rowKeys(rows);
    views = new Array(rows.length);
    viewByKey = new Map();
    viewOfElement = new WeakMap();
    lookChanged(); // rows made from here on show the look of now
    dom.listBody.textContent = '';
    chunkEls = new Map();
    sizer = document.createElement('div');
    sizer.className = 'list-sizer';
    dom.listBody.appendChild(sizer);
    sizeList(rows.length);
    nearView.from = 0;
    nearView.to = 0;
    updateRowsNearView();
    afterListDrawn();
}

function chunkRowCount(c, total) {
    return Math.min(ROWS_PER_CHUNK, total - c * ROWS_PER_CHUNK);
}

// ---- Patching ------------------------------------------------------------------------------------

// Brings the drawn rows to `filtered`. The chunks near the view keep their places (the view did
// not move), so they are known without asking for a layout, which after the moves would cost
// more than the whole patch. In them, the rows of servers that stay are moved to their new
// places where needed and patched, and servers new there get new rows; every other row goes.
export function patchListRows() {
    const rows = state.filtered;
    const keys = rowKeys(rows);
    const total = rows.length;
    const chunkCount = chunkCountOf(total);
    sizeList(total);

    drawn.tab = state.tab;
    drawn.keys = keys;
    const force = lookChanged();
    const old = viewByKey;
    viewByKey = new Map();
    views = new Array(total);
    const held = heldChunks(chunkCount);
    // Chunks that are not held go; their rows, if any, are taken by the held chunks or removed
    // below with the rest of the rows that go.
    for (const c of [...chunkEls.keys()]) if (!held.includes(c)) dropChunkEl(c);
    for (const c of held) {
        const chunk = chunkEl(c);
        const start = c * ROWS_PER_CHUNK;
        const end = start + chunkRowCount(c, total);
        let cursor = chunk.firstElementChild;
        for (let i = start; i < end; i++) {
            const key = drawnKey(i);
            let view = old.get(key);
            if (view) {
                old.delete(key);
                views[i] = view;
                setRowState(view, i, rows[i]);
                setRowTexts(view, rows[i], force);
            } else {
                view = makeRowView(i, key);
                views[i] = view;
            }
            viewByKey.set(key, view);
            if (view.el === cursor) {
                cursor = cursor.nextElementSibling;
            } else {
                chunk.insertBefore(view.el, cursor);
            }
        }
        // What is left after the chunk's rows belongs to later chunks, which take it, or goes.
    }
    for (const view of old.values()) view.el.remove();

    if (nearView.to === 0 || nearView.to > chunkCount) {
        // A list that had no rows near the view (it was empty), or that now ends above the
        // view's end (the view moves up), finds them now: a frame without them would flicker.
        updateRowsNearView();
    } else {
        // A shrunken list may have moved the view: settled on the next frame.
        scheduleNearViewUpdate();
    }
    afterListDrawn();
    hooks.afterPatch();
}

// The chunks that hold their rows, in order: near the view, and the one of the selected row.
function heldChunks(chunkCount) {
    const to = Math.min(nearView.to, chunkCount);
    const held = [];
    for (let c = nearView.from; c < to; c++) held.push(c);
    const selected = state.selectedIndex >= 0 ? Math.floor(state.selectedIndex / ROWS_PER_CHUNK) : -1;
    if (selected >= 0 && selected < chunkCount && (selected < nearView.from || selected >= to)) {
        held.push(selected);
        held.sort((a, b) => a - b);
    }
    return held;
}

let nearViewFrame = 0;

function scheduleNearViewUpdate() {
    if (nearViewFrame) return;
    nearViewFrame = requestAnimationFrame(() => {
        nearViewFrame = 0;
        updateRowsNearView();
    });
}

// The selected row always has its element (its chunk is held wherever the view is), so that
// aria-activedescendant names a row that exists even before the view scrolls to it.
export function markRowSelected(i, selected) {
    if (selected && i >= 0 && i < views.length) makeChunkRows(Math.floor(i / ROWS_PER_CHUNK));
    const view = views[i];
    if (!view) return;
    const shown = view.shown;
    if (shown.selected === selected) return;
    shown.selected = selected;
    view.el.classList.toggle('is-selected', selected);
    view.el.setAttribute('aria-selected', selected ? 'true' : 'false');
    if (selected) {
        view.el.id = rowId(i);
    } else {
        view.el.removeAttribute('id');
        view.el.removeAttribute('aria-posinset');
        view.el.removeAttribute('aria-setsize');
    }
}

function setRowState(view, i, row) {
    const rowEl = view.el;
    const shown = view.shown;
    if (shown.index !== i) {
        shown.index = i;
        if (shown.selected) rowEl.id = rowId(i);
    }
    const offline = row.online !== true;
    if (shown.offline !== offline) {
        shown.offline = offline;
        rowEl.classList.toggle('is-offline', offline);
    }
    markRowSelected(i, i === state.selectedIndex);
    const favorite = state.favorites.has(serverKey(row));
    if (shown.favorite !== favorite) {
        shown.favorite = favorite;
        rowEl.classList.toggle('is-favorite', favorite);
    }
}

// Rewrites an element's text, reusing its text node.
function setText(node, text) {
    const first = node.firstChild;
    if (first && first.nodeType === Node.TEXT_NODE && !first.nextSibling) first.data = text;
    else node.textContent = text;
}

// The fields of a row that its cells show. A row whose fields are all as before (most rows of
// a tick) and whose look did not change otherwise (see lookKey) is left alone.
const SHOWN_FIELDS = [
    'name', 'map', 'mod', 'address', 'online_players', 'bots', 'max_players', 'ping', 'ping_label',
    'ping_ok', 'ping_probe_done', 'online', 'status', 'location',
];

function sameShownFields(a, b) {
    if (a === b) return true;
    if (!a || !b) return false;
    for (const f of SHOWN_FIELDS) {
        if (a[f] !== b[f]) return false;
    }
    return true;
}

// Flags depend on the directory's origin and the known country names besides the row.
let lookSource = { apiBase: null, countries: null };

function lookChanged() {
    const countries = state.locations.countries;
    if (lookSource.apiBase === state.apiBase && lookSource.countries === countries) return false;
    lookSource = { apiBase: state.apiBase, countries };
    return true;
}

function setRowTexts(view, row, force) {
    const { shown, parts } = view;
    const unchanged = !force && shown.star === shown.favorite && sameShownFields(view.row, row);
    view.row = row;
    if (unchanged) return;
    if (shown.star !== shown.favorite) {
        shown.star = shown.favorite;
        if (shown.star) parts.server.insertAdjacentHTML('afterbegin', STAR_MARKUP);
        else parts.server.firstElementChild.remove();
    }
    const name = textOf(row.name);
    if (shown.name !== name) {
        shown.name = name;
        setText(parts.name, name);
        setText(parts.clone, name);
    }
    const meta = metaLine(row);
    if (shown.meta !== meta) {
        shown.meta = meta;
        parts.meta.innerHTML = metaMarkup(row);
    }
    const address = textOf(row.address);
    if (shown.address !== address) {
        shown.address = address;
        setText(parts.ip, address);
        parts.ip.title = address;
    }
    const players = playersLabel(row);
    if (shown.players !== players) {
        shown.players = players;
        setText(parts.players, players);
    }
    applyLatencyCell(parts.latency, row, shown);
    applyFlag(view, row);
}

// The flag follows the row's country and the directory's origin. An image whose source did not
// change is left alone, so it is neither requested nor decoded again.
function applyFlag(view, row) {
    const { shown, parts } = view;
    const url = flagSource(row);
    const alt = url === '' ? '' : countryLabel(row);
    if (shown.flag === url && shown.flagAlt === alt) return;
    let img = parts.country.firstElementChild;
    if (url === '') {
        if (img) img.remove();
    } else {
        if (!img) {
            img = document.createElement('img');
            img.className = 'cell-country__flag';
            img.width = 20;
            img.height = 14;
            img.decoding = 'async';
            parts.country.appendChild(img);
        }
        if (img.alt !== alt) img.alt = alt;
        if (shown.flag !== url) {
            img.classList.remove('is-broken');
            img.src = url;
        }
    }
    shown.flag = url;
    shown.flagAlt = alt;
}

function applyLatencyCell(cell, row, shown) {
    const label = latencyLabel(row);
    if (shown.latency !== label) {
        shown.latency = label;
        setText(cell, label);
    }
    const unpingable = isUnpingable(row);
    if (shown.unpingable === unpingable) return;
    shown.unpingable = unpingable;
    if (unpingable) {
        cell.classList.add('is-unpingable');
        cell.setAttribute('data-ping-tip', '');
    } else {
        cell.classList.remove('is-unpingable');
        cell.removeAttribute('data-ping-tip');
        cell.removeAttribute('title');
    }
}

// Draws `filtered`: anew for a new tab, otherwise by moving and patching the drawn rows.
export function drawList() {
    if (drawn.tab !== state.tab) renderList();
    else patchListRows();
}

function afterListDrawn() {
    updateListActiveDescendant();
    scheduleMarqueeRefresh();
    hooks.afterDraw();
}

// Only rows near the view exist, so the selected row tells assistive technology where it stands
// in the whole list ("12 of 10,000") itself.
export function updateListActiveDescendant() {
    if (selectedRow()) {
        dom.listBody.setAttribute('aria-activedescendant', `server-row-${state.selectedIndex}`);
        const view = views[state.selectedIndex];
        if (view) {
            view.el.setAttribute('aria-posinset', String(state.selectedIndex + 1));
            view.el.setAttribute('aria-setsize', String(views.length));
        }
    } else {
        dom.listBody.removeAttribute('aria-activedescendant');
    }
}

// ---- Rows near the view -------------------------------------------------------------------------
// Only the chunks on or near the screen hold rows. Scrolling moves the window at once.

const NEAR_VIEW_MARGIN_ROWS = 10;
const nearView = { from: 0, to: 0 }; // chunk indexes

export function updateRowsNearView() {
    let [first, last] = visibleRowRange();
    // Not laid out yet (a hidden window): show the top of the list.
    if (dom.listBody.clientHeight === 0) [first, last] = [0, Math.min(views.length, 1)];
    const count = chunkCountOf(views.length);
    nearView.from = Math.floor(Math.max(0, first - NEAR_VIEW_MARGIN_ROWS) / ROWS_PER_CHUNK);
    nearView.to = Math.min(count, Math.floor((last + NEAR_VIEW_MARGIN_ROWS) / ROWS_PER_CHUNK) + 1);
    const held = heldChunks(count);
    for (const c of [...chunkEls.keys()]) if (!held.includes(c)) dropChunkRows(c);
    for (const c of held) makeChunkRows(c);
}

// Name marquees are measured on the animation frame after each drawing or patch, so that the
// finished layout is read; only rows on screen are measured (nobody can hover the others, and
// scrolling measures the rows it brings in).
let marqueeFrame = 0;

export function scheduleMarqueeRefresh() {
    if (marqueeFrame) return;
    marqueeFrame = requestAnimationFrame(() => {
        marqueeFrame = 0;
        refreshServerNameMarquee();
    });
}

// All widths are read before any class changes, so the layout is computed once.
export function refreshServerNameMarquee() {
    const [from, to] = visibleRowRange();
    const tracks = [];
    const overflow = [];
    for (let i = from; i < to; i++) {
        const parts = views[i] && views[i].parts;
        if (!parts) continue;
        const inner = parts.track.clientWidth;
        tracks.push(parts.track);
        overflow.push(inner >= 4 && parts.name.offsetWidth - inner > 2);
    }
    for (let i = 0; i < tracks.length; i++) {
        tracks[i].classList.toggle('cell-server__name-track--overflow', overflow[i]);
    }
}

// [first, last) of the drawn rows whose box overlaps the list body's box, partly visible rows
// included. Rows have one fixed height, so no row needs to be measured.
export function visibleRowRange() {
    const count = views.length;
    const height = dom.listBody.clientHeight;
    if (count === 0 || height === 0) return [0, 0];
    const top = dom.listBody.scrollTop;
    const h = rowHeight();
    return [Math.min(count, Math.floor(top / h)), Math.min(count, Math.ceil((top + height) / h))];
}

// Row positions within the list body's scrolled content.
export function rowTop(index) {
    return index * rowHeight();
}

// ---- Sort headers ----------------------------------------------------------------------------

export function updateSortHeaders() {
    for (const btn of dom.sortButtons) {
        const active = btn.dataset.sort === state.sortBy;
        btn.classList.toggle('is-active', active);
        btn.classList.toggle('is-asc', active && state.sortAsc);
        btn.classList.toggle('is-desc', active && !state.sortAsc);
    }
}
