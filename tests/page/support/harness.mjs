// Launches Debian's Chromium through playwright-core against the assembled page and its fake
// bridge. One browser per test file; one fresh context (fresh local storage) per page.
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';
import { startPageServer } from './server.mjs';

const CHROMIUM = process.env.KV_CHROMIUM || '/usr/bin/chromium';
// playwright-core adds a fresh --user-data-dir of its own for every launch.
const CHROMIUM_ARGS = [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
];

// options.imgOrigin: the directory origin the page loads images from (default: the page
// server's own, which answers flags only).
export async function launchEnv(options = {}) {
    const server = await startPageServer(undefined, options);
    const browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, headless: true });
    return {
        server,
        browser,
        async close() {
            await browser.close();
            await server.close();
        },
    };
}

// One browser and page server for the tests of a file: the returned object gets `server` and
// `browser` before the first test runs.
export function useBrowserEnv(options = () => ({})) {
    const env = {};
    before(async () => {
        Object.assign(env, await launchEnv(await options()));
    });
    after(async () => {
        await env.close?.();
    });
    return env;
}

// Opens the page. Options:
//   init     configuration of the fake bridge (state, behaviours, maximised, noBridge, noStartDrag)
//   storage  local storage entries written once before the first load (kept across reloads)
//   clock    install the controllable clock before the page loads
//   wait     wait for start-up's first refresh (default: whenever there is a bridge)
export async function openPage(env, { init = {}, storage = null, clock = false, viewport, wait = !init.noBridge } = {}) {
    const context = await env.browser.newContext({ viewport: viewport || { width: 1100, height: 760 } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(err));
    page.on('dialog', (dialog) => {
        errors.push(new Error(`unexpected dialog: ${dialog.message()}`));
        dialog.dismiss().catch(() => {});
    });
    await page.addInitScript((cfg) => {
        window.__kvFakeInit = cfg;
    }, withApiBase(init, env.server.imgOrigin));
    if (storage) {
        await page.addInitScript((entries) => {
            if (sessionStorage.getItem('kv-seeded')) return;
            sessionStorage.setItem('kv-seeded', '1');
            for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
        }, storage);
    }
    // A paused clock: timers fire only when a test runs the clock on.
    if (clock) {
        await page.clock.install({ time: new Date('2026-03-01T12:00:00Z') });
        await page.clock.pauseAt(new Date('2026-03-01T12:00:01Z'));
    }
    await page.goto(env.server.url);
    if (wait) await settle(page);
    return { page, context, errors };
}

// Waits until start-up has asked for the first refresh and its answer has been drawn.
export async function settle(page) {
    await page.waitForFunction(() => window.__kvFake && window.__kvFake.calls.some((c) => c.name === 'RefreshServers'));
    await page.evaluate(() => 0);
}

// Flags and map pictures come from the test server, which the page's image policy allows.
function withApiBase(init, origin) {
    const state = init.state;
    if (!state || state.filter_options !== undefined || init.keepApiBase) return init;
    return { ...init, state: { ...state, filter_options: { api_base: origin, game_modes: null, locations: { countries: null, regions: null, countriesByRegion: null }, loaded: true, error: '' } } };
}

export async function push(page, state) {
    await page.evaluate((s) => window.__kvFake.push(s), state);
}

export async function callsOf(page, name) {
    return page.evaluate((n) => window.__kvFake.callsOf(n), name);
}

export async function rowNames(page) {
    return page.$$eval('#list-body .server-row', (rows) =>
        rows.map((r) => r.querySelector('.cell-server__name-text').textContent),
    );
}

export async function rowAddresses(page) {
    return page.$$eval('#list-body .server-row .cell-server__ip', (cells) => cells.map((c) => c.textContent));
}

// What the player reads first on the status bar: the message while one is shown, else the list's
// line (count, time, the back end's error).
export async function statusLine(page) {
    return page.evaluate(() => {
        const message = document.getElementById('status-message');
        if (!message.hidden) return { text: message.textContent, error: message.classList.contains('is-error') };
        return {
            text: document.getElementById('status-text').textContent,
            error: document.querySelector('.status-bar').classList.contains('is-error'),
        };
    });
}

// The list's line alone, which stands beside a message.
export async function listLine(page) {
    return page.$eval('#status-text', (t) => t.textContent);
}

// Waits until the status message starts with `prefix`.
export async function waitForMessage(page, prefix) {
    await page.waitForFunction((p) => {
        const m = document.getElementById('status-message');
        return !m.hidden && m.textContent.startsWith(p);
    }, prefix);
}

export async function text(page, selector) {
    return page.$eval(selector, (el) => el.textContent);
}

export async function selectedIndex(page) {
    return page.$$eval('#list-body .server-row', (rows) => rows.findIndex((r) => r.classList.contains('is-selected')));
}
