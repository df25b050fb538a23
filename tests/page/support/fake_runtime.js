// Stands in for the host's runtime script (runtime.js) in the page tests: a scripted bridge
// that records every call, answers from configurable behaviours and pushes events on demand.
// Configuration before the page's own script runs: window.__kvFakeInit (set by an init script).
(function () {
    'use strict';
    const init = window.__kvFakeInit || {};
    if (init.noBridge) return;

    const clone = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
    const listeners = new Map();
    const behaviours = new Map(Object.entries(init.behaviours || {}));
    const held = [];

    const fake = {
        calls: [],
        state: init.state || {
            servers: [], status: 'Ready — no servers loaded.', last_refresh: '', error: '', count: 0,
            hub_warming: false, hub_loaded: 0, hub_total: 0, hub_connected: false, user_geo_ready: false,
        },
        maximised: !!init.maximised,
        // behaviour: {result: value} | {error: 'text'} | {hold: true} (answered by release())
        behave(name, behaviour) {
            if (behaviour) behaviours.set(name, behaviour);
            else behaviours.delete(name);
        },
        emit(event, payload) {
            for (const fn of listeners.get(event) || []) fn(payload === undefined ? undefined : clone(payload));
        },
        // As emit, but hands over the object itself: the host's runtime has parsed the JSON
        // before it calls the page, so timings of the page's own work leave the copy out.
        deliver(event, payload) {
            for (const fn of listeners.get(event) || []) fn(payload);
        },
        setState(state) {
            fake.state = state;
        },
        push(state) {
            fake.state = state;
            fake.emit('servers-updated', state);
        },
        callsOf(name) {
            return fake.calls.filter((c) => c.name === name).map((c) => c.args);
        },
        release(name, outcome) {
            const i = held.findIndex((h) => h.name === name);
            if (i < 0) throw new Error(`no held call of ${name}`);
            const [h] = held.splice(i, 1);
            if (outcome && outcome.error !== undefined) h.reject(new Error(outcome.error));
            else h.resolve(clone(outcome ? outcome.result : null));
        },
        listenerCount(event) {
            return (listeners.get(event) || []).length;
        },
    };

    const defaults = {
        GetInitialState: () => fake.state,
        RefreshServers: () => fake.state,
        IsFullscreen: () => fake.maximised,
        ToggleFullscreen: () => {
            fake.maximised = !fake.maximised;
            return fake.maximised;
        },
    };

    window.korvane = {
        call(name, ...args) {
            fake.calls.push({ name, args: clone(args) });
            const b = behaviours.get(name);
            if (b && b.error !== undefined) return Promise.reject(new Error(b.error));
            if (b && b.hold) return new Promise((resolve, reject) => held.push({ name, resolve, reject }));
            if (b && 'result' in b) return Promise.resolve(clone(b.result));
            const answer = defaults[name];
            return Promise.resolve(answer ? clone(answer()) : null);
        },
        on(event, fn) {
            if (!listeners.has(event)) listeners.set(event, []);
            listeners.get(event).push(fn);
            return () => {
                const list = listeners.get(event) || [];
                const i = list.indexOf(fn);
                if (i >= 0) list.splice(i, 1);
            };
        },
    };
    if (!init.noStartDrag) {
        window.korvane.startDrag = () => fake.calls.push({ name: 'startDrag', args: [] });
    }
    window.__kvFake = fake;
})();
