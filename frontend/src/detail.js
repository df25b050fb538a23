// ---- Server detail dialog ----------------------------------------------------------------------
// A double click on a row opens the dialog with what the row knows, then asks the back end for
// the detail; a refresh asks again and shows what changed as badges. Every text that reaches the
// dialog comes from strangers (names, maps, players) and is set as text, never as markup.

import { bridgeReady, callBackend, errorText } from './bridge.js';
import { NO_VALUE, changed, state } from './state.js';
import { dom } from './dom.js';
import { answeredUnder2ms, humanPlayers, isUnpingable, latencyLabel, numberOr0, playersLabel, serverKey, textOf } from './rows.js';
import * as geo from './geo.js';
import { setStatus } from './status.js';
import { rowIndexOf } from './render.js';
import { connectServer, drawSeatWait } from './connect.js';
import { showLatencyHistory } from './sparkline.js';

export const COPY_RESET_MS = 2000;
export const FALLBACK_MAP = 'de_dust2';
const UNPINGABLE_TITLE =
    'No answer to ping (ICMP), to the game’s own server query (A2S) or to a connection on its game port, so we cannot show its latency. The server may still be online and playable: it blocks all three on its end.';
const UNDER_2MS_TITLE =
    'This server answered in under 2 ms (the same machine or your local network), faster than the list can show.';
export const OFFLINE_LABEL = 'Offline';

// Each opening gets a token; an answer is drawn only while its opening still shows its address,
// so a slow answer never paints another server (or a closed dialog).
let openingToken = 0;

function el(id) {
    return document.getElementById(id);
}

function apiBaseWithoutSlash() {
    return textOf(state.apiBase).trim().replace(/\/+$/, '');
}

export function mapImageURL(map) {
    const name = textOf(map).trim() || FALLBACK_MAP;
    return `${apiBaseWithoutSlash()}/img/maps/${encodeURIComponent(name)}.webp`;
}

export function countryPageURL(code) {
    const base = apiBaseWithoutSlash();
    const cc = textOf(code).trim().toLowerCase();
    if (base === '' || cc === '') return '';
    return `${base}/country/${encodeURIComponent(cc)}`;
}

// "1:02:03", "62:03" and "3723" are all 3723 seconds; an empty or unreadable time is null (it
// sorts after every readable one, in either direction: read as 0 it stood first as the shortest).
export function parsePlayerTimeSeconds(value) {
    const text = textOf(value).trim();
    if (text === '') return null;
    const parts = text.split(':').map((p) => (p.trim() === '' ? 0 : Number(p)));
    if (parts.some((n) => !Number.isFinite(n))) return null;
    if (parts.length === 3) return parts[0] * 3600 + parts[1] * 60 + parts[2];
    if (parts.length === 2) return parts[0] * 60 + parts[1];
    return parts[0];
}

function scoreOf(player) {
    const n = Number(player && player.score);
    return Number.isFinite(n) ? n : 0;
}

const collator = new Intl.Collator();

// A sorted copy: by the key, ties by name in the user's collation; descending reverses the whole
// comparison, tie included.
export function sortModalPlayers(players, sort) {
    const key = sort && sort.key === 'time' ? 'time' : 'score';
    const sign = sort && sort.asc ? 1 : -1;
    const valueOf = key === 'time' ? (p) => parsePlayerTimeSeconds(p && p.time) : scoreOf;
    // Each player's key and name are read once, not at every comparison: a long list would
    // otherwise parse every time text some twenty times over.
    const keyed = players.map((p) => ({ p, v: valueOf(p), name: textOf(p && p.name) }));
    keyed.sort((a, b) => {
        if ((a.v === null) !== (b.v === null)) return a.v === null ? 1 : -1;
        const d = a.v === null ? 0 : a.v - b.v;
        const c = d !== 0 ? d : collator.compare(a.name, b.name);
        return sign * c;
    });
    return keyed.map((k) => k.p);
}

// What the dialog shows of a server, to compare the next refresh with: the badges tell what
// changed since the player last looked, not since the list last moved (in hub mode the list has
// taken the new values long before the refresh, and a comparison with it showed nothing).
export function shownValues(row) {
    const r = row && typeof row === 'object' ? row : {};
    return {
        ping: numberOr0(r.ping),
        ping_label: textOf(r.ping_label),
        players_label: textOf(r.players_label) || playersLabel(r),
        online_players: numberOr0(r.online_players),
        max_players: numberOr0(r.max_players),
        bots: numberOr0(r.bots),
        map: textOf(r.map),
        mod: textOf(r.mod),
        online: r.online === true,
    };
}

// The changes from what the dialog showed to a refreshed detail, by the back end's rules for its
// own comparison (a latency below 2 ms is none; humans are players less bots).
export function changesSince(shown, detail) {
    const d = detail && typeof detail === 'object' ? detail : {};
    const before = shownValues(shown);
    const now = shownValues(d);
    const humans = humanPlayers(now) - humanPlayers(before);
    return {
        ping_delta: before.ping >= 2 && now.ping >= 2 ? now.ping - before.ping : null,
        online_players_delta: humans !== 0 ? humans : null,
        map_changed: before.map !== '' && now.map !== '' && before.map !== now.map,
        mod_changed: before.mod !== '' && now.mod !== '' && before.mod !== now.mod,
        online_changed: before.online !== now.online,
    };
}

// The badge texts and kinds; a badge without text is hidden. A server that is offline now gets
// one badge that says so, not latency and player deltas beside values it no longer has.
export function modalBadges(detail, previous, changes) {
    const none = { text: '', kind: '' };
    const out = { ping: none, players: none, map: none, mod: none };
    if (!changes || typeof changes !== 'object') return out;
    const prev = previous && typeof previous === 'object' ? previous : {};
    const now = detail && typeof detail === 'object' ? detail : {};
    if (now.online === false) {
        if (prev.online === true) out.ping = { text: 'went offline', kind: 'worse' };
        return out;
    }
    const isDelta = (v) => typeof v === 'number' && Number.isFinite(v) && v !== 0;
    const signed = (n) => (n > 0 ? `+${n}` : `${n}`);
    const was = (before, after) => {
        const b = textOf(before);
        const a = textOf(after);
        return b !== '' && a !== '' && b !== a ? { text: `was ${b}`, kind: 'changed' } : none;
    };
    if (isDelta(changes.ping_delta)) {
        out.ping = { text: `${signed(changes.ping_delta)} ms`, kind: changes.ping_delta < 0 ? 'better' : 'worse' };
    } else {
        out.ping = was(prev.ping_label, now.ping_label);
    }
    if (isDelta(changes.online_players_delta)) {
        const d = changes.online_players_delta;
        out.players = { text: signed(d), kind: d > 0 ? 'better' : 'worse' };
    } else {
        out.players = was(prev.players_label, now.players_label);
    }
    if (changes.map_changed === true && textOf(prev.map) !== '') out.map = { text: `was ${textOf(prev.map)}`, kind: 'changed' };
    if (changes.mod_changed === true && textOf(prev.mod) !== '') out.mod = { text: `was ${textOf(prev.mod)}`, kind: 'changed' };
    return out;
}

function setModalDelta(id, badge) {
    const node = el(id);
    node.classList.remove('is-better', 'is-worse', 'is-changed');
    if (!badge || badge.text === '') {
        node.textContent = '';
        node.hidden = true;
        return;
    }
    node.textContent = badge.text;
    node.classList.add(`is-${badge.kind}`);
    node.hidden = false;
}

export function applyModalChanges(detail, previous, changes) {
    const b = modalBadges(detail, previous, changes);
    setModalDelta('server-modal-ping-delta', b.ping);
    setModalDelta('server-modal-players-delta', b.players);
    setModalDelta('server-modal-map-delta', b.map);
    setModalDelta('server-modal-mod-delta', b.mod);
}

function setModalMapImage(map) {
    const img = el('server-modal-map-img');
    const name = textOf(map).trim() || FALLBACK_MAP;
    delete img.dataset.fallback;
    img.alt = `Map: ${name}`;
    img.src = mapImageURL(name);
}

function onMapImageError() {
    const img = el('server-modal-map-img');
    if (img.dataset.fallback === '1') return;
    img.dataset.fallback = '1';
    img.src = mapImageURL(FALLBACK_MAP);
}

function regionLineOf(row) {
    // The country helpers own the region line; until they offer it, the continent stands in.
    if (typeof geo.countryRegionLine === 'function') return textOf(geo.countryRegionLine(row));
    return textOf(row.continent).trim();
}

function setModalCountryLink(row) {
    const link = el('server-modal-country');
    const code = textOf(row && row.location).trim().toUpperCase();
    if (code === '') {
        link.textContent = NO_VALUE;
        link.setAttribute('href', '#');
        link.classList.add('is-disabled');
        return;
    }
    const name = textOf(geo.countryLabel(row));
    const region = regionLineOf(row);
    link.textContent = region !== '' ? `${name} (${region})` : name;
    link.setAttribute('href', countryPageURL(code) || '#');
    link.classList.remove('is-disabled');
}

export function updateModalPingDisplay(row) {
    const node = el('server-modal-ping');
    const offline = !!row && row.online === false;
    node.textContent = offline ? OFFLINE_LABEL : latencyLabel(row || {});
    node.classList.toggle('is-offline', offline);
    const title = !row || offline ? '' : isUnpingable(row) ? UNPINGABLE_TITLE : answeredUnder2ms(row) ? UNDER_2MS_TITLE : '';
    node.classList.toggle('is-unpingable', !!row && !offline && isUnpingable(row));
    if (title !== '') node.title = title;
    else node.removeAttribute('title');
}

// The players table shows at most this many rows (the first by the current sort) and a line
// saying how many more there are: a directory may list any number of players, and drawing
// them all froze the page.
export const MODAL_PLAYERS_SHOWN = 256;

// What the back end said about the directory's answer for the server (it named another server);
// shown above the players until the next answer.
let modalServerNote = '';

function wideRow(text, className) {
    const tr = document.createElement('tr');
    const td = document.createElement('td');
    td.className = className;
    td.colSpan = 3;
    td.textContent = text;
    tr.appendChild(td);
    return tr;
}

// The table's rows in one fragment, the server note first: no spread of a list of rows into one
// call, whose length the engine's stack bounds.
function fillPlayersBody(rows) {
    const fragment = document.createDocumentFragment();
    if (modalServerNote !== '') fragment.appendChild(wideRow(modalServerNote, 'server-modal__empty'));
    for (const tr of rows) fragment.appendChild(tr);
    el('server-modal-players-body').replaceChildren(fragment);
}

function messageRow(text, className) {
    fillPlayersBody([wideRow(text, className)]);
}

function drawModalSortHeaders() {
    const sort = state.modalPlayerSort;
    for (const key of ['score', 'time']) {
        const btn = el(`modal-sort-${key}`);
        const active = sort.key === key;
        btn.classList.toggle('is-active', active);
        btn.classList.toggle('is-asc', active && sort.asc);
        btn.classList.toggle('is-desc', active && !sort.asc);
    }
}

export function renderModalPlayers() {
    const sorted = sortModalPlayers(state.modalPlayers, state.modalPlayerSort);
    const rows = sorted.slice(0, MODAL_PLAYERS_SHOWN).map((p) => {
        const tr = document.createElement('tr');
        const name = textOf(p && p.name);
        const score = p && p.score !== undefined && p.score !== null ? textOf(p.score) : '0';
        const time = textOf(p && p.time);
        for (const text of [name || NO_VALUE, score, time || NO_VALUE]) {
            const td = document.createElement('td');
            td.textContent = text;
            tr.appendChild(td);
        }
        return tr;
    });
    const more = sorted.length - rows.length;
    if (more > 0) rows.push(wideRow(`${more.toLocaleString('en-US')} more`, 'server-modal__empty server-modal__more'));
    fillPlayersBody(rows);
    drawModalSortHeaders();
}

function setModalPlayerSort(key) {
    const sort = state.modalPlayerSort;
    if (sort.key === key) {
        sort.asc = !sort.asc;
    } else {
        state.modalPlayerSort = { key, asc: key === 'time' };
    }
    renderModalPlayers();
}

// What the dialog last showed of its server (at the opening, and at each detail drawn): the
// next refresh's badges compare with it.
let modalShown = null;

// The title can be longer than the dialog: its tooltip holds the whole name.
function setModalTitle(text) {
    const title = el('server-modal-title');
    title.textContent = text;
    title.title = text;
}

// A server the back end does not know any more (it left the list, the directory has no answer)
// comes back as its address alone; the dialog keeps what the row (History, Favorites) knew.
const NOT_LISTED_NOTE = 'This server is not in the current list; the values above are the last ones known.';

// A refresh also asks the server itself: the dialog says whose values it shows, and lists the
// server's rules (collapsed until opened). Every text is a stranger's: set as text only.
function applyModalLive(detail) {
    const source = el('server-modal-source');
    source.textContent = detail.live === true ? 'Live from the server' : 'From the directory';
    source.classList.toggle('is-live', detail.live === true);
    source.hidden = false;
    const rules = Array.isArray(detail.rules) ? detail.rules : [];
    const body = el('server-modal-rules-body');
    body.replaceChildren(...rules.map((r) => {
        const tr = document.createElement('tr');
        for (const text of [textOf(r && r.name), textOf(r && r.value)]) {
            const td = document.createElement('td');
            td.textContent = text;
            tr.appendChild(td);
        }
        return tr;
    }));
    el('server-modal-rules').hidden = rules.length === 0;
}

export function applyServerModalDetail(detail, previous, changes, hasChanges = false) {
    if (!detail || typeof detail !== 'object') return;
    applyModalLive(detail);
    const shown = state.modalServer;
    const address = textOf(detail.address) || serverKey(shown);
    const known = detail.listed !== false || !shown;
    if (known) {
        setModalTitle(textOf(detail.name) || address || 'Server');
        el('server-modal-ip').value = textOf(detail.address) || address;
        el('server-modal-mod').textContent = textOf(detail.mod) || NO_VALUE;
        el('server-modal-map').textContent = textOf(detail.map) || NO_VALUE;
        setModalMapImage(detail.map);
        el('server-modal-players').textContent = textOf(detail.players_label) || NO_VALUE;
    }

    if (shown && known) {
        for (const key of ['name', 'map', 'mod', 'online_players', 'max_players', 'bots', 'ping', 'ping_label', 'online']) {
            if (detail[key] !== undefined) shown[key] = detail[key];
        }
        if (detail.players_label !== undefined) shown.players_label = detail.players_label;
        setModalCountryLink(shown);
        updateModalPingDisplay(shown);
    } else if (!shown) {
        updateModalPingDisplay(detail);
    }

    const page = el('server-modal-page');
    const pageURL = textOf(detail.page_url);
    if (pageURL !== '') {
        page.setAttribute('href', pageURL);
        page.classList.remove('is-loading');
    }

    if (hasChanges) applyModalChanges(known ? detail : shown, previous, known ? changes : null);
    if (known) modalShown = shownValues(shown || detail);

    const notes = [textOf(detail.server_error), known ? '' : NOT_LISTED_NOTE].filter(Boolean);
    modalServerNote = notes.join(' ');
    if (textOf(detail.players_error) !== '') {
        messageRow(textOf(detail.players_error), 'server-modal__empty');
        return;
    }
    state.modalPlayers = Array.isArray(detail.players) ? detail.players : [];
    if (state.modalPlayers.length === 0) {
        messageRow('No players online or list unavailable.', 'server-modal__empty');
        drawModalSortHeaders();
        return;
    }
    renderModalPlayers();
}

// Whether an answer for `address` belongs to the opening `token` that is still on screen.
function stillShowing(token, address) {
    return token === openingToken && state.modalServer !== null && serverKey(state.modalServer) === address;
}

async function loadServerModalDetail(address, token) {
    if (!bridgeReady()) return;
    try {
        const detail = await callBackend('GetServerDetail', address);
        if (stillShowing(token, address)) applyServerModalDetail(detail, null, null, false);
    } catch (err) {
        if (stillShowing(token, address)) messageRow(errorText(err), 'server-modal__empty');
    }
}

export function resetCopyButton() {
    if (state.copyResetTimer !== null) clearTimeout(state.copyResetTimer);
    state.copyResetTimer = null;
    const btn = el('server-modal-copy');
    btn.classList.remove('is-copied');
    btn.title = 'Copy IP';
    el('server-modal-copy-icon').className = 'fa-regular fa-copy';
    el('server-modal-copy-label').textContent = 'Copy';
}

async function copyServerModalIP() {
    const text = el('server-modal-ip').value;
    if (text === '') return;
    try {
        if (bridgeReady()) {
            await callBackend('CopyText', text);
        } else {
            await navigator.clipboard.writeText(text);
        }
    } catch (err) {
        setStatus(`Copy failed: ${errorText(err)}`, true);
        return;
    }
    const btn = el('server-modal-copy');
    btn.classList.add('is-copied');
    btn.title = 'Copied';
    el('server-modal-copy-icon').className = 'fa-solid fa-check';
    el('server-modal-copy-label').textContent = 'Copied';
    if (state.copyResetTimer !== null) clearTimeout(state.copyResetTimer);
    state.copyResetTimer = setTimeout(resetCopyButton, COPY_RESET_MS);
}

export function closeServerModal() {
    dom.serverModal.classList.add('hidden');
    state.modalServer = null;
    resetCopyButton();
}

export function openServerModal(row) {
    const address = serverKey(row);
    if (!row || address === '') return;
    const token = ++openingToken;
    state.modalServer = { ...row };
    state.modalPlayers = [];
    state.modalPlayerSort = { key: 'score', asc: false };
    modalShown = shownValues(row);

    setModalTitle(textOf(row.name) || 'Server');
    el('server-modal-ip').value = address;
    el('server-modal-mod').textContent = textOf(row.mod) || NO_VALUE;
    el('server-modal-map').textContent = textOf(row.map) || NO_VALUE;
    setModalMapImage(row.map);
    setModalCountryLink(row);
    el('server-modal-players').textContent = playersLabel(row);
    updateModalPingDisplay(row);

    applyModalChanges(null, null, null);
    const page = el('server-modal-page');
    page.setAttribute('href', '#');
    page.classList.add('is-loading');
    modalServerNote = '';
    messageRow('Loading players…', 'server-modal__loading');
    resetCopyButton();
    drawRefreshBusy();

    dom.serverModal.classList.remove('hidden');
    loadServerModalDetail(address, token);
    drawSeatWait();
    const latency = el('server-modal-latency');
    latency.hidden = true;
    showLatencyHistory(latency, address, () => stillShowing(token, address));
}

// The addresses with a refresh under way. The busy look belongs to the server being refreshed:
// a dialog opened meanwhile for another server can refresh its own.
const refreshing = new Set();

function drawRefreshBusy() {
    const busy = state.modalServer !== null && refreshing.has(serverKey(state.modalServer));
    const btn = el('server-modal-refresh');
    btn.disabled = busy;
    btn.classList.toggle('is-loading', busy);
    el('server-modal-refresh-icon').classList.toggle('fa-spin', busy);
}

async function refreshServerModal() {
    const shown = state.modalServer;
    if (!shown || !bridgeReady()) return;
    const address = serverKey(shown);
    if (refreshing.has(address)) return;
    const token = openingToken;
    refreshing.add(address);
    drawRefreshBusy();
    try {
        const detail = await callBackend('RefreshServerDetail', address);
        if (stillShowing(token, address)) {
            const d = detail && typeof detail === 'object' ? detail : null;
            const before = modalShown;
            applyServerModalDetail(d, before, changesSince(before, d), true);
            showLatencyHistory(el('server-modal-latency'), address, () => stillShowing(token, address));
        }
        changed();
    } catch (err) {
        setStatus(`Refresh failed: ${errorText(err)}`, true);
    } finally {
        refreshing.delete(address);
        drawRefreshBusy();
    }
}

// The connect button shows that a join is under way: a name look-up can take seconds.
async function connectFromModal() {
    const shown = state.modalServer;
    const btn = el('server-modal-connect');
    if (!shown || btn.classList.contains('is-busy')) return;
    btn.classList.add('is-busy');
    btn.setAttribute('aria-busy', 'true');
    try {
        await connectServer(shown);
    } finally {
        btn.classList.remove('is-busy');
        btn.removeAttribute('aria-busy');
    }
}

// The two links open outside the page; "#" (not loaded yet, no country) opens nothing.
function onModalLinkClick(event) {
    const link = event.currentTarget;
    const href = link.getAttribute('href') || '';
    event.preventDefault();
    event.stopPropagation();
    if (href === '' || href === '#' || !bridgeReady()) return;
    let url;
    try {
        url = new URL(href, document.baseURI).href;
    } catch {
        return;
    }
    callBackend('OpenURL', url).catch((err) => setStatus(`Open link failed: ${errorText(err)}`, true));
}

// A UI state that holds the shown server updates its latency; nothing else of the dialog.
export function syncServerModalFromUIState(servers) {
    const shown = state.modalServer;
    if (!shown) return;
    const address = serverKey(shown);
    const live = servers.find((row) => serverKey(row) === address);
    if (!live) return;
    for (const key of ['ping', 'ping_label', 'ping_probe_done', 'ping_ok', 'online']) shown[key] = live[key];
    updateModalPingDisplay(shown);
}

export function wireServerModal() {
    // The second press of a double click would select a word of the row (its map name) as text;
    // dragging over a row still selects.
    dom.listBody.addEventListener('mousedown', (event) => {
        const target = event.target instanceof Element ? event.target : null;
        if (event.detail > 1 && target && target.closest('.server-row')) event.preventDefault();
    });
    dom.listBody.addEventListener('dblclick', (event) => {
        const target = event.target instanceof Element ? event.target : null;
        const rowEl = target && target.closest('.server-row');
        if (!rowEl || target.closest('.row-remove')) return;
        const index = rowIndexOf(rowEl);
        if (index >= 0) openServerModal(state.filtered[index]);
    });
    el('server-modal-map-img').addEventListener('error', onMapImageError);
    el('server-modal-copy').addEventListener('click', copyServerModalIP);
    el('server-modal-refresh').addEventListener('click', refreshServerModal);
    el('server-modal-connect').addEventListener('click', connectFromModal);
    el('server-modal-page').addEventListener('click', onModalLinkClick);
    el('server-modal-country').addEventListener('click', onModalLinkClick);
    for (const key of ['score', 'time']) el(`modal-sort-${key}`).addEventListener('click', () => setModalPlayerSort(key));
}
