// ---- Window chrome: drag, maximise, minimise, hide ------------------------------------------
// The window is frameless. A press in a drag region followed by a move starts a native drag;
// a press and release without a move stays a click for the control under the pointer.

import { bridgeReady, callBackend, callBackendQuietly, errorText, startNativeDrag } from './bridge.js';
import { dom } from './dom.js';

let pendingDrag = false;

function dragValueOf(node) {
    return getComputedStyle(node).getPropertyValue('--kv-drag').trim();
}

function isInDragRegion(target) {
    for (let node = target; node && node !== document.body && node instanceof Element; node = node.parentElement) {
        const value = dragValueOf(node);
        if (value === 'no-drag') return false;
        if (value === 'drag') return true;
    }
    return false;
}

export function wireWindowDrag() {
    document.addEventListener('mousedown', (event) => {
        pendingDrag = event.button === 0 && isInDragRegion(event.target);
    });
    document.addEventListener('mousemove', (event) => {
        if (!pendingDrag) return;
        pendingDrag = false;
        if (event.buttons & 1) startNativeDrag();
    });
    document.addEventListener('mouseup', () => {
        pendingDrag = false;
    });
}

export function drawMaximised(maximised) {
    const on = maximised === true;
    dom.fullscreenBtn.classList.toggle('is-fullscreen', on);
    dom.app.classList.toggle('is-maximized', on);
    const label = on ? 'Restore window' : 'Maximize';
    dom.fullscreenBtn.title = label;
    dom.fullscreenBtn.setAttribute('aria-label', label);
    dom.fullscreenIcon.className = on ? 'fa-solid fa-compress' : 'fa-solid fa-expand';
}

function toggleFullscreen() {
    if (!bridgeReady()) return;
    callBackend('ToggleFullscreen').then(drawMaximised, (err) => console.error('fullscreen:', errorText(err)));
}

export function wireWindowButtons() {
    dom.fullscreenBtn.addEventListener('click', toggleFullscreen);
    dom.minBtn.addEventListener('click', () => callBackendQuietly('Minimize'));
    dom.closeBtn.addEventListener('click', () => callBackendQuietly('HideToTray'));
}

// The page never navigates away: links to the outside world go through the back end, every
// other navigation (a link, a dropped file) is cancelled.
export function wireNavigationGuard() {
    const onLinkActivation = (event) => {
        const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
        if (!link) return;
        event.preventDefault();
        const href = link.getAttribute('href') || '';
        if (href === '' || href === '#') return;
        let url;
        try {
            url = new URL(href, document.baseURI);
        } catch {
            return;
        }
        if ((url.protocol === 'http:' || url.protocol === 'https:') && bridgeReady()) {
            callBackendQuietly('OpenURL', url.href);
        }
    };
    document.addEventListener('click', onLinkActivation);
    document.addEventListener('auxclick', onLinkActivation);
    document.addEventListener('dragover', (event) => event.preventDefault());
    document.addEventListener('drop', (event) => event.preventDefault());
}
