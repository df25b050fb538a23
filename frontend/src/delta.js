// ---- Taking a delta of the server list ---------------------------------------------------------------
// A delta names the rows added, changed (whole rows) and removed since the version the page holds,
// by address. The held rows' order means nothing (the page's sort decides what is drawn), so a
// removed row's place is taken by the last row and every step costs the same however long the
// list is. Pure functions of their arguments.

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

// The rows after the delta, with the rows that went (`gone`: removed, and changed ones as they
// were) and the rows that came (`came`: added, and changed ones as they are now). `index` (of
// `rows`, from indexRows) is brought up to date for the new rows; `rows` is left as it was.
// Leniently read: a changed address the page does not hold is added, an added one it holds is
// changed, a removed one it does not hold is nothing, and a later mention of an address wins.
export function mergeDelta(rows, index, delta) {
    const touched = new Map(); // address: { before, after }
    const touch = (key) => {
        let t = touched.get(key);
        if (!t) {
            const i = index.get(key);
            const before = i === undefined ? undefined : rows[i];
            t = { before, after: before };
            touched.set(key, t);
        }
        return t;
    };
    for (const address of listOf(delta.removed)) {
        if (typeof address === 'string') touch(address).after = undefined;
    }
    for (const row of listOf(delta.changed)) if (isRecord(row)) touch(serverKey(row)).after = row;
    for (const row of listOf(delta.added)) if (isRecord(row)) touch(serverKey(row)).after = row;

    const out = rows.slice();
    const gone = [];
    const came = [];
    for (const [key, t] of touched) {
        if (t.before === t.after) continue;
        if (t.before !== undefined) gone.push(t.before);
        const i = index.get(key);
        if (t.after !== undefined) {
            came.push(t.after);
            if (i !== undefined) {
                out[i] = t.after;
            } else {
                index.set(key, out.length);
                out.push(t.after);
            }
        } else if (i !== undefined) {
            const last = out.pop();
            if (i < out.length) {
                out[i] = last;
                index.set(serverKey(last), i);
            }
            index.delete(key);
        }
    }
    return { rows: out, gone, came };
}
