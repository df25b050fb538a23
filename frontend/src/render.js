// ---- Drawing and patching the list ---------------------------------------------------------
// Every row of `filtered` becomes a drawn element. A list whose addresses and order did not
// change is patched in place; anything else is drawn anew.
//
// Ten thousand rows must draw in a fraction of a second, so three things keep the work small:
// - The rows sit in the list body in chunks of ROWS_PER_CHUNK, every row with the same fixed
//   height (--row-height in the style sheet). Chunks far from the view skip style, layout and
//   paint of their contents (is-far).
// - A drawing creates only the empty chunks, each with its height. A chunk's row elements, with
//   their row-level state (index, id, role, selection, offline and favourite marks) and their
//   cells (name, labels, flag), are made when the chunk comes near the view, or in short slices
//   right after the drawing. Web engines spend several microseconds on every element they
//   meet for the first time, even one that is never laid out.
// - A patch writes only what changed since the values a row shows; a row not made yet takes
//   the current values when it is made.

// What the list body shows: the tab and the row keys of the last drawing or patch.
const drawn = { tab: null, keys: [] };

const ROWS_PER_CHUNK = 50;
const FILL_SLICE_MS = 8;

// The drawn rows in list order (an entry stays empty until its chunk is made), their chunks,
// and per made row the values it shows and (once its cells are filled) the cell elements a
// patch writes to.
let rowEls = [];
let chunkEls = [];
let rowViews = [];
let fillFrame = 0;
let rowHeightPx = 0;

function rowHeight() {
    if (!rowHeightPx) {
        rowHeightPx = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--row-height')) || 50;
    }
    return rowHeightPx;
}

function drawnRowCount() {
    return rowViews.length;
}

// A filled five-pointed star, drawn as a vector shape rather than from the icon font.
const STAR_MARKUP =
    '<span class="cell-server__fav" aria-hidden="true"><svg viewBox="0 0 13 13" focusable="false">' +
    '<path d="M6.5 0.6l1.8 3.9 4.2 0.5-3.1 2.9 0.8 4.2-3.7-2.1-3.7 2.1 0.8-4.2-3.1-2.9 4.2-0.5z"/></svg></span>';

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Everything from outside goes through here before it becomes markup.
function escapeHTML(text) {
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

// The cells of one row. Records in `shown` what they show.
function rowCellsMarkup(row, shown, removeLabel) {
    shown.name = textOf(row.name);
    shown.meta = metaLine(row);
    shown.address = textOf(row.address);
    shown.players = playersLabel(row);
    shown.latency = latencyLabel(row);
    shown.unpingable = isUnpingable(row);
    shown.star = shown.favorite;

    const name = escapeHTML(shown.name);
    const address = escapeHTML(shown.address);
    const location = textOf(row.location);
    // The flag's source is set when its chunk comes near the view (showChunk).
    const flag = location === '' ? '' :
        `<img class="cell-country__flag" width="20" height="14" decoding="async" alt="${escapeHTML(countryLabel(row))}" data-src="${escapeHTML(flagURL(location.toUpperCase()))}">`;
    const latencyMarks = shown.unpingable ? ' is-unpingable" data-ping-tip="' : '';
    const remove = removeLabel === '' ? '' :
        `<button type="button" class="row-remove" title="${removeLabel}" aria-label="${removeLabel}"><i class="fa-solid fa-trash-can" aria-hidden="true"></i></button>`;
    return `<div class="cell cell-server">${shown.star ? STAR_MARKUP : ''}<div class="cell-server__main">` +
        `<div class="cell-server__name-track"><div class="cell-server__name-marquee"><span class="cell-server__name-text">${name}</span>` +
        `<span class="cell-server__name-text cell-server__name-text--clone" aria-hidden="true">${name}</span></div></div>` +
        `<div class="cell-server__sub"><span class="cell-server__meta">${escapeHTML(shown.meta)}</span>` +
        `<span class="cell-server__ip" title="${address}">${address}</span></div></div></div>` +
        `<div class="cell cell-spacer"></div><div class="cell cell-players">${escapeHTML(shown.players)}</div>` +
        `<div class="cell cell-country">${flag}</div>` +
        `<div class="cell cell-latency${latencyMarks}">${escapeHTML(shown.latency)}</div>${remove}`;
}

function emptyRowMarkup(shown, removeLabel) {
    const i = shown.index;
    return `<div class="${rowClasses(shown, removeLabel)}" id="server-row-${i}" role="option" aria-selected="${shown.selected}" data-index="${i}"></div>`;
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

// Makes the row elements of chunk c, with the state the rows have now.
function makeChunkRows(c) {
    const start = c * ROWS_PER_CHUNK;
    if (rowEls[start]) return;
    const end = Math.min(rowViews.length, start + ROWS_PER_CHUNK);
    const removeLabel = removeLabelForTab(drawn.tab);
    let markup = '';
    for (let i = start; i < end; i++) {
        const shown = rowStateValues(state.filtered[i], i);
        rowViews[i] = { shown, parts: null };
        markup += emptyRowMarkup(shown, removeLabel);
    }
    const chunk = chunkEls[c];
    chunk.innerHTML = markup;
    let i = start;
    for (let rowEl = chunk.firstElementChild; rowEl; rowEl = rowEl.nextElementSibling) rowEls[i++] = rowEl;
}

function fillRow(i) {
    makeChunkRows(Math.floor(i / ROWS_PER_CHUNK));
    const view = rowViews[i];
    if (view.parts) return;
    const rowEl = rowEls[i];
    rowEl.innerHTML = rowCellsMarkup(state.filtered[i], view.shown, removeLabelForTab(drawn.tab));
    view.parts = locateRowParts(rowEl);
}

// ---- Drawing -----------------------------------------------------------------------------------

function renderList() {
    hideCountryTooltip();
    hidePingTooltip();
    stopBackgroundFill();
    const rows = state.filtered;
    rowViews = new Array(rows.length);
    rowEls = new Array(rows.length);
    const chunkCount = Math.ceil(rows.length / ROWS_PER_CHUNK);
    dom.listBody.innerHTML = '<div class="list-chunk is-far"></div>'.repeat(chunkCount);
    chunkEls = Array.from(dom.listBody.children);
    for (let c = 0; c < chunkCount; c++) {
        // The chunk's height stands in for rows that are not made or not laid out yet.
        const count = Math.min(ROWS_PER_CHUNK, rows.length - c * ROWS_PER_CHUNK);
        chunkEls[c].style.height = `${count * rowHeight()}px`;
    }
    rememberDrawnList();
    nearView.from = 0;
    nearView.to = 0;
    updateRowsNearView();
    startBackgroundFill();
    afterListDrawn();
}

// Fills the remaining rows a slice per animation frame, after the frame that shows the new list,
// so that frames keep coming meanwhile. A hidden page pauses the filling; a row that is scrolled
// near the view is filled at once anyway.
function startBackgroundFill() {
    let next = 0;
    const slice = () => {
        fillFrame = 0;
        const until = performance.now() + FILL_SLICE_MS;
        while (next < rowViews.length && performance.now() < until) {
            const end = Math.min(rowViews.length, next + 25);
            for (; next < end; next++) fillRow(next);
        }
        if (next < rowViews.length) fillFrame = requestAnimationFrame(slice);
    };
    fillFrame = requestAnimationFrame(() => {
        fillFrame = requestAnimationFrame(slice);
    });
}

function stopBackgroundFill() {
    if (fillFrame) cancelAnimationFrame(fillFrame);
    fillFrame = 0;
}

// ---- Patching ------------------------------------------------------------------------------------

function markRowSelected(i, selected) {
    if (!rowViews[i]) return;
    const shown = rowViews[i].shown;
    if (shown.selected === selected) return;
    shown.selected = selected;
    const rowEl = rowEls[i];
    rowEl.classList.toggle('is-selected', selected);
    rowEl.setAttribute('aria-selected', selected ? 'true' : 'false');
}

function setRowState(i, row) {
    if (!rowViews[i]) return;
    const rowEl = rowEls[i];
    const shown = rowViews[i].shown;
    if (shown.index !== i) {
        shown.index = i;
        rowEl.dataset.index = String(i);
        rowEl.id = `server-row-${i}`;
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

// A row whose cells are not filled yet takes the current values when it is filled.
function setRowTexts(i, row) {
    const view = rowViews[i];
    if (!view || !view.parts) return;
    const { shown, parts } = view;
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
        setText(parts.meta, meta);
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

function patchListRows() {
    const rows = state.filtered;
    const count = Math.min(rows.length, rowEls.length);
    for (let i = 0; i < count; i++) {
        setRowState(i, rows[i]);
        setRowTexts(i, rows[i]);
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
    if (rows.length !== drawn.keys.length || rowEls.length !== rows.length) return false;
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

// ---- Rows near the view -------------------------------------------------------------------------
// Only the chunks on or near the screen show their contents. Their rows get their flags only
// then, too: requesting an image costs even when it is cached, and thousands of rows share a
// few dozen flags. Scrolling moves the window at once.

const NEAR_VIEW_MARGIN_ROWS = 20;
const nearView = { from: 0, to: 0 }; // chunk indexes

function updateRowsNearView() {
    let [first, last] = visibleRowRange();
    // Not laid out yet (a hidden window): show the top of the list.
    if (dom.listBody.clientHeight === 0) [first, last] = [0, Math.min(rowEls.length, 1)];
    const from = Math.floor(Math.max(0, first - NEAR_VIEW_MARGIN_ROWS) / ROWS_PER_CHUNK);
    const to = Math.min(chunkEls.length, Math.floor((last + NEAR_VIEW_MARGIN_ROWS) / ROWS_PER_CHUNK) + 1);
    for (let c = nearView.from; c < Math.min(nearView.to, chunkEls.length); c++) {
        if (c < from || c >= to) chunkEls[c].classList.add('is-far');
    }
    for (let c = from; c < to; c++) showChunk(c);
    nearView.from = from;
    nearView.to = to;
}

function showChunk(c) {
    const chunk = chunkEls[c];
    if (!chunk.classList.contains('is-far')) return;
    chunk.classList.remove('is-far');
    const end = Math.min(rowEls.length, (c + 1) * ROWS_PER_CHUNK);
    for (let i = c * ROWS_PER_CHUNK; i < end; i++) {
        fillRow(i);
        const flag = rowViews[i].parts.country.firstElementChild;
        if (flag && flag.dataset.src) {
            flag.src = flag.dataset.src;
            delete flag.dataset.src;
        }
    }
}

// Name marquees are measured on the animation frame after each drawing or patch, so that the
// finished layout is read; only rows on screen are measured (nobody can hover the others, and
// scrolling measures the rows it brings in).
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
    const [from, to] = visibleRowRange();
    const tracks = [];
    const overflow = [];
    for (let i = from; i < to; i++) {
        const parts = rowViews[i] && rowViews[i].parts;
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
function visibleRowRange() {
    const count = rowEls.length;
    const height = dom.listBody.clientHeight;
    if (count === 0 || height === 0) return [0, 0];
    const top = dom.listBody.scrollTop;
    const h = rowHeight();
    return [Math.min(count, Math.floor(top / h)), Math.min(count, Math.ceil((top + height) / h))];
}

// Row positions within the list body's scrolled content.
function rowTop(index) {
    return index * rowHeight();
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
