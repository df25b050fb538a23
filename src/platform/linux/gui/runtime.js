// Korvane's host runtime: the page's way to the back end. Loaded by the page before its own
// script. Offers window.korvane.call(name, ...args), window.korvane.on(event, fn) and
// window.korvane.startDrag(); the host delivers pushed events through __push.
(() => {
  "use strict";
  if (window.korvane) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvane;
  const listeners = new Map();

  // Every reply is one string: "r" + JSON result, or "e" + the back end's error text.
  function call(name, ...args) {
    if (!channel) return Promise.reject(new Error("no host bridge"));
    let message;
    try {
      message = { name: String(name), args: JSON.stringify(args) };
    } catch (e) {
      return Promise.reject(e instanceof Error ? e : new Error(String(e)));
    }
    return channel.postMessage(message).then((reply) => {
      if (typeof reply !== "string" || reply.length === 0) throw new Error("bad reply from host");
      const body = reply.slice(1);
      if (reply[0] === "e") throw new Error(body);
      return body === "" ? null : JSON.parse(body);
    });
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
    // Style property through which the page marks drag regions ("drag" or "no-drag").
    dragProperty: "--kv-drag",
  };
  // The host pushes events as korvane.__push({event, payload}); payload is absent for none.
  Object.defineProperty(api, "__push", { value: (m) => emit(m.event, m.payload) });
  Object.defineProperty(window, "korvane", { value: Object.freeze(api), enumerable: true });

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", () => host("ready"), { once: true });
  } else {
    host("ready");
  }
})();
