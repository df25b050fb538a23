// ---- Bridge -----------------------------------------------------------------------------
// The host's runtime script defines window.korvane before this script runs. Without it the
// back end is not reachable: every call is skipped and nothing throws.

function backend() {
    const k = window.korvane;
    return k && typeof k.call === 'function' ? k : null;
}

// The runtime exposes every bound operation through one call(): each is available exactly when
// the bridge is.
export function bridgeReady() {
    return backend() !== null;
}

export function callBackend(name, ...args) {
    const k = backend();
    if (!k) return Promise.reject(new Error('bridge not ready'));
    try {
        return Promise.resolve(k.call(name, ...args));
    } catch (err) {
        return Promise.reject(err);
    }
}

// Calls whose answer nobody waits for (window buttons, reports).
export function callBackendQuietly(name, ...args) {
    if (!bridgeReady()) return;
    callBackend(name, ...args).catch((err) => console.warn(`${name} failed:`, errorText(err)));
}

export function onBackendEvent(event, fn) {
    const k = window.korvane;
    if (!k || typeof k.on !== 'function') return null;
    return k.on(event, fn);
}

export function startNativeDrag() {
    const k = window.korvane;
    if (!k) return;
    if (typeof k.startDrag === 'function') {
        k.startDrag();
    } else {
        callBackendQuietly('DragWindow');
    }
}

// The text of a rejected call: the back end's own error text, shown behind a fixed prefix.
export function errorText(err) {
    if (err instanceof Error) return err.message;
    if (err === undefined || err === null) return '';
    return String(err);
}
