// ---- Favourites by address --------------------------------------------------------------------
// A favourite the directory does not list is asked by the back end itself, over the game's query
// protocol (QueryServersByAddress): its row on the Favorites tab is what the server answered, or
// the server shown offline. They are asked while the Favorites tab is on screen, every
// ADDRESS_REFRESH_MS, never while the page is hidden (the back end asks nothing then either).
// "Add server" on the Favorites tab adds one by its address; the back end checks and writes the
// address (the join's rules), so a server is one favourite however it was typed. Favourites are
// stored as before: their address texts.

import { bridgeReady, callBackend, errorText } from './bridge.js';
import { changed, state } from './state.js';
import { isRecord, serverKey, textOf } from './rows.js';
import { dom } from './dom.js';
import { setStatus } from './status.js';
import { saveFavorites } from './storage.js';

export const ADDRESS_REFRESH_MS = 7000;

// A row of the Favorites tab from the back end's answer; an offline server keeps the name it
// last answered with.
export function addressRowOf(address, answer, before) {
    const online = answer.online === true;
    const name = textOf(answer.name) || (before ? textOf(before.name) : '') || address;
    return {
        ...answer,
        address,
        name,
        mod: '',
        online,
        status: online ? 1 : 0,
        by_address: true,
    };
}

// The favourites the loaded list lacks, in the order they were added.
export function unlistedFavorites(favorites, servers) {
    const listed = new Set();
    for (const row of servers) listed.add(serverKey(row));
    return Array.from(favorites).filter((address) => !listed.has(address));
}

function onScreen() {
    return state.tab === 'favorites' && document.visibilityState !== 'hidden';
}

let timer = null;
let asking = false;

// Asks the back end about the unlisted favourites and shows the answers. A failed call (the
// window went off screen meanwhile, the bridge gone) changes nothing shown.
async function refreshAddressFavorites() {
    if (asking || !bridgeReady() || !onScreen()) return;
    const addresses = unlistedFavorites(state.favorites, state.servers);
    // Answers of favourites since removed, or now listed, are dropped.
    for (const address of state.favoriteServers.keys()) {
        if (!addresses.includes(address)) state.favoriteServers.delete(address);
    }
    if (addresses.length === 0) return;
    asking = true;
    let answers;
    try {
        answers = await callBackend('QueryServersByAddress', addresses.slice(0, 256));
    } catch (err) {
        console.warn('QueryServersByAddress failed:', errorText(err));
        return;
    } finally {
        asking = false;
    }
    if (!Array.isArray(answers)) return;
    let any = false;
    answers.forEach((answer, i) => {
        const address = addresses[i];
        if (!isRecord(answer) || answer.valid !== true || !state.favorites.has(address)) return;
        state.favoriteServers.set(address, addressRowOf(address, answer, state.favoriteServers.get(address)));
        any = true;
    });
    if (any) {
        state.favoriteServersVersion += 1;
        changed();
    }
}

// Starts or stops the refresh as the Favorites tab and the page come on screen or leave it;
// runs after every announced change and at every change of the page's visibility.
export function followFavoritesOnScreen() {
    const shown = onScreen();
    if (shown && timer === null) {
        timer = setInterval(refreshAddressFavorites, ADDRESS_REFRESH_MS);
        refreshAddressFavorites();
    } else if (!shown && timer !== null) {
        clearInterval(timer);
        timer = null;
    }
}

let adding = false;

// "Add server": the address is checked and asked by the back end; a valid one becomes a
// favourite whether or not its server answers now. Whatever goes wrong, the typed text stays.
export async function addServerByAddress() {
    if (adding || !bridgeReady()) return;
    const input = dom.favAddInput;
    const text = input.value.trim();
    if (text === '') {
        setStatus('Enter a server address as host:port.', true);
        return;
    }
    if (state.favorites.has(text)) {
        setStatus(`${text} is already in your favorites.`, true);
        return;
    }
    adding = true;
    dom.favAddBtn.disabled = true;
    let answer;
    try {
        const answers = await callBackend('QueryServersByAddress', [text]);
        answer = Array.isArray(answers) && isRecord(answers[0]) ? answers[0] : null;
    } catch (err) {
        setStatus(`Add server failed: ${errorText(err)}`, true);
        return;
    } finally {
        adding = false;
        dom.favAddBtn.disabled = false;
    }
    if (answer === null) {
        setStatus('Add server failed: no answer from the back end.', true);
        return;
    }
    if (answer.valid !== true) {
        setStatus(textOf(answer.error) || 'Not a server address.', true);
        return;
    }
    const address = textOf(answer.address);
    if (state.favorites.has(address)) {
        setStatus(`${address} is already in your favorites.`, true);
        return;
    }
    state.favorites.add(address);
    saveFavorites();
    const listed = state.servers.some((row) => serverKey(row) === address);
    if (!listed) {
        state.favoriteServers.set(address, addressRowOf(address, answer, null));
        state.favoriteServersVersion += 1;
    }
    input.value = '';
    state.selectedAddress = address;
    state.selectedIndex = -1;
    changed();
    if (listed || answer.online === true) {
        const name = listed ? '' : textOf(answer.name);
        setStatus(`Added ${name ? `${name} (${address})` : address} to favorites.`, false);
    } else {
        setStatus(`Added ${address} to favorites. It does not answer now and is shown offline.`, false);
    }
}

export function wireAddServer() {
    dom.favAdd.addEventListener('submit', (event) => {
        event.preventDefault();
        addServerByAddress();
    });
    document.addEventListener('visibilitychange', followFavoritesOnScreen);
}
