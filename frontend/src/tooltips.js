// ---- List tooltips -----------------------------------------------------------------------------
// A flag tells its country, and an unpingable latency why it shows no number, in a tooltip
// while the pointer rests on the cell. Both listen on the list body, so rows made or moved
// later need nothing of their own. A tooltip belongs to its anchor cell: leaving the cell,
// scrolling the list or drawing it anew hides it; a live patch that keeps the cell keeps it.

import { state } from './state.js';
import { dom } from './dom.js';
import { UNREACHABLE_PING, pingValue, serverKey, textOf } from './rows.js';
import { fetchLatencyHistory } from './sparkline.js';
import { countryLabel, countryRegionLine, flagURL, setFlagSource } from './geo.js';
import { rowIndexOf } from './render.js';

const EDGE = 8;
const COUNTRY_GAP = 12;
const PING_GAP = 10;

function makeTip(tooltipKey, cellSelector, place) {
    return { tooltipKey, cellSelector, place, anchor: null, frame: 0 };
}

const countryTip = makeTip('countryTooltip', '.cell-country', placeCountryTooltip);
const pingTip = makeTip('pingTooltip', '.cell-latency[data-ping-tip]', placePingTooltip);
// A measured latency tells whether it holds steady, once the back end has enough measurements.
const latencyTip = makeTip('latencyTooltip', '.cell-latency:not([data-ping-tip])', placePingTooltip);
const TIPS = [countryTip, pingTip, latencyTip];
// The latency cell under the pointer while its history is asked for.
let latencyPending = null;

function hide(tip) {
    if (tip.frame) cancelAnimationFrame(tip.frame);
    tip.frame = 0;
    tip.anchor = null;
    const tooltip = dom[tip.tooltipKey];
    if (!tooltip) return;
    tooltip.classList.remove('is-visible');
    tooltip.setAttribute('aria-hidden', 'true');
}

export function hideCountryTooltip() {
    hide(countryTip);
}

export function hidePingTooltip() {
    hide(pingTip);
    hide(latencyTip);
    latencyPending = null;
}

function reveal(tip, cell) {
    tip.anchor = cell;
    const tooltip = dom[tip.tooltipKey];
    tooltip.classList.add('is-visible');
    tooltip.setAttribute('aria-hidden', 'false');
    placeNow(tip);
}

function placeNow(tip) {
    if (!tip.anchor) return;
    const tooltip = dom[tip.tooltipKey];
    const pos = tip.place(tip.anchor.getBoundingClientRect(), tooltip.getBoundingClientRect(), window.innerWidth, window.innerHeight);
    tooltip.style.left = `${pos.left}px`;
    tooltip.style.top = `${pos.top}px`;
}

// One placement per animation frame however fast the pointer moves.
function schedulePlacement(tip) {
    if (tip.frame) cancelAnimationFrame(tip.frame);
    tip.frame = requestAnimationFrame(() => {
        tip.frame = 0;
        placeNow(tip);
    });
}

// Right of the flag and centred on it; left of it when the right side has no room.
export function placeCountryTooltip(anchor, tip, width, height) {
    let left = anchor.right + COUNTRY_GAP;
    if (left + tip.width > width - EDGE) left = anchor.left - COUNTRY_GAP - tip.width;
    const top = anchor.top + anchor.height / 2 - tip.height / 2;
    return clampToWindow(left, top, tip, width, height);
}

// Centred above the cell; below it when the top has no room.
export function placePingTooltip(anchor, tip, width, height) {
    const left = anchor.left + anchor.width / 2 - tip.width / 2;
    let top = anchor.top - PING_GAP - tip.height;
    if (top < EDGE) top = anchor.bottom + PING_GAP;
    return clampToWindow(left, top, tip, width, height);
}

// The lower bound wins in a window too small for the tooltip.
function clampToWindow(left, top, tip, width, height) {
    return {
        left: Math.max(EDGE, Math.min(left, width - tip.width - EDGE)),
        top: Math.max(EDGE, Math.min(top, height - tip.height - EDGE)),
    };
}

function rowOfCell(cell) {
    const rowEl = cell.closest('.server-row');
    const index = rowEl ? rowIndexOf(rowEl) : -1;
    return index >= 0 ? state.filtered[index] : null;
}

function showCountryTooltip(cell, row) {
    hidePingTooltip();
    const code = textOf(row.location).toUpperCase();
    const flag = document.getElementById('country-tooltip-flag');
    flag.classList.toggle('hidden', code === '');
    if (code !== '') setFlagSource(flag, flagURL(code));
    document.getElementById('country-tooltip-name').textContent = countryLabel(row);
    const regionLine = countryRegionLine(row);
    const region = document.getElementById('country-tooltip-region');
    region.textContent = regionLine;
    region.classList.toggle('hidden', regionLine === '');
    document.getElementById('country-tooltip-code').textContent = code;
    reveal(countryTip, cell);
}

function showPingTooltip(cell) {
    hideCountryTooltip();
    hide(latencyTip);
    reveal(pingTip, cell);
}

export function latencyTipTexts(summary) {
    const n = summary.values.length;
    return {
        title: `Latency ${summary.steadiness}`,
        text: `Last ${n} measurements: min ${summary.min} · median ${summary.median} · max ${summary.max} ms · jitter ${summary.jitter} ms`,
    };
}

async function askLatencyTooltip(cell, row) {
    latencyPending = cell;
    const summary = await fetchLatencyHistory(serverKey(row));
    if (latencyPending !== cell || !cell.isConnected || summary === null || summary.steadiness === '') return;
    latencyPending = null;
    const { title, text } = latencyTipTexts(summary);
    document.getElementById('latency-tooltip-title').textContent = title;
    document.getElementById('latency-tooltip-text').textContent = text;
    hideCountryTooltip();
    reveal(latencyTip, cell);
}

function cellUnder(tip, target) {
    const cell = target instanceof Element ? target.closest(tip.cellSelector) : null;
    return cell && dom.listBody.contains(cell) ? cell : null;
}

function onPointerOver(event) {
    const countryCell = cellUnder(countryTip, event.target);
    if (countryCell && countryCell !== countryTip.anchor) {
        const row = rowOfCell(countryCell);
        if (row && textOf(row.location) !== '') showCountryTooltip(countryCell, row);
    }
    const pingCell = cellUnder(pingTip, event.target);
    if (pingCell && pingCell !== pingTip.anchor) showPingTooltip(pingCell);
    const latencyCell = cellUnder(latencyTip, event.target);
    if (latencyCell && latencyCell !== latencyTip.anchor && latencyCell !== latencyPending) {
        const row = rowOfCell(latencyCell);
        if (row && pingValue(row) !== UNREACHABLE_PING) askLatencyTooltip(latencyCell, row);
    }
}

function onPointerOut(event) {
    const to = event.relatedTarget;
    if (latencyPending && !(to instanceof Node && latencyPending.contains(to))) latencyPending = null;
    for (const tip of TIPS) {
        const anchor = tip.anchor;
        if (!anchor || !(event.target instanceof Node) || !anchor.contains(event.target)) continue;
        if (to instanceof Node && anchor.contains(to)) continue;
        hide(tip);
    }
}

function onPointerMove(event) {
    for (const tip of TIPS) {
        if (tip.anchor && event.target instanceof Node && tip.anchor.contains(event.target)) schedulePlacement(tip);
    }
}

export function wireListTooltips() {
    const body = dom.listBody;
    if (body.dataset.tooltipsWired) return;
    body.dataset.tooltipsWired = '1';
    body.addEventListener('pointerover', onPointerOver);
    body.addEventListener('pointerout', onPointerOut);
    body.addEventListener('pointermove', onPointerMove, { passive: true });
    // The list's scroll handler hides both (wireListBody).
}

// After a live patch: a tooltip whose cell left the page goes, one whose row moved follows it.
export function followTooltipAnchors() {
    for (const tip of TIPS) {
        if (!tip.anchor) continue;
        if (!tip.anchor.isConnected || (tip === pingTip && !tip.anchor.hasAttribute('data-ping-tip')) || (tip === latencyTip && tip.anchor.hasAttribute('data-ping-tip'))) hide(tip);
        else schedulePlacement(tip);
    }
}
