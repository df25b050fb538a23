// Server rows and UI states shaped as the back end sends them.

export function server(i, overrides = {}) {
    const row = {
        id: i,
        name: `Server ${String(i).padStart(4, '0')}`,
        map: 'de_dust2',
        address: `127.0.1.${i % 250}:${27000 + i}`,
        mod: 'Competitive',
        online_players: 10,
        max_players: 20,
        bots: 0,
        ping: 0,
        location: 'DE',
        region_name: 'Europe',
        continent: 'eu',
        country_label: 'Europe',
        distance_km: null,
        status: 1,
        rank: i + 1,
        players_label: '10/20',
        ping_label: '—',
        online: true,
        ping_probe_done: false,
        ping_ok: false,
        ...overrides,
    };
    return row;
}

export function servers(n, make = () => ({})) {
    return Array.from({ length: n }, (_, i) => server(i, make(i)));
}

export function uiState(rows, overrides = {}) {
    return {
        servers: rows,
        status: 'Connected to hub',
        last_refresh: '',
        error: '',
        count: rows.length,
        hub_warming: false,
        hub_loaded: rows.length,
        hub_total: rows.length,
        hub_connected: true,
        user_geo_ready: true,
        ...overrides,
    };
}
