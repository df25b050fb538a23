// The count label, the status line's own text and the time format.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageModule } from './support.mjs';

const { countLabelText, statusLineText, formatLocalTime } = await pageModule('status');

test('count label and status line, singular for one', () => {
    // tab, shown, tab total, servers loaded, count label, status line (null: the back end's)
    const cases = [
        ['internet', 0, 0, 0, '0 servers', null],
        ['internet', 1, 1, 1, '1 server', '1 server'],
        ['internet', 30, 120, 120, '30 / 120 servers', '30 shown · 120 loaded'],
        ['internet', 0, 1, 1, '0 / 1 server', '0 shown · 1 loaded'],
        ['favorites', 1, 1, 50, '1 favorite', '1 favorite'],
        ['favorites', 0, 1, 50, '0 / 1 favorite', '0 shown · 1 favorite'],
        ['favorites', 2, 3, 50, '2 / 3 favorites', '2 shown · 3 favorites'],
        ['favorites', 0, 0, 1, '0 favorites', '1 server loaded'],
        ['favorites', 0, 0, 0, '0 favorites', null],
        ['history', 1, 1, 0, '1 in history', '1 in history'],
        ['history', 1, 4, 9, '1 / 4 in history', '1 shown · 4 in history'],
    ];
    for (const [tab, shown, total, loaded, count, line] of cases) {
        const what = `${tab} ${shown}/${total}/${loaded}`;
        assert.equal(countLabelText(tab, shown, total, loaded), count, what);
        assert.equal(statusLineText(tab, shown, total, loaded), line, what);
    }
});

test('the time of a refresh: local hours, minutes and seconds, or nothing', () => {
    const at = new Date(2026, 11, 15, 7, 40, 11);
    const time = formatLocalTime(at.toISOString());
    assert.match(time, /07.40.11/);
    for (const bad of ['', 'yesterday', '2026-13-45T99:00:00Z']) assert.equal(formatLocalTime(bad), '', bad);
});

const { changesSince, modalBadges, parsePlayerTimeSeconds, sortModalPlayers } = await pageModule('detail');
const { placeMenu } = await pageModule('panel');

test('player times: readable ones in seconds, unreadable ones last in both directions', () => {
    for (const t of ['1:02:03', '62:03', '3723', ' 1:02:03 ']) assert.equal(parsePlayerTimeSeconds(t), 3723, t);
    for (const t of ['', '  ', '1h 02m', 'x:10', null, undefined]) assert.equal(parsePlayerTimeSeconds(t), null, String(t));
    const players = [{ name: 'a', time: 'soon' }, { name: 'b', time: '0:30' }, { name: 'c', time: '' }, { name: 'd', time: '1:00' }];
    const names = (asc) => sortModalPlayers(players, { key: 'time', asc }).map((p) => p.name);
    assert.deepEqual(names(true), ['b', 'd', 'a', 'c']);
    assert.deepEqual(names(false), ['d', 'b', 'c', 'a']);
});

test('changes against what the dialog showed, and the badges they give', () => {
    const shown = { ping: 40, ping_label: '40 ms', players_label: '47/52', online_players: 47, max_players: 52, bots: 0, map: 'de_mirage', mod: 'Competitive', online: true };
    const badges = (now) => {
        const b = modalBadges(now, shown, changesSince(shown, now));
        return Object.fromEntries(Object.entries(b).filter(([, v]) => v.text !== '').map(([k, v]) => [k, `${v.text}|${v.kind}`]));
    };
    const cases = [
        ['nothing', {}, {}],
        ['map, players and latency', { map: 'de_nuke', online_players: 40, players_label: '40/52', ping: 35, ping_label: '35 ms' }, { map: 'was de_mirage|changed', players: '-7|worse', ping: '-5 ms|better' }],
        ['equal latency, no label now', { ping_label: '—', ping: 40 }, { ping: 'was 40 ms|changed' }],
        ['under 2 ms is no latency to compare', { ping: 1, ping_label: '—' }, { ping: 'was 40 ms|changed' }],
        ['went offline: one badge', { online: false, ping: 38, online_players: 0, players_label: '0/19' }, { ping: 'went offline|worse' }],
    ];
    for (const [what, change, want] of cases) assert.deepEqual(badges({ ...shown, ...change }), want, what);
    assert.deepEqual(changesSince(null, { ...shown }).online_players_delta, 47, 'nothing shown counts as 0 players');
});

test('a menu opens below its control, above it when the window has no room, never outside', () => {
    const view = { width: 1100, height: 760 };
    const size = { width: 120, height: 250 };
    const cases = [
        ['room below', { top: 100, bottom: 128, left: 500 }, { top: 132, left: 500 }],
        ['near the bottom', { top: 700, bottom: 728, left: 500 }, { top: 446, left: 500 }],
        ['near the right edge', { top: 100, bottom: 128, left: 1050 }, { top: 132, left: 980 }],
        ['no room either way: the larger side, kept inside', { top: 200, bottom: 228, left: 0 }, { top: 0, left: 0 }, { width: 1100, height: 400 }],
    ];
    for (const [what, anchor, want, small] of cases) assert.deepEqual(placeMenu(anchor, size, small || view), want, what);
});
