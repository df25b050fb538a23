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
