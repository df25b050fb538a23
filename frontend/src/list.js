// ---- The list's redraw and the list body's events ------------------------------------------------
// applyFilterAndSort is what an announced change of state (changed()) runs: it recomputes the
// drawn list and brings everything that shows it up to date. init.js wires it.

import { dom } from './dom.js';
import { state } from './state.js';
import { recomputeList } from './listmodel.js';
import { updateChromeLabels, updateEmptyState } from './status.js';
import { drawList, rowIndexOf, scheduleMarqueeRefresh, updateRowsNearView, updateSortHeaders } from './render.js';
import { hideCountryTooltip, hidePingTooltip } from './tooltips.js';
import { scheduleVisiblePingReport } from './visible.js';
import { drawTabButtons, updateFavoriteButton, updateTabActions } from './toolbar.js';
import { syncFilterFormFromState } from './panel.js';
import { removeListEntry } from './actions.js';
import { selectServerIndex } from './keyboard.js';

// change.filtersReplaced: the tab changed or its filters were reset, so the filter controls
// show other values now.
export function applyFilterAndSort(change = {}) {
    if (change.filtersReplaced) {
        drawTabButtons();
        syncFilterFormFromState();
    }
    const sourceCount = recomputeList(change);
    drawList();
    updateSortHeaders();
    updateFavoriteButton();
    updateEmptyState(sourceCount);
    updateChromeLabels(sourceCount);
    updateTabActions();
    scheduleVisiblePingReport();
}

export function wireListBody() {
    dom.listBody.addEventListener('click', (event) => {
        const target = event.target instanceof Element ? event.target : null;
        const rowEl = target && target.closest('.server-row');
        if (!rowEl) return;
        const index = rowIndexOf(rowEl);
        if (index < 0) return;
        const row = state.filtered[index];
        if (target.closest('.row-remove')) {
            event.stopPropagation();
            removeListEntry(row);
            return;
        }
        selectServerIndex(index, { scroll: false });
    });
    dom.listBody.addEventListener('scroll', () => {
        hideCountryTooltip();
        hidePingTooltip();
        updateRowsNearView();
        scheduleMarqueeRefresh();
        scheduleVisiblePingReport();
    }, { passive: true });
}
