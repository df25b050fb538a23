// Korvane's host runtime: the page's way to the back end. Loaded by the page before its own
// script. Offers window.korvane.call(name, ...args), window.korvane.on(event, fn),
// window.korvane.startDrag() and window.korvane.uncover(n). The host answers calls through
// __settle and pushes events through __push.
(() => {
  "use strict";
  if (window.korvane) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvane;
  const listeners = new Map();

  // A call is posted with an id; its answer comes back through __settle, the same road that
  // events take, as {id, result} or {id, error} where error is the back end's text.
  const pending = new Map();
  let lastId = 0;

  function call(name, ...args) {
    if (!channel) return Promise.reject(new Error("no host bridge"));
    let message;
    try {
      message = { id: ++lastId, name: String(name), args: JSON.stringify(args) };
    } catch (e) {
      return Promise.reject(e instanceof Error ? e : new Error(String(e)));
    }
    return new Promise((resolve, reject) => {
      pending.set(message.id, { resolve, reject });
      channel.postMessage(message).catch((e) => {
        if (pending.delete(message.id)) reject(e instanceof Error ? e : new Error(String(e)));
      });
    });
  }

  function settle(answer) {
    const waiting = pending.get(answer.id);
    if (!waiting) return;
    pending.delete(answer.id);
    if ("error" in answer) waiting.reject(new Error(answer.error));
    else waiting.resolve(answer.result === undefined ? null : answer.result);
  }

  function on(event, fn) {
    if (typeof fn !== "function") throw new TypeError("korvane.on needs a function");
    const key = String(event);
    let set = listeners.get(key);
    if (!set) listeners.set(key, (set = new Set()));
    const entry = { fn };  // its own identity, so the same function may subscribe twice
    set.add(entry);
    return () => set.delete(entry);
  }

  function emit(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const { fn } of [...set]) {
      try {
        fn(payload);
      } catch (e) {
        console.error(`korvane: listener of "${event}" failed:`, e);
      }
    }
  }

  function host(command) {
    if (channel) channel.postMessage(command).catch(() => {});
  }

  const api = {
    call,
    on,
    startDrag: () => host("drag"),
    // The page has drawn what the host's cover (the "window-covered" event's number) waits for.
    uncover: (cover) => host({ uncover: cover }),
    // Style property through which the page marks drag regions ("drag" or "no-drag").
    dragProperty: "--kv-drag",
  };
  // The host pushes events as korvane.__push({event, payload}); payload is absent for none.
  Object.defineProperty(api, "__push", { value: (m) => emit(m.event, m.payload) });
  Object.defineProperty(api, "__settle", { value: settle });
  Object.defineProperty(window, "korvane", { value: Object.freeze(api), enumerable: true });

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", () => host("ready"), { once: true });
  } else {
    host("ready");
  }
})();
