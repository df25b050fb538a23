#!/usr/bin/env node
// Page list figures in Chromium: taking a UI state (applyUIState, reached through the
// "servers-updated" event) for a first drawing and for a patch, the page's memory with many
// rows, the time of one arrow-key step, and live ticks (bench/support/page_ticks.js: 20 servers
// added, 20 removed and 500 changed of 10,000) one by one and one a second for a while, with the
// longest gap between frames meanwhile, each tick pushed as the whole state and as a delta of
// the version before. And the countries picker over 10,000 rows of 62 countries: a click on one
// country in the open picker until the frame showing the filtered list, and Clear until the
// frame showing all rows again. And the filters at 10,000 rows: a search typed as keys 30 ms
// apart (each key handled, until its frame, and whether the list ends on the whole query: no key
// lost), a game-mode chip, a checkbox and the latency limit (<= 50 ms, then Any) chosen until
// the frame showing the list.
//
//   node bench/page_list.mjs [--url URL] [--dist DIR] [--runs N] [--cpu] [--json]
//                            [--tick-seconds S] [--picker-only] [--picker-runs N] [--ticks-only]
//                            [--filters-only] [--no-delta] [--tick-rows N]
//                            [--profile]
//
// Without --url the assembled page (build/page/frontend-dist, or --dist, or $KV_FRONTEND_DIST)
// is served on 127.0.0.1 with the test bridge of tests/page in place of the host's runtime.
// --url points the same measurement at any other page that loads that test bridge as its
// runtime.js (window.__kvFake). --cpu also traces the page's main thread and reports its CPU
// time for each step (from the push until the rows near the view are filled), which stays
// meaningful on a machine that is busy with other work, where wall times stretch. Targets: first drawing of
// 10,000 rows <= 400 ms, a patch of 10,000 rows <= 50 ms, an arrow-key step within one frame
// (16.7 ms), a live tick handled in <= 16 ms and no frame gap over 50 ms during the ticks
// (--tick-seconds, default 60), a country click <= 50 ms and Clear <= 400 ms until framed, a
// search key handled <= 16 ms with no key lost, a chip, checkbox or latency limit <= 50 ms until
// framed.
import { readdirSync, readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { startPageServer, defaultDistDir } from '../tests/page/support/server.mjs';
import { servers, uiState } from '../tests/page/support/fixtures.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : fallback;
};
const RUNS = Number(option('--runs', '5'));
const CPU = args.includes('--cpu');
const SIZES = [2000, 10000];
const TICK_SECONDS = Number(option('--tick-seconds', '60'));
// The ticks' list size (the program meets 50,000 on a large directory).
const TICK_ROWS = Number(option('--tick-rows', String(SIZES[SIZES.length - 1])));
const PICKER_ONLY = args.includes('--picker-only');
const TICKS_ONLY = args.includes('--ticks-only');
const FILTERS_ONLY = args.includes('--filters-only');
// For a page that takes whole states only (the figures before deltas).
const NO_DELTA = args.includes('--no-delta');
const PROFILE = args.includes('--profile');
const PICKER_RUNS = Number(option('--picker-runs', '15'));
const TICKS_SCRIPT = readFileSync(new URL('./support/page_ticks.js', import.meta.url), 'utf8');

// Runs in the page after the first drawing of the ticks' base state: single ticks, then a tick
// a second for the given time.
async function liveTicks(seconds) {
    const deliver = (state) => window.__kvFake.deliver('servers-updated', state);
    const single = [];
    for (let i = 0; i < 20; i++) single.push(await window.__kvBenchTicks.one(deliver));
    const run = await window.__kvBenchTicks.run(deliver, seconds * 1000, 1000);
    return { single, run };
}

function fleet(n, tick) {
    const countries = ['DE', 'FR', 'US', 'SE', 'PL', 'BR', 'NL', 'FI', 'GB', 'RU'];
    const modes = ['Competitive', 'Retake', 'Surf', 'Deathmatch', 'Arena'];
    return servers(n, (i) => ({
        name: `Community server ${i} | ${modes[i % 5]} | 128 tick`,
        location: countries[i % 10],
        mod: modes[i % 5],
        online_players: (i * 7 + tick) % 21,
        max_players: 20,
        bots: i % 4 === 0 ? 2 : 0,
        ping: 10 + ((i + tick * 3) % 180),
        ping_ok: true,
        ping_probe_done: true,
        rank: i + 1,
    }));
}

// The 62 countries of the simulated directory's world, by region.
const PICKER_REGIONS = {
    Europe: 'de ru fr pl ua gb nl se fi cz es tr dk it ro bg no at ch be pt hu lt by rs lv ee gr',
    'North America': 'us ca mx',
    'South America': 'br ar cl pe co',
    Asia: 'cn sg jp kr hk in kz th vn ph id mn',
    'Middle East': 'ae il sa qa bh jo',
    Oceania: 'au nz',
    Africa: 'za eg ng ma ke ci',
};

function pickerWorld(n) {
    const codes = Object.values(PICKER_REGIONS).flatMap((list) => list.split(' '));
    const rows = fleet(n, 0).map((row, i) => ({ ...row, location: codes[i % codes.length] }));
    const country = (code) => ({ code, name: `Country ${code.toUpperCase()}`, count: Math.ceil(n / codes.length) });
    const countriesByRegion = Object.fromEntries(Object.entries(PICKER_REGIONS).map(([region, list]) => [region, list.split(' ').map(country)]));
    const filterOptions = { game_modes: [{ id: 'Competitive', name: 'Competitive' }], locations: { countries: codes.map(country), countriesByRegion }, loaded: true, error: '' };
    return { rows, filterOptions, codes };
}

// Runs in the page with the picker open: a click on a country button or on Clear, timed until
// the frame that shows the list; with the rows the list then holds (the count label tells it:
// rows away from the view may be made later).
async function pickerClick(selector) {
    const t0 = performance.now();
    document.querySelector(selector).click();
    const handled = performance.now() - t0;
    await window.__benchAfterFrame();
    return { handled, framed: performance.now() - t0, rows: parseInt(document.getElementById('server-count').textContent, 10) };
}

async function measurePicker(browser, page, n, apiBase) {
    const world = pickerWorld(n);
    await page.evaluate((o) => window.__kvFake.emit('filters-updated', o), { ...world.filterOptions, api_base: apiBase });
    await page.evaluate((state) => { window.__benchPicker = state; }, uiState(world.rows));
    await page.evaluate(pushAndTime, '__benchPicker');
    await page.evaluate(() => document.getElementById('country-trigger').click());
    await page.evaluate(() => window.__benchAfterFrame());
    const clicks = [];
    const clears = [];
    const per = n / world.codes.length;
    for (let i = 0; i < PICKER_RUNS; i++) {
        const code = world.codes[(i * 7) % world.codes.length].toUpperCase();
        const c = await withCpu(browser, page, () => page.evaluate(pickerClick, `.countries-row[data-code="${code}"]`));
        if (c.value.rows < Math.floor(per) || c.value.rows > Math.ceil(per)) throw new Error(`a country click shows ${c.value.rows} rows`);
        clicks.push(c);
        const a = await withCpu(browser, page, () => page.evaluate(pickerClick, '#countries-modal-clear'));
        if (a.value.rows !== n) throw new Error(`Clear shows ${a.value.rows} rows`);
        clears.push(a);
    }
    const spread = (xs) => ({ median: median(xs), min: Math.min(...xs), max: max(xs), p90: quantile(xs, 0.9) });
    return {
        rows: n,
        countries: world.codes.length,
        runs: PICKER_RUNS,
        click: spread(clicks.map((c) => c.value.framed)),
        clear: spread(clears.map((c) => c.value.framed)),
        clickHandled: spread(clicks.map((c) => c.value.handled)),
        clearHandled: spread(clears.map((c) => c.value.handled)),
        clickCpu: spread(clicks.map((c) => c.cpu)),
        clearCpu: spread(clears.map((c) => c.cpu)),
    };
}

// Installed in the page: resolves once the next frame has been produced (a message posted from
// an animation frame callback is handled after that frame's style, layout and paint).
function installAfterFrame() {
    window.__benchAfterFrame = () => new Promise((resolve) => requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(null);
    }));
}

// Runs in the page: pushes a UI state (stored in the page beforehand, so that moving it into the
// page is not timed) and times the synchronous handling, then the time until the frame showing
// it has been produced, then the time until the rows near the view are made and filled in.
// `rows` is the list's length in rows (its scrolled height), which stands for every row.
async function pushAndTime(key) {
    const state = window[key];
    const t0 = performance.now();
    window.__kvFake.deliver('servers-updated', state);
    const handled = performance.now() - t0;
    await window.__benchAfterFrame();
    const framed = performance.now() - t0;
    const body = document.getElementById('list-body');
    const listRows = () => Math.round(body.scrollHeight / parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--row-height')));
    const made = () => body.querySelector('.server-row') && !body.querySelector('.server-row:empty');
    while (state.servers.length > 0 && !made()) {
        await new Promise((r) => setTimeout(r, 1));
    }
    return { handled, framed, filled: performance.now() - t0, rows: listRows() };
}

async function arrowSteps(count) {
    const list = document.getElementById('list-body');
    list.focus();
    const key = (type) => document.dispatchEvent(new KeyboardEvent(type, { key: 'ArrowDown', bubbles: true }));
    const handled = [];
    const framed = [];
    for (let i = 0; i < count; i++) {
        const t0 = performance.now();
        key('keydown');
        key('keyup');
        handled.push(performance.now() - t0);
        await window.__benchAfterFrame();
        framed.push(performance.now() - t0);
    }
    return { handled, framed };
}

// Resident memory of the largest Chromium renderer started by this process (the page's own
// renderer; other renderers are idle spares). Linux only; 0 elsewhere.
function rendererRssMiB() {
    try {
        const parent = new Map();
        const procs = [];
        for (const entry of readdirSync('/proc')) {
            if (!/^\d+$/.test(entry)) continue;
            try {
                const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
                const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
                parent.set(Number(entry), ppid);
                procs.push(Number(entry));
            } catch {
                // gone meanwhile
            }
        }
        const ours = (pid) => {
            for (let p = pid; p > 1; p = parent.get(p) || 0) if (p === process.pid) return true;
            return false;
        };
        let best = 0;
        for (const pid of procs) {
            try {
                if (!ours(pid) || !readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer')) continue;
                const rss = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
                if (rss) best = Math.max(best, Number(rss[1]) / 1024);
            } catch {
                // gone meanwhile
            }
        }
        return best;
    } catch {
        return 0;
    }
}

// Main-thread CPU time of the page while fn runs, from a trace of its top-level tasks: the sum,
// and the longest task (for a tick or a click: its own handling, apart from the frame after).
async function withCpu(browser, page, fn) {
    if (!CPU) return { value: await fn(), cpu: NaN, longest: NaN };
    await browser.startTracing(page, { categories: ['toplevel', '__metadata'] });
    const value = await fn();
    const events = JSON.parse((await browser.stopTracing()).toString()).traceEvents;
    const main = events.find((e) => e.ph === 'M' && e.name === 'thread_name' && e.args.name === 'CrRendererMain');
    let cpu = 0;
    let longest = 0;
    for (const e of events) {
        if (main && e.ph === 'X' && e.pid === main.pid && e.tid === main.tid && e.name === 'ThreadControllerImpl::RunTask') {
            cpu += e.tdur || 0;
            longest = Math.max(longest, e.tdur || 0);
        }
    }
    return { value, cpu: cpu / 1000, longest: longest / 1000 };
}

const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    return s[Math.floor(s.length / 2)];
};
const max = (xs) => Math.max(...xs);
const quantile = (xs, q) => {
    const s = [...xs].sort((a, b) => a - b);
    return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const ms = (x) => `${x.toFixed(1)} ms`;

async function profileTicks(page, count) {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
    await cdp.send('Profiler.start');
    for (let i = 0; i < count; i++) await page.evaluate(() => window.__kvBenchTicks.one((state) => window.__kvFake.deliver('servers-updated', state)));
    const { profile } = await cdp.send('Profiler.stop');
    const self = new Map();
    const dt = profile.timeDeltas;
    const byId = new Map(profile.nodes.map((node) => [node.id, node]));
    let total = 0;
    profile.samples.forEach((id, i) => {
        const f = byId.get(id).callFrame;
        const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
        self.set(key, (self.get(key) || 0) + (dt[i] || 0));
        total += dt[i] || 0;
    });
    const top = [...self].filter(([k]) => !k.startsWith('(idle)') && !k.startsWith('(program)')).sort((a, b) => b[1] - a[1]).slice(0, 25);
    console.log(`profile of ${count} ticks (${(total / 1000).toFixed(0)} ms sampled):`);
    for (const [k, us] of top) console.log(`  ${(us / 1000 / count).toFixed(2)} ms/tick  ${k}`);
    await cdp.detach();
}

async function measureTicks(browser, page, n, delta = false) {
    await page.evaluate(TICKS_SCRIPT);
    const count = 20 + TICK_SECONDS + 15;
    await page.evaluate(([state, count, delta]) => {
        window.__benchTicksBase = state;
        window.__kvBenchTicks.prepare(state, count, delta);
    }, [uiState(fleet(n, 2), { version: 1 }), count, delta]);
    await page.evaluate(pushAndTime, '__benchTicksBase');
    const { single, run } = await page.evaluate(liveTicks, TICK_SECONDS);
    // With --profile: ten more single ticks under the JS profiler, the functions with the most
    // self time printed (where a tick's time goes).
    if (PROFILE) await profileTicks(page, 10);
    // With --cpu: ten more single ticks, each traced.
    const cpu = [];
    for (let i = 0; CPU && i < 10; i++) {
        cpu.push(await withCpu(browser, page, () => page.evaluate(() => window.__kvBenchTicks.one((state) => window.__kvFake.deliver('servers-updated', state)))));
    }
    for (const s of single) if (Math.abs(s.rows - n) > 0) throw new Error(`a tick has ${s.rows} rows`);
    const shown = await page.$eval('#list-body', (body) => Math.round(body.scrollHeight / parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--row-height'))));
    if (shown !== n) throw new Error(`the ticks left a list of ${shown} rows`);
    const gaps = run.frames.slice(1); // the first gap spans the start of the run
    return {
        rows: n,
        delta,
        handledMedian: median(single.map((s) => s.handled)),
        handledMax: max(single.map((s) => s.handled)),
        framedMedian: median(single.map((s) => s.framed)),
        framedMax: max(single.map((s) => s.framed)),
        seconds: TICK_SECONDS,
        ticks: run.ticks,
        runHandledMedian: median(run.handled),
        runHandledMax: max(run.handled),
        frames: gaps.length,
        maxGap: max(gaps),
        gapsOver50: gaps.filter((g) => g > 50).length,
        cpuHandledMedian: cpu.length ? median(cpu.map((c) => c.longest)) : NaN,
        cpuFramedMedian: cpu.length ? median(cpu.map((c) => c.cpu)) : NaN,
    };
}

// The search typed into the list's search box, and the rows that must show after it.
const SEARCH_TEXT = 'server 12';

function installFilterTiming() {
    // Each input event: from the first listener (capture, on the window) to the last (bubble, on
    // the window), around the page's own handler on the box; then until the frame after it.
    const keys = [];
    window.__benchKeys = keys;
    let t0 = 0;
    window.addEventListener('input', () => { t0 = performance.now(); }, true);
    window.addEventListener('input', () => {
        const key = { handled: performance.now() - t0, framed: 0 };
        keys.push(key);
        window.__benchAfterFrame().then(() => { key.framed = performance.now() - t0; });
    });
}

async function filterClick(selector) {
    const t0 = performance.now();
    document.querySelector(selector).click();
    const handled = performance.now() - t0;
    await window.__benchAfterFrame();
    return { handled, framed: performance.now() - t0, rows: parseInt(document.getElementById('server-count').textContent, 10) };
}

// A choice of a select, as the user's change event brings it.
async function filterChoose([selector, value]) {
    const t0 = performance.now();
    const select = document.querySelector(selector);
    select.value = value;
    select.dispatchEvent(new Event('change', { bubbles: true }));
    const handled = performance.now() - t0;
    await window.__benchAfterFrame();
    return { handled, framed: performance.now() - t0, rows: parseInt(document.getElementById('server-count').textContent, 10) };
}

async function measureFilters(browser, page, n, apiBase) {
    const modes = ['Competitive', 'Retake', 'Surf', 'Deathmatch', 'Arena'];
    const rows = fleet(n, 0);
    await page.evaluate((o) => window.__kvFake.emit('filters-updated', o), { api_base: apiBase, game_modes: modes.map((m) => ({ id: m, name: m })), locations: null, loaded: true, error: '' });
    await page.evaluate((state) => { window.__benchFilters = state; }, uiState(rows, { version: 1 }));
    await page.evaluate(pushAndTime, '__benchFilters');
    await page.evaluate(installFilterTiming);

    const typed = [];
    const lost = [];
    const typingLongest = [];
    for (let run = 0; run < 3; run++) {
        await page.focus('#search');
        await page.evaluate(() => { window.__benchKeys.length = 0; });
        const t = await withCpu(browser, page, async () => {
            await page.keyboard.type(SEARCH_TEXT, { delay: 30 });
            await page.evaluate(() => window.__benchAfterFrame());
        });
        typingLongest.push(t.longest);
        const keys = await page.evaluate(() => window.__benchKeys.slice());
        const shown = await page.evaluate(() => ({ value: document.getElementById('search').value, rows: parseInt(document.getElementById('server-count').textContent, 10) }));
        const want = rows.filter((r) => r.name.toLowerCase().includes(SEARCH_TEXT)).length;
        lost.push(SEARCH_TEXT.length - keys.length + (shown.value === SEARCH_TEXT && shown.rows === want ? 0 : 1));
        typed.push(...keys);
        await page.fill('#search', '');
    }

    const chips = [];
    const boxes = [];
    const limits = [];
    const within = rows.filter((r) => r.ping <= 50).length;
    for (let i = 0; i < 10; i++) {
        const click = async (selector) => {
            const c = await withCpu(browser, page, () => page.evaluate(filterClick, selector));
            return { ...c.value, cpu: c.cpu, cpuHandled: c.longest };
        };
        const choose = async (value) => {
            const c = await withCpu(browser, page, () => page.evaluate(filterChoose, ['#latency-max', value]));
            return { ...c.value, cpu: c.cpu };
        };
        const limited = await choose('50');
        if (limited.rows !== within) throw new Error(`the latency limit shows ${limited.rows} rows, not ${within}`);
        limits.push(limited, await choose('0'));
        const on = await click('.gm-chip[data-mode="Retake"]');
        if (on.rows !== n / 5) throw new Error(`the chip shows ${on.rows} rows`);
        chips.push(on, await click('.gm-chip[data-mode="Retake"]'));
        boxes.push(await click('#hide-empty'), await click('#hide-empty'));
    }
    const spread = (xs) => ({ median: median(xs), max: max(xs) });
    return {
        rows: n,
        keys: typed.length,
        keyHandled: spread(typed.map((k) => k.handled)),
        keyFramed: spread(typed.map((k) => k.framed)),
        keysLost: lost.reduce((a, b) => a + b, 0),
        chip: spread(chips.map((c) => c.framed)),
        chipHandled: spread(chips.map((c) => c.handled)),
        checkbox: spread(boxes.map((c) => c.framed)),
        checkboxHandled: spread(boxes.map((c) => c.handled)),
        latency: spread(limits.map((c) => c.framed)),
        latencyHandled: spread(limits.map((c) => c.handled)),
        latencyCpu: spread(limits.map((c) => c.cpu)),
        typingLongestCpu: spread(typingLongest),
        chipCpu: spread(chips.map((c) => c.cpu)),
        checkboxCpu: spread(boxes.map((c) => c.cpu)),
    };
}

// A fresh page with the fake bridge answering `state`, started and ready to time frames.
async function openBenchPage(browser, url, state) {
    const context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
    const page = await context.newPage();
    await page.addInitScript((cfg) => { window.__kvFakeInit = cfg; }, { state });
    await page.goto(url);
    await page.waitForFunction(() => window.__kvFake && window.__kvFake.calls.some((c) => c.name === 'RefreshServers'));
    await page.evaluate(installAfterFrame);
    return { context, page };
}

async function main() {
    let server = null;
    let url = option('--url', null);
    if (!url) {
        server = await startPageServer(option('--dist', defaultDistDir()));
        url = server.url;
    }
    const browser = await chromium.launch({
        executablePath: process.env.KV_CHROMIUM || '/usr/bin/chromium',
        headless: true,
        args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
            '--disable-background-networking', '--disable-component-update', '--disable-sync',
            '--enable-precise-memory-info', '--js-flags=--expose-gc'],
    });
    const results = {};
    // No rows, and the directory's origin for the flags.
    const emptyState = uiState([], { filter_options: { api_base: server ? server.origin : '', game_modes: null, locations: null, loaded: true, error: '' } });
    try {
        if (TICKS_ONLY) {
            const { context, page } = await openBenchPage(browser, url, emptyState);
            results.ticks = await measureTicks(browser, page, TICK_ROWS);
            if (!NO_DELTA) results.deltaTicks = await measureTicks(browser, page, TICK_ROWS, true);
            await context.close();
        }
        if (!TICKS_ONLY && !PICKER_ONLY) {
            const { context, page } = await openBenchPage(browser, url, uiState([]));
            results.filters = await measureFilters(browser, page, SIZES[SIZES.length - 1], server ? server.origin : '');
            await context.close();
        }
        if (!TICKS_ONLY && !FILTERS_ONLY) {
            const { context, page } = await openBenchPage(browser, url, uiState([]));
            results.picker = await measurePicker(browser, page, 10000, server ? server.origin : '');
            await context.close();
        }
        for (const n of PICKER_ONLY || TICKS_ONLY || FILTERS_ONLY ? [] : SIZES) {
            const first = [];
            const patch = [];
            let memory = null;
            for (let run = 0; run < RUNS; run++) {
                const { context, page } = await openBenchPage(browser, url, emptyState);
                await page.evaluate(([a, b]) => {
                    window.__benchFirst = a;
                    window.__benchPatch = b;
                }, [uiState(fleet(n, 0)), uiState(fleet(n, 1))]);
                const f = await withCpu(browser, page, () => page.evaluate(pushAndTime, '__benchFirst'));
                first.push({ ...f.value, cpu: f.cpu });
                const p = await withCpu(browser, page, () => page.evaluate(pushAndTime, '__benchPatch'));
                patch.push({ ...p.value, cpu: p.cpu });
                if (run === 0) {
                    // Only what the page itself keeps: drop the bench's own copies of the states.
                    await page.evaluate(() => {
                        delete window.__benchFirst;
                        delete window.__benchPatch;
                    });
                    const cdp = await context.newCDPSession(page);
                    await cdp.send('HeapProfiler.collectGarbage');
                    const heap = await cdp.send('Runtime.getHeapUsage');
                    const dom = await cdp.send('Memory.getDOMCounters');
                    memory = { jsHeapMiB: heap.usedSize / 2 ** 20, nodes: dom.nodes, rendererRssMiB: rendererRssMiB() };
                }
                if (n === SIZES[SIZES.length - 1] && run === 0) {
                    await page.evaluate(() => document.getElementById('list-body').focus());
                    const steps = await page.evaluate(arrowSteps, 200);
                    results.arrow = { rows: n, handledMedian: median(steps.handled), handledMax: max(steps.handled), framedMedian: median(steps.framed), framedMax: max(steps.framed) };
                }
                if (n === SIZES[SIZES.length - 1] && run === 0) {
                    results.ticks = await measureTicks(browser, page, n);
                    if (!NO_DELTA) results.deltaTicks = await measureTicks(browser, page, n, true);
                }
                if (first[run].rows !== n || patch[run].rows !== n) throw new Error(`expected ${n} rows, drew ${first[run].rows}/${patch[run].rows}`);
                await context.close();
            }
            results[n] = {
                firstHandled: median(first.map((r) => r.handled)),
                firstFramed: median(first.map((r) => r.framed)),
                firstFilled: median(first.map((r) => r.filled)),
                firstCpu: median(first.map((r) => r.cpu)),
                patchCpu: median(patch.map((r) => r.cpu)),
                patchHandled: median(patch.map((r) => r.handled)),
                patchFramed: median(patch.map((r) => r.framed)),
                memory,
            };
        }
    } finally {
        await browser.close();
        if (server) await server.close();
    }

    if (args.includes('--json')) {
        console.log(JSON.stringify(results, null, 2));
        return;
    }
    const spreadText = (x) => `median ${ms(x.median)} (min ${ms(x.min)}, p90 ${ms(x.p90)}, max ${ms(x.max)})`;
    const printTicks = () => {
        for (const t of [results.ticks, results.deltaTicks].filter(Boolean)) {
            console.log(`live tick as ${t.delta ? 'a delta' : 'the whole state'}, ${t.rows} rows (+20 -20 ~500): handled median ${ms(t.handledMedian)} max ${ms(t.handledMax)}; framed median ${ms(t.framedMedian)} max ${ms(t.framedMax)}`);
            console.log(`  a tick a second for ${t.seconds} s: ${t.ticks} ticks, handled median ${ms(t.runHandledMedian)} max ${ms(t.runHandledMax)}; ${t.frames} frames, longest gap ${ms(t.maxGap)}, gaps over 50 ms: ${t.gapsOver50}`);
            if (CPU) console.log(`  main-thread CPU of a tick: handled median ${ms(t.cpuHandledMedian)}, until framed median ${ms(t.cpuFramedMedian)}`);
        }
    };
    const printFilters = () => {
        const f = results.filters;
        const two = (x) => `median ${ms(x.median)} max ${ms(x.max)}`;
        console.log(`filters, ${f.rows} rows: search "${SEARCH_TEXT}" typed 30 ms apart, ${f.keys} keys: handled ${two(f.keyHandled)}, framed ${two(f.keyFramed)}; keys lost: ${f.keysLost}`);
        console.log(`  game-mode chip until framed ${two(f.chip)} (handled ${two(f.chipHandled)}); checkbox until framed ${two(f.checkbox)} (handled ${two(f.checkboxHandled)})`);
        console.log(`  latency limit (<= 50 ms, then Any) until framed ${two(f.latency)} (handled ${two(f.latencyHandled)})`);
        if (CPU) console.log(`  main-thread CPU: longest task while typing ${two(f.typingLongestCpu)}; chip until framed ${two(f.chipCpu)}; checkbox until framed ${two(f.checkboxCpu)}; latency limit until framed ${two(f.latencyCpu)}`);
    };
    if (TICKS_ONLY) {
        printTicks();
        return;
    }
    if (FILTERS_ONLY) {
        printFilters();
        return;
    }
    printFilters();
    const pk = results.picker;
    console.log(`countries picker, ${pk.rows} rows over ${pk.countries} countries, ${pk.runs} runs, until framed:`);
    console.log(`  a click on one country ${spreadText(pk.click)}; Clear ${spreadText(pk.clear)}`);
    console.log(`  handled (the click's own task): click ${spreadText(pk.clickHandled)}; Clear ${spreadText(pk.clearHandled)}`);
    if (CPU) console.log(`  main-thread CPU until framed: click ${spreadText(pk.clickCpu)}; Clear ${spreadText(pk.clearCpu)}`);
    if (PICKER_ONLY) return;
    console.log(`page list benchmark, Chromium headless, median of ${RUNS} runs`);
    console.log('  handled = applyUIState; framed = until the frame showing it is drawn; filled = until the rows near the view have their cells');
    for (const n of SIZES) {
        const r = results[n];
        console.log(`${String(n).padStart(6)} rows  first drawing ${ms(r.firstHandled)} (framed ${ms(r.firstFramed)}, filled ${ms(r.firstFilled)})  patch ${ms(r.patchHandled)} (framed ${ms(r.patchFramed)})  JS heap ${r.memory.jsHeapMiB.toFixed(1)} MiB, ${r.memory.nodes} DOM nodes, renderer RSS ${r.memory.rendererRssMiB.toFixed(0)} MiB`);
        if (CPU) console.log(`${' '.repeat(12)}main-thread CPU: first drawing until filled ${ms(r.firstCpu)}, patch ${ms(r.patchCpu)}`);
    }
    const a = results.arrow;
    console.log(`arrow-key step, ${a.rows} rows: handled median ${ms(a.handledMedian)} max ${ms(a.handledMax)}; framed median ${ms(a.framedMedian)} max ${ms(a.framedMax)}`);
    printTicks();
}

main().catch((err) => {
    console.error(err);
    process.exit(1);
});
