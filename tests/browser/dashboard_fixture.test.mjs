// The dashboard in a real headless Chromium against a fixture of the agent's API: what it shows
// for each state, that data stays text, that the plots follow the agent's list of items and
// fetch only what is new, one time window for every plot, energy where the agent counts it and
// nothing of it where not, a lost agent on every card, and a page that fits a phone.
// Screenshots at desktop and phone size are kept in the build folder.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { launchBrowser, outputDir, readDashboard, readGlance, setting, showTable, tool, tooltipAt, waitFor } from './browser.mjs';
import { startFixtureServer, statisticsAnswer } from './fixture_server.mjs';

// The plotted items as the agent describes them (GET /api/v1/trend-items).
const TREND_ITEMS = [
    ...['l1', 'l2', 'l3'].map((phase) => ({ name: `voltage_${phase}`, label: 'Spannung [V]',
        quantity: 'voltage', phase, stat: '', unit: 'V' })),
    ...['l1', 'l2', 'l3'].map((phase) => ({ name: `current_${phase}`, label: 'Strom [A]',
        quantity: 'current', phase, stat: '', unit: 'A' })),
    ...['l1', 'l2', 'l3', 'sum'].map((phase) => ({ name: `active_power_inst_${phase}`,
        label: 'Wirkleistung [W]', quantity: 'active_power', phase, stat: 'inst', unit: 'W' })),
];
const ITEMS = TREND_ITEMS.map((item) => item.name);
const MARKUP = '<img src=x onerror="document.title=1"><b>bold</b>';

const iso = (ms) => new Date(ms).toISOString().replace('Z', '+00:00');
const clock = (ms) => iso(ms).slice(11, 19);
const isoDay = (ms) => iso(ms).slice(0, 10);

let browser, server, page;
let tables; // kelvane-cli show of two simulated images
const t0 = Date.now() - 60000;
const fixture = { readouts: 5, advancing: false, down: false, stale: false, statistics: true };

const readoutTime = (n) => t0 + n * 1000;
const itemValue = (item, n) => 100 * (ITEMS.indexOf(item) + 1) + n;
const sim1Table = () => tables[fixture.readouts % 2];
const failingTable = () => tables[0].map((row, r) => (r === 1 ? [row[0], MARKUP, ...row.slice(2)] : row));
// Energy in the agent's shape: 12 days counted before today.
const DAY_MS = 86400000;
const energyDays = Array.from({ length: 12 }, (_, i) => ({
    date: isoDay(Date.now() - (12 - i) * DAY_MS), import_wh: 4000 + 250 * i, export_wh: i % 3 ? 0 : 300 }));
// The long-term statistics of sim1: hours with a gap, the minutes of the hour in progress (not
// yet in an hour), and a row per day of energy for the counted days and today.
const HOUR_MS = 3600000;
const hour0 = Math.floor(Date.now() / HOUR_MS) * HOUR_MS;
const statValue = (item, ms) => 100 * (ITEMS.indexOf(item) + 1) + (ms / 60000) % 50;
const statRow = (step, ms, energyWh) => ({ step, ms, energy: energyWh,
    items: Object.fromEntries(ITEMS.map((item) => [item, [statValue(item, ms), statValue(item, ms) - 1, statValue(item, ms) + 2]])) });
const statisticsRows = [
    ...[30, 29, 28, 27, 26, 25, 5, 4, 3, 2, 1].map((k) => statRow('1h', hour0 - k * HOUR_MS, [500, 0])),
    ...Array.from({ length: Math.floor((Date.now() - hour0) / 60000) }, (_, m) => statRow('1m', hour0 + m * 60000, [8, 0])),
    ...energyDays.map((day) => statRow('1d', Date.parse(day.date + 'T00:00:00Z'), [day.import_wh, day.export_wh])),
];
const TARIFF = { price_per_kwh: 0.32, currency: 'EUR' };
const energy = () => ({
    since: iso(Date.now() - 13 * DAY_MS),
    import_wh: { l1: 1e5, l2: 1.1e5, l3: 0.9e5, sum: 3e5 },
    export_wh: { l1: 10, l2: 0, l3: 0, sum: 10 },
    today: { date: isoDay(Date.now()), import_wh: 12345 + fixture.readouts, export_wh: 0 },
    gap_s: 3, persistent: true, restarted: null,
});

function analyzers() {
    if (fixture.down) return null;
    if (fixture.advancing) fixture.readouts += 1;
    const n = fixture.readouts;
    const now = readoutTime(n) + 200;
    const base = { readout_ms: 923, readouts_failed: 0, items: {} };
    return {
        interval_s: 0.5,
        generated: iso(now),
        analyzers: [
            { ...base, name: 'sim1', port: '/dev/pts/7', state: 'ok', failing_since: null,
                last_error: null, last_readout: iso(readoutTime(n)), readouts_ok: n,
                age_s: fixture.stale ? 42 : 0.2, fresh: !fixture.stale, table: sim1Table(), energy: energy(),
                items: Object.fromEntries(TREND_ITEMS.map((item) => [item.name,
                    { value: itemValue(item.name, n), unit: item.unit }])) },
            { ...base, name: 'sim2', port: '/dev/pts/8', state: 'failing', failing_since: iso(t0 + 20000),
                last_error: 'the analyzer does not answer ' + MARKUP, last_readout: iso(t0 + 18000),
                readouts_ok: 3, readouts_failed: 12, age_s: 42, fresh: false, table: failingTable() },
            { ...base, name: 'sim3', port: '/dev/ttyUSB7', state: 'no port', failing_since: null,
                last_error: 'cannot open /dev/ttyUSB7: no such file', last_readout: null, readout_ms: null,
                last_error_reason: { code: 'port_not_found', args: {} }, energy: { ...energy(), today: { date: isoDay(Date.now()), import_wh: 0, export_wh: 0 } },
                readouts_ok: 0, age_s: null, fresh: false, table: null },
        ],
    };
}

// /trend as the agent answers it: the readouts after a time, times once, a column per item.
function trend(name, afterMs) {
    const count = { sim1: fixture.readouts, sim2: 3, sim3: 0 }[name];
    if (count === undefined) return undefined;
    const ns = Array.from({ length: count }, (_, i) => i + 1)
        .filter((n) => afterMs === null || readoutTime(n) > afterMs);
    return { items: ITEMS, oldest: count ? readoutTime(1) : null, times: ns.map(readoutTime),
        values: ITEMS.map((item) => ns.map((n) => itemValue(item, n))) };
}

function answer(pathname, query) {
    if (pathname === '/api/v1/trend-items') return { body: { items: TREND_ITEMS } };
    if (pathname === '/api/v1/tariff') return { body: TARIFF };
    const match = /^\/api\/v1\/analyzers\/([^/]+)\/(trend|energy|history\.csv|statistics)$/.exec(pathname);
    if (!match) return undefined;
    const [, name, what] = match;
    if (what === 'trend') {
        const body = trend(name, query.has('after') ? Number(query.get('after')) : null);
        return body && { body };
    }
    // Only sim1 has energy, statistics and the CSV export; the others answer as an agent
    // without them (sim3 counts energy, but was never read).
    if (name === 'sim3' && what === 'energy') return { body: { analyzer: name, since: energy().since, days: [] } };
    if (name !== 'sim1') return undefined;
    if (what === 'statistics') return fixture.statistics ? statisticsAnswer(name, statisticsRows, query) : undefined;
    if (what === 'energy') {
        // As the agent lists them: the days before counting began as 0.
        const before = Array.from({ length: 5 }, (_, i) => ({ date: isoDay(Date.parse(energy().since) - (5 - i) * DAY_MS),
            import_wh: 0, export_wh: 0 }));
        return { body: { analyzer: name, since: energy().since,
            days: [...before, ...energyDays].slice(-Number(query.get('days'))) } };
    }
    return { type: 'text/csv', body: 'timestamp,voltage_l1[V]\r\n' };
}

before(async () => {
    const { stdout } = await promisify(execFile)(...tool('KELVANE_CLI',
        ['watch', '--simulate', '--interval', '0.1', '--count', '2', '--format', 'hex']));
    tables = await Promise.all(stdout.trim().split('\n').map((hex) => showTable(hex)));
    assert.equal(tables.length, 2);
    server = await startFixtureServer(setting('KELVANE_DASHBOARD_MANIFEST'), { analyzers, answer });
    browser = await launchBrowser({ locale: 'de-DE' });
    page = await browser.context.newPage();
    await page.goto(server.url);
    await page.waitForSelector('section.analyzer[data-name="sim3"]');
});

after(async () => {
    await browser?.close();
    await server?.close();
});

test('each state, its table, tiles and problem are shown in one language, data as text', async () => {
    const [sim1, sim2, sim3] = await waitFor('the first histories and energy', async () => {
        const cards = await readDashboard(page);
        return cards[0].points.voltage > 0 && cards[0].energyBars && cards[0].csv && cards;
    });
    assert.deepEqual(sim1.table, sim1Table());
    assert.deepEqual(sim1.kinds, Array(3).fill(['momentan', 'Mittel', 'Spitze']).flat());
    assert.equal(sim1.state, 'OK');
    assert.equal(sim1.stale, false);
    assert.equal(sim1.problem, null);
    assert.equal(sim1.age, null);
    assert.equal(sim1.duration, '923 ms');
    assert.equal(sim1.power, `${itemValue('active_power_inst_sum', fixture.readouts)} W`);
    assert.deepEqual(sim1.captions, ['Spannung [V]', 'Strom [A]', 'Wirkleistung [W], momentan']);
    assert.deepEqual(sim1.points, { voltage: 5, current: 5, active_power_inst: 5 });
    assert.equal(sim1.plotsDrawn, 3);
    // 12 counted days and today's running total; the days before counting began not recorded.
    const todayWh = 12345 + fixture.readouts;
    assert.equal(sim1.energyToday, `${(todayWh / 1000).toFixed(2)} kWh`);
    assert.deepEqual(sim1.energyBars, [...Array(17).fill(null), ...energyDays.map((day) => day.import_wh), todayWh]);
    assert.equal(sim1.cost, `≈ ${(todayWh / 1000 * 0.32).toFixed(2)} EUR (geschätzt)`);
    assert.match(sim1.csv, /^\/api\/v1\/analyzers\/sim1\/history\.csv\?from=.+&to=.+$/);

    assert.equal(sim2.state, 'gestört');
    assert.equal(sim2.dataState, 'failing');
    assert.equal(sim2.problem, `Gestört seit ${clock(t0 + 20000)}: the analyzer does not answer ${MARKUP}`);
    assert.equal(sim2.stale, true);
    assert.equal(sim2.age, '42 s');
    assert.equal(sim2.readout, clock(t0 + 18000));
    assert.deepEqual(sim2.table, failingTable());
    assert.equal(sim2.markupInTable, 0);
    // An agent without energy or CSV for an analyzer: nothing of them shown, no error.
    assert.equal(sim2.energyToday, null);
    assert.equal(sim2.energyBars, null);
    assert.equal(sim2.csv, null);
    assert.equal(await page.locator('img, b').count(), 0, 'markup in the data became elements');
    assert.equal(await page.title(), 'Kelvane');
    const [freshColour, staleColour] = await Promise.all(['sim1', 'sim2'].map((name) => page
        .locator(`section[data-name="${name}"] table.values td`).first()
        .evaluate((td) => getComputedStyle(td).color)));
    assert.notEqual(staleColour, freshColour, 'the stale table is not greyed');

    assert.equal(sim3.state, 'kein Port');
    // The agent's reason worded from its code.
    assert.equal(sim3.problem, 'Kein Port: den Port /dev/ttyUSB7 gibt es nicht');
    assert.equal(sim3.energyToday, '–');
    assert.equal(sim3.csv, null);
    assert.equal(sim3.table, null);
    assert.equal(sim3.readout, 'noch keine');
    assert.equal(sim3.power, '–');
    assert.equal(await page.locator('section[data-name="sim3"] .no-values').isVisible(), true);
    assert.equal(await page.locator('section[data-name="sim3"] .fact-age-box').isVisible(), false);
    assert.equal(await page.locator('section[data-name="sim2"] .fact-age-box').isVisible(), true);

    // One answer per analyzer for the plots; the per-item history is for other clients.
    for (const name of ['sim1', 'sim2', 'sim3']) {
        assert.ok(server.requests.includes(`/api/v1/analyzers/${name}/trend`), `${name} trend not fetched`);
    }
    assert.equal(server.requests.filter((r) => r.includes('/history?')).length, 0);
    await page.screenshot({ path: path.join(outputDir(), 'dashboard-desktop.png'), fullPage: true });
});

test('new readouts reach table and plots without a reload, fetching only what is new', async () => {
    const navigations = [];
    page.on('framenavigated', (frame) => navigations.push(frame.url()));
    const before = (await readDashboard(page))[0].points.voltage;
    fixture.advancing = true;
    const [sim1, sim2] = await waitFor('two more points', async () => {
        const cards = await readDashboard(page);
        return cards[0].points.active_power_inst >= before + 2 && cards;
    });
    fixture.advancing = false;
    assert.ok(sim1.points.voltage >= before + 2 && sim1.points.current >= before + 2);
    assert.deepEqual(sim2.points, { voltage: 3, current: 3, active_power_inst: 3 });
    const increments = server.requests.filter((r) => r.startsWith('/api/v1/analyzers/sim1/trend?after='));
    assert.ok(increments.length >= 2, 'no incremental trend requests');
    assert.equal(server.requests.filter((r) => r === '/api/v1/analyzers/sim1/trend').length, 1);
    await waitFor('the table of the latest readout', async () => {
        const [card] = await readDashboard(page);
        return JSON.stringify(card.table) === JSON.stringify(sim1Table()) &&
            card.readout === clock(readoutTime(fixture.readouts));
    });
    assert.deepEqual(navigations, []);
});

test('every plot shares one window ending at now, set by the range picker', async () => {
    for (const [button, seconds] of [['6 h', 21600], ['24 h', 86400], ['1 h', 3600]]) {
        await page.getByRole('button', { name: button, exact: true }).click();
        const cards = await readDashboard(page);
        const windows = cards.flatMap((card) => card.windows);
        assert.equal(windows.length, 9);
        const [from, to] = windows[0];
        assert.ok(windows.every(([f, t]) => Math.abs(f - from) <= 1 && Math.abs(t - to) <= 1),
            `plots show different windows: ${JSON.stringify(windows)}`);
        assert.ok(Math.abs(to - from - seconds) <= 1, `${button}: ${to - from} s shown`);
        // The agent's now: its last answer's time, within the poll interval.
        const agentNow = (readoutTime(fixture.readouts) + 200) / 1000;
        assert.ok(Math.abs(to - agentNow) < 5, `the window ends at ${to}, not near ${agentNow}`);
        assert.equal(await page.getByRole('button', { name: button, exact: true })
            .getAttribute('aria-pressed'), 'true');
    }
});

test('the value under the cursor: time and each phase of the readout there, in every plot', async () => {
    await page.getByRole('button', { name: '1 h', exact: true }).click();
    // Readouts a second apart lie within a pixel of each other in an hour: the tooltip names
    // the one it shows, whose values are those the agent holds for that time.
    for (const [plot, item, unit] of [['voltage', 'voltage_l1', 'V'], ['active_power_inst', 'active_power_inst_l1', 'W']]) {
        const tip = await tooltipAt(page, `section[data-name="sim1"] .plot[data-plot="${plot}"]`, readoutTime(3) / 1000);
        assert.ok(tip, `no tooltip over ${plot}`);
        const n = Math.round((tip.x * 1000 - t0) / 1000);
        assert.ok(n >= 1 && n <= fixture.readouts && Math.abs(tip.x * 1000 - readoutTime(n)) < 1, `tooltip at ${tip.x}`);
        assert.equal(tip.head.slice(11, 19), new Date(readoutTime(n)).toTimeString().slice(0, 8));
        assert.deepEqual(tip.rows[0], ['L1', `${itemValue(item, n)} ${unit}`]);
    }
    await page.mouse.move(0, 0);
});

test('7 days plot the statistics: the hours, the minutes of the hour in progress, the band under the cursor', async () => {
    server.requests.length = 0;
    await page.getByRole('button', { name: '7 Tage', exact: true }).click();
    const minutes = statisticsRows.filter((row) => row.step === '1m').length;
    const sim1 = await waitFor('the statistics in sim1\'s plots', async () => {
        const [card] = await readDashboard(page);
        return card.modes[0] === 'statistics' && card.points.voltage === 11 + minutes && card;
    });
    assert.deepEqual(sim1.modes, ['statistics']);
    const windows = (await readDashboard(page)).flatMap((card) => card.windows);
    assert.ok(windows.every(([from, to]) => Math.abs(to - from - 7 * 86400) <= 1));
    // The hours for the range, then the minutes after the last hour held.
    const asked = server.requests.filter((r) => r.startsWith('/api/v1/analyzers/sim1/statistics?') && !r.includes('step=1d'));
    assert.match(asked[0], /step=1h/);
    assert.ok(asked.some((r) => r.includes('step=1m') && r.includes(`from=${hour0}`)), asked.join('\n'));
    // A statistics CSV of the window for sim1; none for sim2, which has no statistics.
    assert.match(sim1.csv, /\/statistics\.csv\?from=\d+&to=\d+&step=1h$/);
    assert.equal((await readDashboard(page))[1].csv, null);

    // An hour is a pixel or two in 7 days: the tooltip names the step it shows.
    const at = hour0 - 3 * HOUR_MS;
    const tip = await tooltipAt(page, 'section[data-name="sim1"] .plot[data-plot="voltage"]', at / 1000);
    const row = statisticsRows.find((r) => r.step === '1h' && r.ms === tip.x * 1000);
    assert.ok(row && Math.abs(row.ms - at) <= 2 * HOUR_MS, `the tooltip is at ${tip.x}`);
    assert.match(tip.head, /Mittel \(Min\. … Max\.\)$/);
    const v = statValue('voltage_l1', row.ms);
    assert.deepEqual(tip.rows[0], ['L1', `${v} (${v - 1} … ${v + 2}) V`]);
    // The gap between the hours stays a gap: no point there, so no tooltip value.
    const gap = await tooltipAt(page, 'section[data-name="sim1"] .plot[data-plot="voltage"]', (hour0 - 15 * HOUR_MS) / 1000);
    assert.ok(gap === null || gap.x <= (hour0 - 25 * HOUR_MS) / 1000 + 3600 || gap.x >= (hour0 - 5 * HOUR_MS) / 1000,
        `a value in the gap: ${JSON.stringify(gap)}`);
    await page.mouse.move(0, 0);
    await page.screenshot({ path: path.join(outputDir(), 'dashboard-statistics.png') });
});

test('dragging zooms every plot into one span, a double click goes back', async () => {
    const figure = 'section[data-name="sim1"] .plot[data-plot="current"]';
    const area = await page.locator(figure + ' .u-over').boundingBox();
    const y = area.y + area.height / 2;
    server.requests.length = 0;
    await page.mouse.move(area.x + area.width * 0.85, y);
    await page.mouse.down();
    await page.mouse.move(area.x + area.width * 0.97, y, { steps: 5 });
    await page.mouse.up();
    const zoomed = (await readDashboard(page)).flatMap((card) => card.windows);
    const [from, to] = zoomed[0];
    assert.ok(zoomed.every(([f, t]) => f === from && t === to), JSON.stringify(zoomed));
    assert.ok(Math.abs((to - from) - 0.12 * 7 * 86400) < 0.02 * 7 * 86400, `zoomed to ${to - from} s`);
    // A zoom of under two days is shown at the minutes' step.
    await waitFor('the minutes of the zoom', async () => server.requests.some((r) =>
        r.startsWith('/api/v1/analyzers/sim1/statistics?') && r.includes('step=1m') &&
        Math.abs(Number(/from=(\d+)/.exec(r)[1]) - from * 1000) < 1000));
    await page.mouse.dblclick(area.x + area.width / 2, y);
    const back = (await readDashboard(page)).flatMap((card) => card.windows);
    assert.ok(back.every(([f, t]) => Math.abs(t - f - 7 * 86400) <= 1), JSON.stringify(back));
    await page.mouse.move(0, 0);
    await page.getByRole('button', { name: '1 h', exact: true }).click();
});

test('energy per day, week, month and year: the same total, unrecorded periods no bars, cost an estimate', async () => {
    const todayWh = () => 12345 + fixture.readouts;
    const totalWh = () => energyDays.reduce((sum, day) => sum + day.import_wh, 0) + todayWh();
    const kwh = (wh) => (wh / 1000).toFixed(2);
    const card = () => page.locator('section[data-name="sim1"]');
    for (const [button, bars] of [['Woche', 12], ['Monat', 12], ['Jahr', 5], ['Tag', 30]]) {
        await card().locator('.periods').getByRole('button', { name: button, exact: true }).click();
        const [sim1] = await readDashboard(page);
        assert.equal(sim1.energyBars.length, bars, button);
        const shown = sim1.energyBars.filter((wh) => wh !== null);
        assert.ok(shown.length >= 1 && shown.length < bars, `${button}: ${JSON.stringify(sim1.energyBars)}`);
        assert.equal(Math.round(shown.reduce((a, b) => a + b, 0)), Math.round(totalWh()), button);
        assert.match(sim1.energyTotal, new RegExp(`^Summe, letzte ${bars} \\S+: Bezug ${kwh(totalWh())} kWh · ` +
            `Lieferung [\\d.]+ kWh · Kosten \\(Schätzung\\) ≈ ${(totalWh() / 1000 * 0.32).toFixed(2)} EUR$`));
    }
    const energyBox = 'section[data-name="sim1"] .energy';
    const none = await tooltipAt(page, energyBox, 0);
    assert.deepEqual(none.rows, [['', 'nicht erfasst']]);
    const today = await tooltipAt(page, energyBox, 29);
    assert.deepEqual(today.rows.slice(0, 3), [['Bezug', `${kwh(todayWh())} kWh`], ['Lieferung', '0 Wh'],
        ['Kosten (Schätzung)', `≈ ${(todayWh() / 1000 * 0.32).toFixed(2)} EUR`]]);
    await page.mouse.move(0, 0);
});

test('every analyzer in one row above the cards, leading to its card', async () => {
    const rows = await readGlance(page);
    const n = fixture.readouts;
    assert.deepEqual(rows.map((row) => row.cells), [
        ['sim1', 'OK', `${itemValue('active_power_inst_sum', n)} W`,
            ['voltage_l1', 'voltage_l2', 'voltage_l3'].map((item) => itemValue(item, n)).join(' · '),
            `${((12345 + n) / 1000).toFixed(2)} kWh`, '0 s'],
        ['sim2', 'gestört', '–', '– · – · –', '–', '42 s'],
        ['sim3', 'kein Port', '–', '– · – · –', '–', '–'],
    ]);
    await page.locator('#glance tbody tr[data-name="sim3"]').click();
    await waitFor('sim3\'s card in view', async () => page.locator('section[data-name="sim3"]')
        .evaluate((card) => window.scrollY > 0 && card.getBoundingClientRect().top >= -1 &&
            card.getBoundingClientRect().top < window.innerHeight / 2));
    assert.match(page.url(), /#card-sim3$/);
    await page.evaluate(() => window.scrollTo(0, 0));
});

test('English from the switch, remembered; the browser\'s language chooses at first', async () => {
    await page.getByRole('button', { name: 'EN', exact: true }).click();
    const english = async () => {
        const cards = await readDashboard(page);
        assert.deepEqual(cards.map((card) => card.state), ['OK', 'failing', 'no port']);
        assert.equal(cards[1].problem, `Failing since ${clock(t0 + 20000)}: the analyzer does not answer ${MARKUP}`);
        assert.equal(cards[2].problem, 'No port: there is no port /dev/ttyUSB7');
        assert.deepEqual(cards[0].kinds.slice(0, 3), ['instantaneous', 'mean', 'peak']);
        assert.deepEqual(cards[0].captions, ['Voltage [V]', 'Current [A]', 'Active power [W], instantaneous']);
        assert.equal(cards[0].table[0][0], 'Voltage [V]');
        assert.match(cards[0].energyTotal, /^Total, last 30 days: import /);
        assert.equal(await page.locator('html').getAttribute('lang'), 'en');
        assert.equal(await page.getByRole('button', { name: '7 d', exact: true }).count(), 1);
    };
    await english();
    await page.reload();
    await page.waitForSelector('section.analyzer[data-name="sim3"] .problem:not([hidden])');
    await waitFor('the energy after the reload', async () => (await readDashboard(page))[0]?.energyTotal);
    await english();
    await page.screenshot({ path: path.join(outputDir(), 'dashboard-desktop-en.png') });
    await page.getByRole('button', { name: 'DE', exact: true }).click();
    assert.equal((await readDashboard(page))[2].problem, 'Kein Port: den Port /dev/ttyUSB7 gibt es nicht');

    const visitor = await launchBrowser({ locale: 'en-GB' });
    try {
        const other = await visitor.context.newPage();
        await other.goto(server.url);
        await other.waitForSelector('section.analyzer[data-name="sim3"] .problem:not([hidden])');
        assert.equal((await readDashboard(other))[2].problem, 'No port: there is no port /dev/ttyUSB7');
        assert.deepEqual(visitor.errors, []);
    } finally {
        await visitor.close();
    }
});

test('an agent without statistics: days from before counting began are not recorded, never 0', async () => {
    fixture.statistics = false;
    await page.reload();
    const sim1 = await waitFor('the energy from the agent\'s days', async () => {
        const [card] = await readDashboard(page);
        return card?.energyBars && card;
    });
    const todayWh = 12345 + fixture.readouts;
    assert.deepEqual(sim1.energyBars, [...Array(17).fill(null), ...energyDays.map((day) => day.import_wh), todayWh]);
    // No CSV link for a window without data: 7 days without statistics.
    assert.ok(sim1.csv);
    await page.getByRole('button', { name: '7 Tage', exact: true }).click();
    await waitFor('no CSV link without statistics', async () => (await readDashboard(page))[0].csv === null);
    await page.getByRole('button', { name: '1 h', exact: true }).click();
    await waitFor('the CSV link of the hour', async () => (await readDashboard(page))[0].csv);
    fixture.statistics = true;
});

test('at phone width nothing scrolls sideways and the cards stack', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    await waitFor('the plots to narrow', async () => page.evaluate(() =>
        [...document.querySelectorAll('.plot canvas')].every((c) => c.getBoundingClientRect().right <= 390)));
    const layout = await page.evaluate(() => ({
        pageWidth: document.documentElement.scrollWidth,
        cards: [...document.querySelectorAll('section.analyzer')].map((s) => {
            const box = s.getBoundingClientRect();
            return { left: box.left, right: box.right, top: box.top };
        }),
        overflowing: [...document.querySelectorAll('body *')].filter((e) =>
            e.getBoundingClientRect().right > 390.5 && !e.closest('[hidden]')).map((e) => e.className || e.tagName),
        cellFont: parseFloat(getComputedStyle(document.querySelector('table.values td')).fontSize),
    }));
    assert.deepEqual(layout.overflowing, []);
    assert.equal(layout.pageWidth, 390, `the page is ${layout.pageWidth} px wide`);
    assert.ok(layout.cards.every((c, i) => c.left >= 0 && c.right <= 390 &&
        (i === 0 || c.top > layout.cards[i - 1].top)), 'cards do not stack');
    assert.ok(layout.cellFont >= 12, `table text of ${layout.cellFont} px`);
    const [sim1] = await readDashboard(page);
    assert.deepEqual(sim1.table, sim1Table());
    await page.screenshot({ path: path.join(outputDir(), 'dashboard-phone.png'), fullPage: true });
    await page.locator('section.analyzer').first()
        .screenshot({ path: path.join(outputDir(), 'dashboard-phone-card.png') });
    await page.setViewportSize({ width: 1366, height: 900 });
});

test('values the agent calls stale are said to be so, with their age', async () => {
    fixture.stale = true;
    const sim1 = await waitFor('sim1 stale', async () => {
        const [card] = await readDashboard(page);
        return card.stale && card;
    });
    assert.equal(sim1.state, 'veraltet');
    assert.equal(sim1.dataState, 'ok');
    assert.equal(sim1.age, '42 s');
    assert.equal(sim1.problem, `Die Werte sind 42 s alt: keine vollständige Auslesung seit ${clock(readoutTime(fixture.readouts))}.`);
    fixture.stale = false;
    await waitFor('sim1 fresh again', async () => !(await readDashboard(page))[0].stale);
});

test('a lost agent greys every card and says since when; the page recovers', async () => {
    fixture.down = true;
    const banner = page.locator('#connection');
    await banner.waitFor({ state: 'visible' });
    assert.match(await banner.textContent(), /^Agent nicht erreichbar seit \d\d:\d\d:\d\d \(HTTP 503\); neuer Versuch läuft\.$/);
    const since = /seit (\d\d:\d\d:\d\d)/.exec(await banner.textContent())[1];
    const cards = await readDashboard(page);
    for (const card of cards) {
        assert.equal(card.unreachable, true, `${card.name} is not greyed`);
        assert.equal(card.state, 'nicht erreichbar');
        assert.match(card.problem, new RegExp(`^Agent nicht erreichbar seit ${since}`));
    }
    assert.match(cards[0].problem, new RegExp(`die Werte sind von ${clock(readoutTime(fixture.readouts))}\\.$`));
    await page.screenshot({ path: path.join(outputDir(), 'dashboard-unreachable.png'), fullPage: true });
    fixture.down = false;
    await banner.waitFor({ state: 'hidden' });
    const back = await readDashboard(page);
    assert.deepEqual(back.map((card) => [card.unreachable, card.state]),
        [[false, 'OK'], [false, 'gestört'], [false, 'kein Port']]);
    assert.deepEqual(browser.errors, []);
});
