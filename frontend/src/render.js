// ---- Drawing and patching the list ---------------------------------------------------------
// Every row of `filtered` becomes a drawn element, and a drawn row stays the element of its
// server (by address) for as long as the server stays in the list: a live update moves and
// patches existing rows, makes rows only for new servers and removes only the rows of servers
// that left. So a tick keeps hover, marquees, text selection and loaded flags, and costs about
// what changed. Only a new tab draws the list anew (its rows differ in their remove button).
//
// Ten thousand rows must draw in a fraction of a second, so four things keep the work small:
// - The rows sit in the list body in chunks, every row with the same fixed height
//   (--row-height in the style sheet). Chunks far from the view skip style, layout and paint of
//   their contents (is-far). A chunk's size varies: an update leaves a row in its chunk and
//   puts a new row into the chunk of the row before it, so a tick touches only the chunks that
//   gain or lose rows (with chunks of one size, every add or remove would shift a row across
//   every later chunk, and each of those moves costs the engine a style pass over the chunk).
//   A chunk that grows too big is split; small chunks that hold no rows yet are merged.
// - A drawing creates only the empty chunks, each with its height. A chunk's row elements, with
//   their row-level state (selection, offline and favourite marks) and their cells (name,
//   labels, flag), are made when the chunk comes near the view, or in short slices right after
//   the drawing. Web engines spend several microseconds on every element they meet for the
//   first time, even one that is never laid out. A chunk holds either all of its rows or none.
// - Taking elements out of the document costs about as much as making them. A far chunk that
//   would lose or gain many rows (a filter) is hidden at once instead (parked) and a new, empty
//   chunk takes its place; its rows are taken back when their new chunk is made, and the rest
//   are taken apart in idle time.
// - A patch writes only what changed since the values a row shows; a row not filled yet takes
//   the current values when it is filled.

import { dom, selectedRow, state } from './state.js';
import { isUnpingable, latencyLabel, metaLine, playersLabel, serverKey, textOf } from './rows.js';
import { countryLabel, flagURL } from './geo.js';
import { scheduleVisiblePingReport } from './list.js';
import { followTooltipAnchors, hideCountryTooltip, hidePingTooltip } from './tooltips.js';

export { hideCountryTooltip, hidePingTooltip };

// What the list body shows: the tab of the last drawing, per position the key of the row, and
// per key its position.
const drawn = { tab: null, keys: [], index: new Map() };

// The size of the chunks a drawing makes, and the size beyond which an update splits a chunk.
const ROWS_PER_CHUNK = 50;
const MAX_ROWS_PER_CHUNK = 100;
const FILL_SLICE_MS = 8;
// Rows an update may add to or take from one far chunk that holds made rows, and from all of
// them together, before such a chunk is parked instead.
const FAR_CHUNK_CHANGES = 6;
const FAR_CHANGES_BUDGET = 250;
// Chunks with fewer made rows are cheap to change or remove at once, and are never parked.
const PARK_MIN_ROWS = 20;
const TEARDOWN_SLICE_MS = 4;

// Chunks in list order: { el, start, count, made, parked }. Per position the made row
// (undefined while its chunk is not made): its element, the values it shows, its chunk (home),
// and once its cells are filled the cell elements a patch writes to. Row elements are also
// found by their key, which is how an update finds a server's row again; a row of a listed
// server may wait outside the list (its chunk parked or not made) until its chunk is made.
let chunks = [];
let views = [];
let viewByKey = new Map();
let viewOfElement = new WeakMap();
let parked = [];
let fillFrame = 0;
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
// address twice (a directory can send that) still gives every row its own element.
function rowKeys(rows) {
    const keys = new Array(rows.length);
    const index = new Map();
    for (let i = 0; i < rows.length; i++) {
        let key = serverKey(rows[i]);
        if (index.has(key)) {
            let n = 2;
            while (index.has(`${key}\u0000${n}`)) n++;
            key = `${key}\u0000${n}`;
        }
        keys[i] = key;
        index.set(key, i);
    }
    return { keys, index };
}

// The chunk holding position i.
function chunkIndexAt(i) {
    let lo = 0;
    let hi = chunks.length - 1;
    while (lo < hi) {
        const mid = (lo + hi + 1) >> 1;
        if (chunks[mid].start <= i) lo = mid;
        else hi = mid - 1;
    }
    return lo;
}

function newChunk() {
    const el = document.createElement('div');
    el.className = 'list-chunk is-far';
    return { el, start: 0, count: 0, made: false, parked: false };
}

function setChunkHeight(chunk) {
    // The chunk's height stands in for rows that are not made or not laid out yet.
    const height = `${chunk.count * rowHeight()}px`;
    if (chunk.el.style.height !== height) chunk.el.style.height = height;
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
    // The source is set when the row's chunk comes near the view (showChunk).
    return url === '' ? '' :
        `<img class="cell-country__flag" width="20" height="14" decoding="async" alt="${escapeHTML(alt)}" data-src="${escapeHTML(url)}">`;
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

// Rows carry no index or id of their own: a live tick shifts the places of thousands of rows,
// and rewriting two attributes on each would cost more than the rest of the tick. The place
// of a row is found through its view (rowIndexOf); the selected row alone carries the id that
// the list's aria-activedescendant names.
function emptyRowMarkup(shown, removeLabel) {
    const id = shown.selected ? ` id="${rowId(shown.index)}"` : '';
    return `<div class="${rowClasses(shown, removeLabel)}"${id} role="option" aria-selected="${shown.selected}"></div>`;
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

// Makes the row elements of chunk c, with the state the rows have now. Rows of servers that
// have an element already (waiting since an update parked their chunk) get it back.
function makeChunkRows(c) {
    const chunk = chunks[c];
    if (chunk.made) return;
    chunk.made = true;
    const start = chunk.start;
    const end = start + chunk.count;
    let waiting = false;
    for (let i = start; i < end && !waiting; i++) waiting = viewByKey.has(drawn.keys[i]);
    if (waiting) {
        const far = chunk.el.classList.contains('is-far');
        const missing = [];
        for (let i = start; i < end; i++) if (!viewByKey.has(drawn.keys[i])) missing.push(i);
        makeRowViews(missing);
        for (let i = start; i < end; i++) {
            const view = viewByKey.get(drawn.keys[i]);
            view.home = chunk;
            views[i] = view;
            chunk.el.appendChild(view.el);
            setRowState(view, i, state.filtered[i]);
            setRowTexts(view, i, state.filtered[i], far);
        }
        return;
    }
    const removeLabel = removeLabelForTab(drawn.tab);
    let markup = '';
    for (let i = start; i < end; i++) {
        const shown = rowStateValues(state.filtered[i], i);
        views[i] = { key: drawn.keys[i], el: null, shown, parts: null, home: chunk, look: 0 };
        markup += emptyRowMarkup(shown, removeLabel);
    }
    chunk.el.innerHTML = markup;
    let i = start;
    for (let rowEl = chunk.el.firstElementChild; rowEl; rowEl = rowEl.nextElementSibling) {
        views[i].el = rowEl;
        viewByKey.set(views[i].key, views[i]);
        viewOfElement.set(rowEl, views[i]);
        i++;
    }
}

// New rows for the given positions of servers that have none, made from one piece of markup
// (parsing row by row costs several times more).
let rowTemplate = null;
function makeRowViews(positions) {
    if (positions.length === 0) return;
    const removeLabel = removeLabelForTab(drawn.tab);
    let markup = '';
    const shown = positions.map((i) => rowStateValues(state.filtered[i], i));
    for (const values of shown) markup += emptyRowMarkup(values, removeLabel);
    rowTemplate ||= document.createElement('template');
    rowTemplate.innerHTML = markup;
    let rowEl = rowTemplate.content.firstElementChild;
    for (let k = 0; k < positions.length; k++) {
        const view = { key: drawn.keys[positions[k]], el: rowEl, shown: shown[k], parts: null, home: null, look: 0 };
        viewByKey.set(view.key, view);
        viewOfElement.set(rowEl, view);
        rowEl = rowEl.nextElementSibling;
    }
}

function fillRow(i) {
    makeChunkRows(chunkIndexAt(i));
    const view = views[i];
    if (view.parts) return;
    view.row = state.filtered[i];
    view.look = lookVersion;
    view.el.innerHTML = rowCellsMarkup(view.row, view.shown, removeLabelForTab(drawn.tab));
    view.parts = locateRowParts(view.el);
}

// ---- Drawing -----------------------------------------------------------------------------------

export function renderList() {
    hideCountryTooltip();
    hidePingTooltip();
    stopBackgroundFill();
    stopTeardown();
    parked = [];
    const rows = state.filtered;
    drawn.tab = state.tab;
    ({ keys: drawn.keys, index: drawn.index } = rowKeys(rows));
    views = new Array(rows.length);
    viewByKey = new Map();
    viewOfElement = new WeakMap();
    lookChanged(); // rows made from here on show the look of now
    const chunkCount = Math.ceil(rows.length / ROWS_PER_CHUNK);
    dom.listBody.innerHTML = '<div class="list-chunk is-far"></div>'.repeat(chunkCount);
    const els = dom.listBody.children;
    chunks = new Array(chunkCount);
    for (let c = 0; c < chunkCount; c++) {
        const start = c * ROWS_PER_CHUNK;
        chunks[c] = { el: els[c], start, count: Math.min(ROWS_PER_CHUNK, rows.length - start), made: false, parked: false };
        setChunkHeight(chunks[c]);
    }
    nearChunks = new Set();
    nearRows.from = 0;
    nearRows.to = 0;
    updateRowsNearView();
    startBackgroundFill();
    afterListDrawn();
}

// Fills the remaining rows a slice per animation frame, after the frame that shows the new list,
// so that frames keep coming meanwhile. A hidden page pauses the filling; a row that is scrolled
// near the view is filled at once anyway.
function startBackgroundFill() {
    stopBackgroundFill();
    let next = 0;
    const slice = () => {
        fillFrame = 0;
        const until = performance.now() + FILL_SLICE_MS;
        while (next < views.length && performance.now() < until) {
            const end = Math.min(views.length, next + 25);
            for (; next < end; next++) {
                const view = views[next];
                if (!view || !view.parts) fillRow(next);
            }
        }
        if (next < views.length) fillFrame = requestAnimationFrame(slice);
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

// Marks the rows that stay in the chunk they were in: the longest run of rows whose old chunks
// do not go backwards (from[i] is the old chunk of row i, -1 for a new server). Every other row
// moves. A live tick keeps the order, so all of its kept rows stay.
function rowsThatStay(from) {
    const n = from.length;
    const stay = new Uint8Array(n);
    let last = -1;
    let ordered = true;
    for (let i = 0; i < n && ordered; i++) {
        if (from[i] < 0) continue;
        ordered = from[i] >= last;
        last = from[i];
    }
    if (ordered) {
        for (let i = 0; i < n; i++) stay[i] = from[i] >= 0 ? 1 : 0;
        return stay;
    }
    // Longest non-decreasing subsequence, in n log n.
    const tailValue = [];
    const tailRow = [];
    const before = new Int32Array(n).fill(-1);
    for (let i = 0; i < n; i++) {
        const v = from[i];
        if (v < 0) continue;
        let lo = 0;
        let hi = tailValue.length;
        while (lo < hi) {
            const mid = (lo + hi) >> 1;
            if (tailValue[mid] <= v) lo = mid + 1;
            else hi = mid;
        }
        before[i] = lo > 0 ? tailRow[lo - 1] : -1;
        tailValue[lo] = v;
        tailRow[lo] = i;
    }
    for (let i = tailValue.length ? tailRow[tailValue.length - 1] : -1; i >= 0; i = before[i]) stay[i] = 1;
    return stay;
}

// The chunks of the new list as pieces of positions, each naming the old chunk it keeps (-1
// for a new one): a row that stays keeps its chunk, any other row joins the chunk of the row
// before it (the first rows join the first kept chunk); pieces over MAX_ROWS_PER_CHUNK split.
function planChunks(keys) {
    const total = keys.length;
    const chunkAt = new Int32Array(drawn.keys.length);
    for (let c = 0; c < chunks.length; c++) chunkAt.fill(c, chunks[c].start, chunks[c].start + chunks[c].count);
    const from = new Int32Array(total);
    for (let i = 0; i < total; i++) {
        const p = drawn.index.get(keys[i]);
        from[i] = p === undefined ? -1 : chunkAt[p];
    }
    const stay = rowsThatStay(from);
    let current = -1;
    for (let i = 0; i < total && current < 0; i++) if (stay[i]) current = from[i];
    const runs = [];
    for (let i = 0; i < total; i++) {
        if (stay[i]) current = from[i];
        const last = runs[runs.length - 1];
        if (last && last.c === current) last.count++;
        else runs.push({ c: current, start: i, count: 1 });
    }
    const pieces = [];
    for (const run of runs) {
        if (run.count <= MAX_ROWS_PER_CHUNK) {
            pieces.push(run);
            continue;
        }
        for (let at = 0; at < run.count; at += ROWS_PER_CHUNK) {
            pieces.push({ c: at === 0 ? run.c : -1, start: run.start + at, count: Math.min(ROWS_PER_CHUNK, run.count - at) });
        }
    }
    return pieces;
}

// Hides a chunk with its rows at once; its rows are taken back or taken apart later.
function park(chunk) {
    chunk.parked = true;
    chunk.el.classList.add('is-parked');
    parked.push(chunk);
    scheduleTeardown();
}

function unmake(chunk) {
    for (let rowEl = chunk.el.firstElementChild; rowEl; rowEl = rowEl.nextElementSibling) {
        const view = viewOfElement.get(rowEl);
        if (view && view.home === chunk) view.home = null;
    }
    chunk.el.textContent = '';
    chunk.made = false;
}

function isLive(chunk) {
    return chunk !== null && !chunk.parked;
}

// Brings the drawn rows to `filtered`: rows of servers that left are removed, kept rows stay in
// their chunks where the order allows and are moved where it does not, new servers get new rows
// where their chunk is made, and every made row is patched.
export function patchListRows() {
    const rows = state.filtered;
    const { keys, index } = rowKeys(rows);
    const total = rows.length;
    const pieces = planChunks(keys);

    // Which chunk each piece becomes. A far chunk that would change by many rows is parked and
    // a new, empty one takes its piece.
    const used = new Uint8Array(chunks.length);
    const planned = [];
    let farChanges = 0;
    for (const piece of pieces) {
        let chunk = piece.c >= 0 ? chunks[piece.c] : null;
        if (chunk) {
            used[piece.c] = 1;
            const near = piece.start < nearRows.to && piece.start + piece.count > nearRows.from;
            if (chunk.made && chunk.count >= PARK_MIN_ROWS && !near) {
                let here = 0;
                for (let i = piece.start; i < piece.start + piece.count; i++) {
                    const view = viewByKey.get(keys[i]);
                    if (view && view.home === chunk) here++;
                }
                const changes = chunk.count - here + piece.count - here;
                farChanges += changes;
                if (changes > FAR_CHUNK_CHANGES || farChanges > FAR_CHANGES_BUDGET) {
                    park(chunk);
                    chunk = null;
                }
            } else if (chunk.made && !near && piece.count - chunk.count > FAR_CHUNK_CHANGES) {
                // A small far chunk that grows much lets its few rows wait, and is made later.
                unmake(chunk);
            }
        }
        chunk ||= newChunk();
        const last = planned[planned.length - 1];
        if (last && !last.made && !chunk.made && last.next + piece.count <= ROWS_PER_CHUNK) {
            // Two small chunks without rows become one.
            last.next += piece.count;
            if (chunk.el.parentNode) chunk.el.remove();
            continue;
        }
        chunk.start = piece.start;
        chunk.next = piece.count;
        planned.push(chunk);
    }
    for (let c = 0; c < chunks.length; c++) {
        if (used[c] || chunks[c].parked) continue;
        if (chunks[c].made && chunks[c].count >= PARK_MIN_ROWS) park(chunks[c]);
        else chunks[c].el.remove(); // its rows go with it, or move on below
    }

    // Rows of servers that left go (those in parked chunks are taken apart later).
    for (const [key, view] of viewByKey) {
        if (index.has(key)) continue;
        if (isLive(view.home)) view.el.remove();
        viewByKey.delete(key);
    }
    // Rows bound for chunks not made wait outside the list.
    for (const chunk of planned) {
        if (chunk.made) continue;
        for (let i = chunk.start; i < chunk.start + chunk.next; i++) {
            const view = viewByKey.get(keys[i]);
            if (view && isLive(view.home)) {
                view.el.remove();
                view.home = null;
            }
        }
    }

    drawn.tab = state.tab;
    drawn.keys = keys;
    drawn.index = index;
    lookChanged();

    // Made chunks take their rows in order: a row already in place stays, others are moved in
    // (from another chunk, a parked one or outside), new servers get new rows. What is left
    // after a chunk's rows belongs to later chunks, which take it.
    const next = new Array(total);
    const missing = [];
    for (const chunk of planned) {
        chunk.count = chunk.next;
        if (!chunk.made) continue;
        for (let i = chunk.start; i < chunk.start + chunk.count; i++) if (!viewByKey.has(keys[i])) missing.push(i);
    }
    makeRowViews(missing);
    for (const chunk of planned) {
        if (!chunk.made) continue;
        let cursor = chunk.el.firstElementChild;
        for (let i = chunk.start; i < chunk.start + chunk.count; i++) {
            const view = viewByKey.get(keys[i]);
            view.home = chunk;
            next[i] = view;
            if (view.el === cursor) cursor = cursor.nextElementSibling;
            else chunk.el.insertBefore(view.el, cursor);
        }
    }
    // Chunk elements in order; kept chunks never move, new ones are put between them.
    let cursor = dom.listBody.firstElementChild;
    for (const chunk of planned) {
        while (cursor && cursor.classList.contains('is-parked')) cursor = cursor.nextElementSibling;
        if (chunk.el === cursor) cursor = cursor.nextElementSibling;
        else dom.listBody.insertBefore(chunk.el, cursor);
        setChunkHeight(chunk);
    }
    chunks = planned;
    views = next;
    unmarkSelectionOutside();
    for (const chunk of chunks) {
        if (!chunk.made) continue;
        const far = chunk.el.classList.contains('is-far');
        for (let i = chunk.start; i < chunk.start + chunk.count; i++) {
            setRowState(views[i], i, rows[i]);
            setRowTexts(views[i], i, rows[i], far);
        }
    }
    // The view did not move: the chunks near it are known without asking for a layout, which
    // after this many moves would cost more than the whole patch. A list that had no rows near
    // the view (it was empty) finds them now; any other shift is settled on the next frame.
    if (nearRows.to === 0) {
        updateRowsNearView();
    } else {
        const shown = new Set();
        if (total > 0) {
            const to = Math.min(chunkIndexAt(Math.min(total, nearRows.to) - 1) + 1, chunks.length);
            for (let c = chunkIndexAt(Math.min(nearRows.from, total - 1)); c < to; c++) {
                showChunk(c);
                shown.add(chunks[c]);
            }
        }
        for (const chunk of nearChunks) if (!shown.has(chunk)) chunk.el.classList.add('is-far');
        nearChunks = shown;
        scheduleNearViewUpdate();
    }
    startBackgroundFill();
    afterListDrawn();
    // A tooltip whose row stayed stays; one whose row left goes.
    followTooltipAnchors();
}

// Takes the parked chunks apart in idle time, a few rows per slice: rows of servers that are
// still listed are kept (outside the list) until their chunk is made.
let teardownHandle = 0;
const idle = (fn) => (window.requestIdleCallback ? window.requestIdleCallback(fn, { timeout: 1000 }) : setTimeout(fn, 16));
const cancelIdle = (handle) => (window.cancelIdleCallback ? window.cancelIdleCallback(handle) : clearTimeout(handle));

function scheduleTeardown() {
    if (!teardownHandle && parked.length) teardownHandle = idle(teardownSlice);
}

function stopTeardown() {
    if (teardownHandle) cancelIdle(teardownHandle);
    teardownHandle = 0;
}

function teardownSlice() {
    teardownHandle = 0;
    const until = performance.now() + TEARDOWN_SLICE_MS;
    while (parked.length && performance.now() < until) {
        const chunk = parked[parked.length - 1];
        for (let n = 0; n < 10; n++) {
            const rowEl = chunk.el.lastElementChild;
            if (!rowEl) break;
            rowEl.remove();
            const view = viewOfElement.get(rowEl);
            if (view && view.home === chunk) view.home = null;
        }
        if (!chunk.el.firstElementChild) {
            chunk.el.remove();
            parked.pop();
        }
    }
    scheduleTeardown();
}

let nearViewFrame = 0;

function scheduleNearViewUpdate() {
    if (nearViewFrame) return;
    nearViewFrame = requestAnimationFrame(() => {
        nearViewFrame = 0;
        updateRowsNearView();
    });
}

export function markRowSelected(i, selected) {
    const view = views[i];
    if (view) markViewSelected(view, i, selected);
}

// The row marked selected last. When it leaves the list's rows (its chunk parked or not made),
// it gives up the mark, so that the id that names the selection stays unique.
let selectedView = null;

function markViewSelected(view, i, selected) {
    const shown = view.shown;
    if (shown.selected === selected) return;
    shown.selected = selected;
    view.el.classList.toggle('is-selected', selected);
    view.el.setAttribute('aria-selected', selected ? 'true' : 'false');
    if (selected) {
        view.el.id = rowId(i);
        selectedView = view;
    } else {
        view.el.removeAttribute('id');
    }
}

function unmarkSelectionOutside() {
    if (selectedView && views[selectedView.shown.index] !== selectedView) markViewSelected(selectedView, -1, false);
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
// a tick) and whose look did not change otherwise (see lookChanged) is left alone.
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

// Flags depend on the directory's origin and the known country names besides the row. Each
// filled row remembers the look it shows (a row waiting outside the list may miss a change).
let lookSource = { apiBase: null, countries: null };
let lookVersion = 1;

function lookChanged() {
    const countries = state.locations.countries;
    if (lookSource.apiBase === state.apiBase && lookSource.countries === countries) return;
    lookSource = { apiBase: state.apiBase, countries };
    lookVersion++;
}

// A row whose cells are not filled yet takes the current values when it is filled. `far`: its
// chunk is away from the view, so a new flag waits to be requested.
function setRowTexts(view, i, row, far) {
    if (!view.parts) return;
    const { shown, parts } = view;
    const unchanged = view.look === lookVersion && shown.star === shown.favorite && sameShownFields(view.row, row);
    view.row = row;
    view.look = lookVersion;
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
    applyFlag(view, row, far);
}

// The flag follows the row's country and the directory's origin. An image whose source did not
// change is left alone, so it is neither requested nor decoded again.
function applyFlag(view, row, far) {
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
            if (far) {
                img.removeAttribute('src');
                img.dataset.src = url;
            } else {
                delete img.dataset.src;
                img.src = url;
            }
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
    scheduleVisiblePingReport();
}

export function updateListActiveDescendant() {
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
const nearRows = { from: 0, to: 0 }; // positions whose chunks show their contents
let nearChunks = new Set();

export function updateRowsNearView() {
    let [first, last] = visibleRowRange();
    // Not laid out yet (a hidden window): show the top of the list.
    if (dom.listBody.clientHeight === 0) [first, last] = [0, Math.min(views.length, 1)];
    const from = Math.max(0, first - NEAR_VIEW_MARGIN_ROWS);
    const to = Math.min(views.length, last + NEAR_VIEW_MARGIN_ROWS);
    const shown = new Set();
    if (to > from) {
        const end = chunkIndexAt(to - 1) + 1;
        for (let c = chunkIndexAt(from); c < end; c++) {
            showChunk(c);
            shown.add(chunks[c]);
        }
    }
    for (const chunk of nearChunks) if (!shown.has(chunk)) chunk.el.classList.add('is-far');
    nearChunks = shown;
    nearRows.from = from;
    nearRows.to = to;
}

function showChunk(c) {
    const chunk = chunks[c];
    if (chunk.el.classList.contains('is-far')) chunk.el.classList.remove('is-far');
    showChunkRows(c);
}

// Makes and fills the rows of a chunk near the view and gives their flags their sources.
function showChunkRows(c) {
    const chunk = chunks[c];
    for (let i = chunk.start; i < chunk.start + chunk.count; i++) {
        fillRow(i);
        const flag = views[i].parts.country.firstElementChild;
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
