// ---- Latency history -------------------------------------------------------------------------
// The latencies the back end measured of one server in this session (GetLatencyHistory): a
// small sparkline in the detail dialog with min, median, max and jitter, and the words a row's
// latency tooltip uses ("stable", "jittery"). The drawing takes only numbers.

import { bridgeReady, callBackend } from './bridge.js';
import { isRecord } from './rows.js';

const SVG = 'http://www.w3.org/2000/svg';
export const SPARK_WIDTH = 160;
export const SPARK_HEIGHT = 28;
const SPARK_PAD = 2;

// A summary as the back end sends it, read leniently: values that are not numbers are dropped.
export function readLatencySummary(value) {
    const v = isRecord(value) ? value : {};
    const num = (x) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);
    return {
        values: Array.isArray(v.values) ? v.values.filter((x) => typeof x === 'number' && Number.isFinite(x)) : [],
        min: num(v.min),
        median: num(v.median),
        max: num(v.max),
        jitter: num(v.jitter),
        steadiness: v.steadiness === 'stable' || v.steadiness === 'jittery' ? v.steadiness : '',
    };
}

// The polyline's points for values oldest first: left to right, a higher latency higher up; a
// flat line in the middle when all are equal.
export function sparklinePoints(values, width = SPARK_WIDTH, height = SPARK_HEIGHT) {
    if (values.length === 0) return '';
    const lo = Math.min(...values);
    const hi = Math.max(...values);
    const span = hi - lo;
    const step = values.length > 1 ? (width - 2 * SPARK_PAD) / (values.length - 1) : 0;
    return values.map((v, i) => {
        const x = values.length > 1 ? SPARK_PAD + i * step : width / 2;
        const y = span === 0 ? height / 2 : height - SPARK_PAD - ((v - lo) / span) * (height - 2 * SPARK_PAD);
        return `${x.toFixed(1)},${y.toFixed(1)}`;
    }).join(' ');
}

export function latencyStatsText(s) {
    const n = s.values.length;
    return `min ${s.min} · median ${s.median} · max ${s.max} ms · jitter ${s.jitter} ms · ${n} measurement${n === 1 ? '' : 's'}`;
}

// Fills the detail's latency block from a summary; hidden while there is nothing to show.
export function drawLatencyHistory(block, summary) {
    const s = readLatencySummary(summary);
    block.hidden = s.values.length === 0;
    if (block.hidden) return;
    const svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('class', 'latency-spark__line');
    svg.setAttribute('width', String(SPARK_WIDTH));
    svg.setAttribute('height', String(SPARK_HEIGHT));
    svg.setAttribute('viewBox', `0 0 ${SPARK_WIDTH} ${SPARK_HEIGHT}`);
    svg.setAttribute('aria-hidden', 'true');
    const line = document.createElementNS(SVG, s.values.length > 1 ? 'polyline' : 'circle');
    if (s.values.length > 1) {
        line.setAttribute('points', sparklinePoints(s.values));
    } else {
        line.setAttribute('cx', String(SPARK_WIDTH / 2));
        line.setAttribute('cy', String(SPARK_HEIGHT / 2));
        line.setAttribute('r', '2');
    }
    svg.appendChild(line);
    const stats = document.createElement('span');
    stats.className = 'latency-spark__stats';
    stats.textContent = latencyStatsText(s);
    const steady = document.createElement('span');
    steady.className = `latency-spark__steady${s.steadiness ? ` is-${s.steadiness}` : ''}`;
    steady.textContent = s.steadiness;
    block.replaceChildren(svg, stats, steady);
}

// The summary of an address, or null without a bridge or when the back end failed.
export async function fetchLatencyHistory(address) {
    if (!bridgeReady()) return null;
    try {
        return readLatencySummary(await callBackend('GetLatencyHistory', address));
    } catch {
        return null;
    }
}

// Draws the history of `address` into the block when `current()` still holds after the answer.
export async function showLatencyHistory(block, address, current) {
    const summary = await fetchLatencyHistory(address);
    if (summary !== null && current()) drawLatencyHistory(block, summary);
}
