// Live ticks for the page benchmarks (bench/page_list.mjs in Chromium, bench/page_webkit.py in
// the program's web view), evaluated inside the page. From a list of N rows sorted by rank, each
// tick removes 20 servers, adds 20 new ones spread through the list and changes the players and
// latency of N / 20 others: the shape of a busy directory's second.
//
//   window.__kvBenchTicks.prepare(state, count, delta)
//                                                builds `count` tick states from `state`: whole
//                                                states, or with `delta` true deltas of the version
//                                                before (`state` carries version 1)
//   window.__kvBenchTicks.one(deliver)           pushes the next tick: {handled, framed} in ms
//   window.__kvBenchTicks.run(deliver, ms, gap)  the next ticks, one every `gap` ms for `ms` ms,
//                                                with every frame's distance to the one before
// Ticks are pushed in order, each a change of the one before; prepare enough of them.
// `deliver(state)` hands a UI state to the page as the host would.
(() => {
    // The next whole state, and the delta that leads to it.
    function tickOf(prev, k) {
        const rows = prev.servers;
        const n = rows.length;
        const removeEvery = Math.max(1, Math.floor(n / 20));
        const out = [];
        const removed = [];
        const patched = [];
        const added = [];
        for (let i = 0; i < n; i++) {
            if (i % removeEvery === k % removeEvery) {
                removed.push(rows[i].address);
                continue;
            }
            let row = rows[i];
            if (i % 20 === k % 20) {
                const ping = 10 + ((row.ping + 7) % 180);
                const change = { online_players: (row.online_players + 1) % 21, ping, ping_label: `${ping} ms` };
                row = { ...row, ...change };
                // A delta carries a changed row as the fields that changed, as the back end sends it.
                patched.push({ address: row.address, ...change });
            }
            out.push(row);
        }
        for (let j = 0; j < 20; j++) {
            const at = (j * 487 + k * 31) % out.length;
            const id = 1000000 + k * 20 + j;
            const near = out[at];
            const row = {
                ...near,
                id,
                name: `New server ${id}`,
                address: `127.1.${(id >> 8) & 255}.${id & 255}:${27015 + (k % 100)}`,
                rank: near.rank - 0.5,
            };
            out.splice(at, 0, row);
            added.push(row);
        }
        const version = (prev.version || 1) + 1;
        const whole = { ...prev, servers: out, count: out.length, version };
        const { servers, ...fields } = whole;
        return { whole, delta: { ...fields, delta: true, base: version - 1, added, patched, removed } };
    }

    const afterFrame = () => new Promise((resolve) => requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(null);
    }));

    let states = [];
    let next = 0;
    // A pushed state is let go, as the host lets go of what it pushed: the ticks still to come
    // are all the bench keeps, not every list the run has shown.
    const nextState = () => {
        if (next >= states.length) throw new Error('not enough ticks prepared');
        const state = states[next];
        states[next++] = null;
        return state;
    };

    window.__kvBenchTicks = {
        prepare(state, count, delta = false) {
            states = [];
            next = 0;
            let s = state;
            for (let k = 1; k <= count; k++) {
                const tick = tickOf(s, k);
                s = tick.whole;
                states.push(delta ? tick.delta : tick.whole);
            }
            return states.length;
        },
        async one(deliver) {
            const state = nextState();
            const t0 = performance.now();
            deliver(state);
            const handled = performance.now() - t0;
            await afterFrame();
            return { handled, framed: performance.now() - t0, rows: state.delta ? state.count : state.servers.length };
        },
        run(deliver, ms, gap) {
            return new Promise((resolve) => {
                const frames = [];
                const handled = [];
                let last = 0;
                let running = true;
                const frame = (now) => {
                    if (last) frames.push(now - last);
                    last = now;
                    if (running) requestAnimationFrame(frame);
                };
                requestAnimationFrame(frame);
                const timer = setInterval(() => {
                    const state = next < states.length ? nextState() : null;
                    if (!state) return;
                    const t0 = performance.now();
                    deliver(state);
                    handled.push(performance.now() - t0);
                }, gap);
                setTimeout(() => {
                    running = false;
                    clearInterval(timer);
                    resolve({ ticks: handled.length, handled, frames });
                }, ms);
            });
        },
    };
})();
