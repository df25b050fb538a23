// Favourites by address: "Add server" on the Favorites tab, and the rows of favourites the list
// lacks, as their servers answer the back end's query (QueryServersByAddress, scripted here).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowserEnv, openPage, callsOf, rowAddresses, rowNames, statusLine, waitForMessage } from './support/harness.mjs';
import { server, servers, uiState } from './support/fixtures.mjs';

const FAVORITES = 'korvane:favorites';
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

const env = useBrowserEnv();

const behave = (page, name, behaviour) => page.evaluate(([n, b]) => window.__kvFake.behave(n, b), [name, behaviour]);
const stored = (page) => page.evaluate((k) => JSON.parse(localStorage.getItem(k)), FAVORITES);
const queries = (page) => callsOf(page, 'QueryServersByAddress');

// The back end's answer for one address: the server's own values, or no answer.
function answer(address, values = null) {
    const base = {
        address, valid: true, name: '', map: '', online_players: 0, max_players: 0, bots: 0, players_label: '0/0',
        ping: 0, ping_label: '\u2014', ping_probe_done: false, ping_ok: false, status: 0, online: false, error: 'no answer',
    };
    if (values === null) return base;
    return { ...base, status: 1, online: true, ping_probe_done: true, ping_ok: values.ping >= 2, ping_label: `${values.ping} ms`, error: '', ...values };
}

async function add(page, text) {
    await page.fill('#fav-add-input', text);
    await page.press('#fav-add-input', 'Enter');
}

// The drawn rows by address: name, latency, players and whether drawn offline.
function drawn(page) {
    return page.$$eval('#list-body .server-row', (rows) => Object.fromEntries(rows.map((r) => [
        r.querySelector('.cell-server__ip').textContent,
        {
            name: r.querySelector('.cell-server__name-text').textContent,
            latency: r.querySelector('.col-latency, .cell-latency')?.textContent.trim(),
            offline: r.classList.contains('is-offline'),
        },
    ])));
}

test('Add server: checked by the back end, live or offline, never twice; stored as address texts', async () => {
    const list = servers(3);
    const { page, context, errors } = await openPage(env, {
        init: { state: uiState(list) },
        storage: { [FAVORITES]: JSON.stringify([list[0].address]) },
        clock: true,
    });
    assert.equal(await page.isVisible('#fav-add'), false, 'only on the Favorites tab');
    await page.click('.tab[data-tab="favorites"]');
    assert.equal(await page.isVisible('#fav-add-input'), true);
    assert.deepEqual(await queries(page), [], 'every favourite is listed: nothing to ask');

    // Nothing typed: said at once, nothing asked.
    await add(page, '   ');
    await waitForMessage(page, 'Enter a server address');
    assert.deepEqual(await statusLine(page), { text: 'Enter a server address as host:port.', error: true });
    assert.deepEqual(await queries(page), []);

    // The back end refuses the address: its text, the typed text kept, nothing stored.
    const refusal = 'Not a server address: use host:port, e.g. 203.0.113.7:27015.';
    await behave(page, 'QueryServersByAddress', { result: [{ ...answer('srv:99999'), valid: false, error: refusal }] });
    await add(page, 'srv:99999');
    await waitForMessage(page, 'Not a server address');
    assert.deepEqual(await statusLine(page), { text: refusal, error: true });
    assert.equal(await page.inputValue('#fav-add-input'), 'srv:99999');
    assert.deepEqual(await stored(page), [list[0].address]);

    // A call that fails says so and keeps the text too.
    await behave(page, 'QueryServersByAddress', { error: 'window hidden' });
    await add(page, 'play.example:27015');
    await waitForMessage(page, 'Add server failed');
    assert.deepEqual(await statusLine(page), { text: 'Add server failed: window hidden', error: true });
    assert.equal(await page.inputValue('#fav-add-input'), 'play.example:27015');

    // A live server: added under the address as the back end writes it, with its own values.
    const live = answer('play.example:27015', { name: HOSTILE, map: 'de_live', online_players: 7, bots: 2, max_players: 16, players_label: '5(2)/16', ping: 42 });
    await behave(page, 'QueryServersByAddress', { result: [live] });
    await add(page, 'Play.Example:27015');
    await waitForMessage(page, 'Added');
    assert.deepEqual(await statusLine(page), { text: `Added ${HOSTILE} (play.example:27015) to favorites.`, error: false });
    assert.deepEqual((await queries(page)).at(-1), [['Play.Example:27015']]);
    assert.equal(await page.inputValue('#fav-add-input'), '');
    assert.deepEqual(await stored(page), [list[0].address, 'play.example:27015'], 'the stored form is unchanged: address texts');
    assert.deepEqual((await drawn(page))['play.example:27015'], { name: HOSTILE, latency: '42 ms', offline: false });
    assert.equal(await page.textContent('#server-count'), '2 favorites');

    // Twice: refused before asking when typed the same, after asking when written otherwise.
    const asked = (await queries(page)).length;
    await add(page, 'play.example:27015');
    await waitForMessage(page, 'play.example:27015 is already');
    assert.equal((await queries(page)).length, asked);
    await behave(page, 'QueryServersByAddress', { result: [live] });
    await add(page, 'PLAY.example:27015');
    await waitForMessage(page, 'play.example:27015 is already');
    assert.deepEqual(await statusLine(page), { text: 'play.example:27015 is already in your favorites.', error: true });
    assert.deepEqual(await stored(page), [list[0].address, 'play.example:27015']);
    assert.equal(await page.inputValue('#fav-add-input'), 'PLAY.example:27015');

    // A server that does not answer is added and shown offline, "Hide offline" or not.
    assert.equal(await page.isChecked('#hide-offline'), true);
    await behave(page, 'QueryServersByAddress', { result: [answer('127.0.0.5:27015')] });
    await add(page, '127.0.0.5:27015');
    await waitForMessage(page, 'Added 127.0.0.5:27015');
    assert.deepEqual(await statusLine(page), { text: 'Added 127.0.0.5:27015 to favorites. It does not answer now and is shown offline.', error: false });
    assert.deepEqual((await drawn(page))['127.0.0.5:27015'], { name: '127.0.0.5:27015', latency: '\u2014', offline: true });
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.$$eval('#list-body img:not(.cell-country__flag)', (imgs) => imgs.length), 0);
    assert.deepEqual(errors, []);
    await context.close();
});

test('unlisted favourites are asked while their tab is on screen, and hand over to the list', async () => {
    const list = servers(2);
    const unlisted = ['play.example:27015', '127.0.0.5:27015'];
    const { page, context, errors } = await openPage(env, {
        init: { state: uiState(list, { version: 1 }), behaviours: { QueryServersByAddress: { result: [answer(unlisted[0], { name: 'Play', map: 'de_a', ping: 30 }), answer(unlisted[1])] } } },
        storage: { [FAVORITES]: JSON.stringify([list[1].address, ...unlisted]) },
        clock: true,
    });
    // Not on the Favorites tab: nothing asked, whatever the time.
    await page.clock.runFor(20000);
    assert.deepEqual(await queries(page), []);

    await page.click('.tab[data-tab="favorites"]');
    await page.waitForFunction(() => document.querySelectorAll('#list-body .server-row').length === 3);
    assert.deepEqual(await queries(page), [[unlisted]], 'only the favourites the list lacks, at once');
    assert.deepEqual(new Set(await rowAddresses(page)), new Set([list[1].address, ...unlisted]));
    assert.equal((await drawn(page))[unlisted[1]].offline, true);

    // Every 7 s: the server came back, the other one changed its name; an offline server
    // keeps the name it last answered with.
    await behave(page, 'QueryServersByAddress', { result: [answer(unlisted[0]), answer(unlisted[1], { name: 'Back', map: 'de_b', ping: 55 })] });
    await page.clock.runFor(7000);
    await page.waitForFunction(() => [...document.querySelectorAll('#list-body .cell-server__name-text')].some((n) => n.textContent === 'Back'));
    assert.equal((await queries(page)).length, 2);
    assert.deepEqual((await drawn(page))[unlisted[1]], { name: 'Back', latency: '55 ms', offline: false });
    assert.deepEqual((await drawn(page))[unlisted[0]], { name: 'Play', latency: '\u2014', offline: true });

    // A hidden page asks nothing; shown again, it asks at once.
    await page.evaluate(() => {
        Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
        document.dispatchEvent(new Event('visibilitychange'));
    });
    await page.clock.runFor(21000);
    assert.equal((await queries(page)).length, 2);
    await page.evaluate(() => {
        Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
        document.dispatchEvent(new Event('visibilitychange'));
    });
    await page.waitForFunction(() => window.__kvFake.callsOf('QueryServersByAddress').length === 3);

    // The directory lists one of them now: one row, the list's, which a later answer leaves be.
    const listed = server(9, { address: unlisted[1], name: 'From the directory' });
    await page.evaluate((row) => window.__kvFake.push({ ...window.__kvFake.state, delta: true, base: 1, version: 2, added: [row], changed: [], removed: [] }), listed);
    await page.waitForFunction(() => [...document.querySelectorAll('#list-body .cell-server__name-text')].some((n) => n.textContent === 'From the directory'));
    assert.deepEqual((await rowAddresses(page)).filter((a) => a === unlisted[1]).length, 1);
    await page.clock.runFor(7000);
    await page.waitForFunction(() => window.__kvFake.callsOf('QueryServersByAddress').length === 4);
    assert.deepEqual((await queries(page)).at(-1), [[unlisted[0]]]);
    assert.deepEqual((await rowNames(page)).filter((n) => n === 'Back'), []);

    // Removing the favourite removes its row and its stored address.
    const at = (await rowAddresses(page)).indexOf(unlisted[0]);
    await page.locator('#list-body .server-row').nth(at).locator('.row-remove').click();
    await page.waitForFunction((a) => ![...document.querySelectorAll('#list-body .cell-server__ip')].some((n) => n.textContent === a), unlisted[0]);
    assert.deepEqual(await stored(page), [list[1].address, unlisted[1]]);
    assert.deepEqual(errors, []);
    await context.close();
});
