// ---- Tab bar and list buttons ----------------------------------------------------------------
// The tab buttons, the favourite button (follows the selection), the tab's clear button and the
// Favorites tab's "Add server" field.

import { selectedRow, state } from './state.js';
import { dom } from './dom.js';
import { serverKey } from './rows.js';

export function drawTabButtons() {
    for (const btn of dom.tabButtons) btn.classList.toggle('is-active', btn.dataset.tab === state.tab);
}

export function updateFavoriteButton() {
    const row = selectedRow();
    const favorite = !!row && state.favorites.has(serverKey(row));
    const btn = dom.favoriteBtn;
    btn.disabled = !row;
    btn.classList.toggle('is-active', favorite);
    const icon = btn.firstElementChild;
    const iconClass = favorite ? 'fa-solid fa-star' : 'fa-regular fa-star';
    if (icon.className !== iconClass) icon.className = iconClass;
}

export function updateTabActions() {
    dom.favAdd.classList.toggle('hidden', state.tab !== 'favorites');
    const btn = dom.clearBtn;
    if (state.tab === 'history') {
        btn.textContent = 'Clear history';
        btn.disabled = state.history.length === 0;
        btn.classList.remove('hidden');
    } else if (state.tab === 'favorites') {
        btn.textContent = 'Clear favorites';
        btn.disabled = state.favorites.size === 0;
        btn.classList.remove('hidden');
    } else {
        btn.classList.add('hidden');
    }
}
