// Country and region names, the countries picker's search and summaries, tooltip placement.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageModule } from './support.mjs';
import { server } from '../support/fixtures.mjs';

const { formatGeoName, formatRegionDisplay, countryRegionLine, countryLabel, embeddedFlagURL } = await pageModule('geo');
const { countriesMatching, countrySummary } = await pageModule('panel');
const { placeCountryTooltip, placePingTooltip } = await pageModule('tooltips');
const { state } = await pageModule('state');

const LOCATIONS = {
    countries: [
        { code: 'DE', name: 'Germany', count: 20 },
        { code: 'us', name: 'United States', count: 12 },
        { code: 'AE', name: 'United Arab Emirates', count: 2 },
        { code: 'EE', name: 'Estonia', count: 1 },
        { code: 'XK', name: '', count: 1 },
    ],
    countriesByRegion: {
        'north america': [{ code: 'us', name: 'United States', count: 12 }],
        'eu:west': [{ code: 'DE', name: 'Germany', count: 20 }],
        Europe: [{ code: 'EE', name: 'Estonia', count: 1 }, { code: 'DE', name: 'Germany', count: 20 }],
        'Middle East': [{ code: 'AE', name: 'United Arab Emirates', count: 2 }],
    },
};

test('geo names: continents whole, words capitalised, USA, UK and UAE kept in capitals', () => {
    const cases = [
        ['as', 'Asia'],
        [' CA ', 'Central America'],
        ['eu', 'Europe'],
        ['north america', 'North America'],
        ['NORTH  america', 'North  America'],
        ['usa', 'USA'],
        ['east uk', 'East UK'],
        ['uae north', 'UAE North'],
        ['usability', 'Usability'],
        ['united states', 'United States'],
        ['  ', ''],
        [null, ''],
        ['eu:west', 'Eu:west'], // only a region key is split at its colons
    ];
    for (const [value, name] of cases) assert.equal(formatGeoName(value), name, JSON.stringify(value));

    const regions = [
        ['eu:west', 'Europe: West'],
        ['north america:us east', 'North America: Us East'],
        ['Middle East', 'Middle East'],
        ['', ''],
    ];
    for (const [value, name] of regions) assert.equal(formatRegionDisplay(value), name, value);
});

test('the region line: continent, else the first region listing the country, else the row\'s own region', () => {
    state.locations = LOCATIONS;
    const cases = [
        [{ location: 'de', continent: 'as' }, 'Asia'],
        [{ location: 'de', continent: '' }, 'Europe: West'], // first in the dictionary's order
        [{ location: 'EE', continent: ' ' }, 'Europe'],
        [{ location: 'ZZ', continent: '', region_name: ' Atlantis ' }, 'Atlantis'],
        [{ location: 'ZZ', continent: '', region_name: 'ZZ' }, ''], // says no more than the label
        [{ location: 'ae', continent: '', region_name: 'United Arab Emirates' }, 'Middle East'],
        [{ location: '', continent: '', region_name: 'Unknown' }, ''],
    ];
    for (const [overrides, line] of cases) {
        assert.equal(countryRegionLine(server(0, overrides)), line, JSON.stringify(overrides));
    }
    // A lower-case code of a known country shows its name; an unknown one its code.
    assert.equal(countryLabel(server(0, { location: 'de' })), 'Germany');
    assert.equal(countryLabel(server(0, { location: 'zz' })), 'ZZ');
    assert.equal(countryLabel(server(0, { location: 'xk' })), 'XK');
});

test('the countries search: name, code or region key, regions in code-unit order', () => {
    state.locations = LOCATIONS;
    const listed = (query) => countriesMatching(LOCATIONS.countriesByRegion, query)
        .map(({ region, countries }) => `${region}=${countries.map((c) => c.code).join(',')}`);
    assert.deepEqual(listed(''), ['Europe=EE,DE', 'Middle East=AE', 'eu:west=DE', 'north america=us']);
    // "eu" is in the keys "Europe" and "eu:west": every country of both, and in no name or code.
    assert.deepEqual(listed(' EU '), ['Europe=EE,DE', 'eu:west=DE']);
    // "st": Estonia and United States by name, the keys "Middle East" and "eu:west" whole.
    assert.deepEqual(listed('st'), ['Europe=EE', 'Middle East=AE', 'eu:west=DE', 'north america=us']);
    assert.deepEqual(listed('middle'), ['Middle East=AE']);
    assert.deepEqual(listed('us'), ['north america=us']);
    assert.deepEqual(listed('nowhere'), []);
    assert.deepEqual(countriesMatching(null, ''), []);
});

test('summaries of the country choice', () => {
    state.locations = LOCATIONS;
    const cases = [
        [[], 'Select country', ''],
        [['de'], 'Germany', 'Germany'],
        [['ZZ'], 'ZZ', 'ZZ'],
        [['DE', 'US', 'AE'], '3 countries', '3 selected'],
        [undefined, 'Select country', ''],
    ];
    for (const [codes, trigger, status] of cases) {
        assert.equal(countrySummary(codes, 'Select country', 'countries'), trigger, JSON.stringify(codes));
        assert.equal(countrySummary(codes, '', 'selected'), status, JSON.stringify(codes));
    }
});

test('tooltip placement: beside or above the cell, flipped and clamped at the window edges', () => {
    const box = (left, top, width, height) => ({ left, top, width, height, right: left + width, bottom: top + height });
    const tip = { width: 200, height: 60 };
    // anchor, window width and height, country tooltip at, ping tooltip at
    const cases = [
        [box(500, 300, 40, 20), 1100, 760, [552, 280], [420, 230]],
        // near the right edge: the country tooltip opens to the left of the flag
        [box(1000, 300, 40, 20), 1100, 760, [788, 280], [892, 230]],
        // at the top: the ping tooltip opens below the cell; the country tooltip is clamped down
        [box(500, 5, 40, 20), 1100, 760, [552, 8], [420, 35]],
        // at the bottom: both are kept inside
        [box(500, 740, 40, 20), 1100, 760, [552, 692], [420, 670]],
        // a window smaller than the tooltip: the 8 px margin wins
        [box(20, 20, 40, 20), 150, 50, [8, 8], [8, 8]],
    ];
    for (const [anchor, w, h, country, ping] of cases) {
        const c = placeCountryTooltip(anchor, tip, w, h);
        const p = placePingTooltip(anchor, tip, w, h);
        assert.deepEqual([c.left, c.top], country, `country ${JSON.stringify(anchor)}`);
        assert.deepEqual([p.left, p.top], ping, `ping ${JSON.stringify(anchor)}`);
    }
});

test('built-in flags by lower-case code; a code that is no file name has none', () => {
    assert.equal(embeddedFlagURL('DE'), 'vendor/flags/4x3/de.svg');
    assert.equal(embeddedFlagURL('gb-eng'), 'vendor/flags/4x3/gb-eng.svg');
    for (const bad of ['', '../x', 'de.svg', 'd e', null]) assert.equal(embeddedFlagURL(bad), '', String(bad));
});
