// What the page takes from its stored favourites, history and filters: anything of the wrong
// shape falls back quietly.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageModule } from './support.mjs';

const { decodeFavorites, decodeHistory, decodeTabFilters } = await pageModule('storage');
const { defaultTabFilters } = await pageModule('state');

test('favourites and history keep the entries of the right shape', () => {
    assert.deepEqual([...decodeFavorites(['127.0.0.1:1', 5, null, '127.0.0.1:1', '127.0.0.2:2'])], ['127.0.0.1:1', '127.0.0.2:2']);
    for (const junk of [undefined, null, 'x', { a: 1 }, 3]) {
        assert.equal(decodeFavorites(junk).size, 0);
        assert.deepEqual(decodeHistory(junk), []);
    }
    const entry = { address: '127.0.0.1:1', name: 'A' };
    assert.deepEqual(decodeHistory([entry, [entry], null, 'x', entry]), [entry, entry]);
});

test('saved filters: each readable tab record is completed with the defaults', () => {
    const current = { internet: defaultTabFilters(), favorites: defaultTabFilters(), history: defaultTabFilters() };
    current.history.search = 'kept';
    const out = decodeTabFilters({ internet: { search: 'de', hideOffline: false }, favorites: ['not', 'a', 'record'], extra: {} }, current);
    assert.deepEqual(out.internet, { ...defaultTabFilters(), search: 'de', hideOffline: false });
    assert.equal(out.favorites, current.favorites, 'an unreadable record keeps the current one');
    assert.equal(out.history.search, 'kept');
    assert.equal(out.extra, undefined);
    assert.deepEqual(decodeTabFilters('garbage', current), current);
});
