// Window chrome and the page's own safety: drag regions, window buttons, links, the content
// policy and the served assets.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowserEnv, openPage, callsOf } from './support/harness.mjs';
import { servers, uiState } from './support/fixtures.mjs';

const env = useBrowserEnv();

async function centre(page, selector) {
    const box = await page.locator(selector).first().boundingBox();
    return [box.x + box.width / 2, box.y + box.height / 2];
}

async function dragCalls(page) {
    return (await callsOf(page, 'startDrag')).length + (await callsOf(page, 'DragWindow')).length;
}

describe('window drag', () => {
    test('press then move drags in drag regions only; press and release stays a click', async () => {
        const { page, context } = await openPage(env, { init: { state: uiState(servers(3)) } });
        const cases = [
            ['.logo-mark', true],
            ['.status-bar', true],
            ['.title-drag', true],
            ['#search', false],
            ['#list-body .server-row', false],
            ['.list-head', false],
            ['#hide-empty', false],
            ['#filter-reset', false],
            ['#min-btn', false],
            // Last: without a real window manager the release still clicks the tab.
            ['.tab[data-tab="history"]', true],
        ];
        for (const [selector, drags] of cases) {
            const before = await dragCalls(page);
            const [x, y] = await centre(page, selector);
            await page.mouse.move(x, y);
            await page.mouse.down();
            await page.mouse.move(x + 12, y + 4);
            await page.mouse.move(x + 24, y + 8);
            await page.mouse.up();
            assert.equal((await dragCalls(page)) - before, drags ? 1 : 0, selector);
        }
        // A plain click on a tab in the draggable bar switches the tab and drags nothing.
        const before = await dragCalls(page);
        await page.click('.tab[data-tab="favorites"]');
        assert.equal(await dragCalls(page), before);
        assert.equal(await page.$eval('.tab[data-tab="favorites"]', (t) => t.classList.contains('is-active')), true);

        const values = await page.evaluate(() => Object.fromEntries(
            ['.top-bar', '.title-drag', '#tabs', '.list-area', '#filter-panel', '.status-bar', '.top-bar-center', '.win-controls', '#server-modal', '#settings-modal', '#server-modal-ip', '#server-modal-copy']
                .map((s) => [s, getComputedStyle(document.querySelector(s)).getPropertyValue('--kv-drag').trim()]),
        ));
        assert.deepEqual(values, {
            '.top-bar': 'drag', '.title-drag': 'drag', '#tabs': 'drag', '.list-area': 'no-drag', '#filter-panel': 'no-drag',
            '.status-bar': 'drag', '.top-bar-center': 'no-drag', '.win-controls': 'no-drag', '#server-modal': 'no-drag',
            '#settings-modal': 'no-drag', '#server-modal-ip': 'no-drag', '#server-modal-copy': 'no-drag',
        });
        await context.close();
    });

    test('without the host drag request the bound operation is used', async () => {
        const { page, context } = await openPage(env, { init: { state: uiState([]), noStartDrag: true } });
        const [x, y] = await centre(page, '.status-bar');
        await page.mouse.move(x, y);
        await page.mouse.down({ button: 'right' });
        await page.mouse.move(x + 20, y);
        await page.mouse.up({ button: 'right' });
        assert.equal((await callsOf(page, 'DragWindow')).length, 0, 'only the primary button drags');
        await page.mouse.down();
        await page.mouse.move(x + 20, y);
        await page.mouse.move(x + 40, y);
        await page.mouse.up();
        assert.deepEqual(await callsOf(page, 'DragWindow'), [[]], 'one drag per press');
        await context.close();
    });
});

describe('window buttons', () => {
    test('maximise follows the answers; minimise and close call their operations', async () => {
        const { page, context } = await openPage(env, { init: { state: uiState([]), maximised: true } });
        const look = () => page.evaluate(() => {
            const btn = document.getElementById('fullscreen-btn');
            return {
                fullscreen: btn.classList.contains('is-fullscreen'),
                maximized: document.getElementById('app').classList.contains('is-maximized'),
                title: btn.title,
                label: btn.getAttribute('aria-label'),
                icon: document.getElementById('fullscreen-btn-icon').className,
                radius: getComputedStyle(document.getElementById('app')).borderTopLeftRadius,
            };
        });
        const maximised = { fullscreen: true, maximized: true, title: 'Restore window', label: 'Restore window', icon: 'fa-solid fa-compress', radius: '0px' };
        const normal = { fullscreen: false, maximized: false, title: 'Maximize', label: 'Maximize', icon: 'fa-solid fa-expand', radius: '12px' };
        assert.deepEqual(await look(), maximised, 'drawn from IsFullscreen at start-up');
        await page.click('#fullscreen-btn');
        await page.waitForFunction(() => !document.getElementById('app').classList.contains('is-maximized'));
        assert.deepEqual(await look(), normal);
        await page.click('#fullscreen-btn');
        await page.waitForFunction(() => document.getElementById('app').classList.contains('is-maximized'));
        assert.deepEqual(await look(), maximised);

        const messages = [];
        page.on('console', (m) => messages.push(m.text()));
        await page.evaluate(() => window.__kvFake.behave('ToggleFullscreen', { error: 'no window' }));
        await page.click('#fullscreen-btn');
        await page.waitForFunction(() => window.__kvFake.callsOf('ToggleFullscreen').length === 3);
        await page.evaluate(() => 0);
        assert.deepEqual(await look(), maximised, 'a failure changes nothing');
        assert.ok(messages.some((m) => m.startsWith('fullscreen:')), 'the failure goes to the console');

        // The window manager restores and maximises the window on its own: the button follows.
        await page.evaluate(() => window.__kvFake.emit('window-maximised', false));
        assert.deepEqual(await look(), normal, 'restored by the window manager');
        await page.evaluate(() => window.__kvFake.emit('window-maximised', true));
        assert.deepEqual(await look(), maximised, 'maximised by the window manager');

        await page.click('#min-btn');
        await page.click('#close-btn');
        assert.deepEqual(await callsOf(page, 'Minimize'), [[]]);
        assert.deepEqual(await callsOf(page, 'HideToTray'), [[]]);
        await context.close();
    });
});

describe('page safety', () => {
    test('links leave only through OpenURL and the page never navigates', async () => {
        const { page, context } = await openPage(env, { init: { state: uiState([]) } });
        const url = page.url();
        await page.evaluate(() => {
            const add = (id, href) => {
                const a = document.createElement('a');
                a.id = id;
                a.href = href;
                a.textContent = id;
                document.querySelector('.status-bar').append(a);
            };
            add('ext', 'http://127.0.0.1:9/server/1');
            add('js', 'javascript:window.__ran=1');
            add('file', 'file:///etc/passwd');
            add('hash', '#');
        });
        for (const id of ['ext', 'js', 'file', 'hash']) await page.click(`#${id}`);
        await page.click('#ext', { button: 'middle' });
        assert.deepEqual(await callsOf(page, 'OpenURL'), [['http://127.0.0.1:9/server/1'], ['http://127.0.0.1:9/server/1']]);
        assert.equal(page.url(), url);
        assert.equal(await page.evaluate(() => window.__ran), undefined);
        assert.equal(context.pages().length, 1);
        await context.close();
    });

    test('the content policy blocks inline script and outside images', async () => {
        const { page, context } = await openPage(env, { init: { state: uiState([]) } });
        const policy = await page.$eval('meta[http-equiv="Content-Security-Policy"]', (m) => m.content);
        assert.match(policy, /script-src 'self'(;|$)/);
        assert.doesNotMatch(policy, /unsafe-(inline|eval)/);
        assert.match(policy, new RegExp(`img-src 'self' ${env.server.origin}(;|$)`), 'the image origin is filled in');
        const outcome = await page.evaluate(async () => {
            const s = document.createElement('script');
            s.textContent = 'window.__inline = 1';
            document.head.append(s);
            const div = document.createElement('div');
            div.innerHTML = '<img src="x" onerror="window.__handler = 1">';
            document.body.append(div);
            const img = new Image();
            const loaded = await new Promise((resolve) => {
                img.onload = () => resolve(true);
                img.onerror = () => resolve(false);
                img.src = 'http://127.0.0.2:9/img/flags/DE.svg';
            });
            await new Promise((r) => setTimeout(r, 50));
            return { inline: window.__inline, handler: window.__handler, loaded };
        });
        assert.deepEqual(outcome, { inline: undefined, handler: undefined, loaded: false });
        assert.equal(await page.$$eval('[style]', (els) => els.length), 0, 'no inline style attributes in the markup');
        await context.close();
    });

    test('logo, icon font and flags come from the page and the image origin only', async () => {
        const seen = [];
        const { page, context } = await openPage(env, { init: { state: uiState(servers(2, () => ({ location: 'fr' }))) } });
        page.on('request', (r) => seen.push(r.url()));
        const assets = await page.evaluate(async () => {
            await document.fonts.ready;
            const logo = document.querySelector('.logo-mark__icon');
            await logo.decode();
            const flag = document.querySelector('.cell-country__flag');
            await flag.decode().catch(() => {});
            return {
                logo: [logo.naturalWidth, logo.naturalHeight, logo.getAttribute('src')],
                solid: document.fonts.check('900 14px "Font Awesome 6 Free"'),
                regular: document.fonts.check('400 14px "Font Awesome 6 Free"'),
                flag: [flag.naturalWidth, flag.complete],
                icon: getComputedStyle(document.querySelector('.fa-gear'), '::before').content,
            };
        });
        assert.deepEqual(assets.logo, [24, 24, 'img/logo.webp']);
        assert.equal(assets.solid, true);
        assert.equal(assets.regular, true);
        assert.deepEqual(assets.flag, [20, true]);
        assert.notEqual(assets.icon, 'none');
        const styleSheets = await page.$$eval('link[rel="stylesheet"]', (links) => links.map((l) => l.getAttribute('href')));
        assert.deepEqual(styleSheets, ['vendor/fontawesome/css/all.min.css', 'style.css']);
        assert.ok(env.server.requests.includes('/vendor/fontawesome/webfonts/fa-solid-900.woff2'));
        assert.ok(seen.every((u) => u.startsWith(env.server.origin)), seen.join(' '));
        await context.close();
    });
});
