// ---- Taking a delta of the server list ---------------------------------------------------------------
// A delta names the rows added, changed (whole rows in `changed`, or only the fields that changed
// in `patched`) and removed since the version the page holds, by address. The held rows' order
// means nothing (the page's sort decides what is drawn), so a removed row's place is taken by the
// last row and every step costs the same however long the list is. The results depend on the
// arguments alone (mergeDelta reuses scratch arrays between calls, empty again after each).

import { isRecord, serverKey } from './rows.js';

// Where each address is in `rows`, or null when an address repeats (a delta cannot say which of
// the two it means).
export function indexRows(rows) {
    const index = new Map();
    for (let i = 0; i < rows.length; i++) {
        const key = serverKey(rows[i]);
        if (index.has(key)) return null;
        index.set(key, i);
    }
    return index;
}

function listOf(value) {
    return Array.isArray(value) ? value : [];
}

// Scratch of mergeDelta, kept between calls: which held rows a delta mentions (`stamps[i]` is
// the call's number) and their rows after it. A map of addresses would cost an entry made and
// dropped per row of every tick.
let stamps = new Int32Array(0);
let afters = [];
let round = 0;

function scratchFor(length) {
    if (stamps.length < length) {
        const size = Math.max(length, 2 * stamps.length, 1024);
        stamps = new Int32Array(size);
        afters = new Array(size).fill(undefined);
        round = 0;
    }
    if (++round === 0x7fffffff) {
        stamps.fill(0);
        round = 1;
    }
    return round;
}

// The rows after the delta, with the rows that went (`gone`: removed, and changed ones as they
// were), the rows that came (`came`: added, and changed ones as they are now) and `replaced`, the
// changed ones' row before and row now, one after the other. `index` (of `rows`, from indexRows)
// is brought up to date for the new rows; `rows` is left as it was.
// Leniently read: a changed address the page does not hold is added, an added one it holds is
// changed, a removed one it does not hold is nothing, and a later mention of an address wins
// (removed, changed, patched, added: in that order). A patch is merged into the row as it is by
// then; null when there is none (the delta was made for other rows than these).
export function mergeDelta(rows, index, delta) {
    const stamp = scratchFor(rows.length);
    const mentioned = []; // places in rows, in the order of their first mention
    const fresh = new Map(); // addresses not held: their row (undefined: none)
    const mention = (key, after) => {
        const i = index.get(key);
        if (i === undefined) {
            fresh.set(key, after);
            return;
        }
        if (stamps[i] !== stamp) {
            stamps[i] = stamp;
            mentioned.push(i);
        }
        afters[i] = after;
    };
    for (const address of listOf(delta.removed)) {
        if (typeof address === 'string') mention(address, undefined);
    }
    for (const row of listOf(delta.changed)) if (isRecord(row)) mention(serverKey(row), row);
    for (const patch of listOf(delta.patched)) {
        if (!isRecord(patch)) continue;
        const key = serverKey(patch);
        const i = index.get(key);
        const row = i === undefined ? fresh.get(key) : stamps[i] === stamp ? afters[i] : rows[i];
        if (row === undefined) {
            for (const at of mentioned) afters[at] = undefined;
            return null;
        }
        // The row's own fields first, in their order: every row of the list keeps one shape.
        mention(key, { ...row, ...patch });
    }
    for (const row of listOf(delta.added)) if (isRecord(row)) mention(serverKey(row), row);

    const out = rows.slice();
    const gone = [];
    const came = [];
    const replaced = [];
    const removedAt = [];
    for (const i of mentioned) {
        const before = rows[i];
        const after = afters[i];
        afters[i] = undefined;
        if (before === after) continue;
        gone.push(before);
        if (after === undefined) {
            removedAt.push(i);
        } else {
            came.push(after);
            replaced.push(before, after);
            out[i] = after;
        }
    }
    // The last row takes a removed row's place. From the end, so that the last row is never one
    // still to be removed.
    removedAt.sort((a, b) => b - a);
    for (const i of removedAt) {
        index.delete(serverKey(rows[i]));
        const last = out.pop();
        if (i < out.length) {
            out[i] = last;
            index.set(serverKey(last), i);
        }
    }
    for (const [key, row] of fresh) {
        if (row === undefined) continue;
        came.push(row);
        index.set(key, out.length);
        out.push(row);
    }
    return { rows: out, gone, came, replaced };
}
