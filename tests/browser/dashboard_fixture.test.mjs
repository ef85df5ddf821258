// The dashboard in a real headless Chromium against a fixture of the agent's API: what it shows
// for each state, that data stays text, that tables and plots follow new readouts without a
// reload, and that a lost agent is reported.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { launchBrowser, outputDir, readDashboard, setting, showTable, tool, waitFor } from './browser.mjs';
import { startFixtureServer } from './fixture_server.mjs';

const ITEMS = ['voltage_l1', 'voltage_l2', 'voltage_l3', 'current_l1', 'current_l2', 'current_l3',
    'active_power_inst_l1', 'active_power_inst_l2', 'active_power_inst_l3', 'active_power_inst_sum'];
const MARKUP = '<img src=x onerror="document.title=1"><b>bold</b>';

const iso = (ms) => new Date(ms).toISOString().replace('Z', '+00:00');
const clock = (ms) => iso(ms).slice(11, 19);

let browser, server, page;
let tables; // kelvane-cli show of two simulated images
const t0 = Date.now() - 60000;
const fixture = { readouts: 5, advancing: false, down: false };

const readoutTime = (n) => t0 + n * 1000;
const itemValue = (item, n) => 100 * (ITEMS.indexOf(item) + 1) + n;
const sim1Table = () => tables[fixture.readouts % 2];
const failingTable = () => tables[0].map((row, r) => (r === 1 ? [row[0], MARKUP, ...row.slice(2)] : row));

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
                last_error: null, last_readout: iso(readoutTime(n)), readouts_ok: n, age_s: 0.2,
                fresh: true, table: sim1Table(),
                items: Object.fromEntries(ITEMS.map((item) => [item, { value: itemValue(item, n), unit: 'V' }])) },
            { ...base, name: 'sim2', port: '/dev/pts/8', state: 'failing', failing_since: iso(t0 + 20000),
                last_error: 'the analyzer does not answer ' + MARKUP, last_readout: iso(t0 + 18000),
                readouts_ok: 3, readouts_failed: 12, age_s: 42, fresh: false, table: failingTable() },
            { ...base, name: 'sim3', port: '/dev/ttyUSB7', state: 'no port', failing_since: null,
                last_error: 'cannot open /dev/ttyUSB7: no such file', last_readout: null, readout_ms: null,
                readouts_ok: 0, age_s: null, fresh: false, table: null },
        ],
    };
}

function history(name, item) {
    if (!ITEMS.includes(item)) return undefined;
    const count = { sim1: fixture.readouts, sim2: 3, sim3: 0 }[name];
    if (count === undefined) return undefined;
    return Array.from({ length: count }, (_, i) => [readoutTime(i + 1), itemValue(item, i + 1)]);
}

before(async () => {
    const { stdout } = await promisify(execFile)(...tool('KELVANE_CLI',
        ['watch', '--simulate', '--interval', '0.1', '--count', '2', '--format', 'hex']));
    tables = await Promise.all(stdout.trim().split('\n').map((hex) => showTable(hex)));
    assert.equal(tables.length, 2);
    server = await startFixtureServer(setting('KELVANE_DASHBOARD_MANIFEST'), { analyzers, history });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.goto(server.url);
    await page.waitForSelector('section.analyzer[data-name="sim3"]');
});

after(async () => {
    await browser?.close();
    await server?.close();
});

test('each state, its table and its problem are shown, data as text', async () => {
    const [sim1, sim2, sim3] = await waitFor('the first histories', async () => {
        const cards = await readDashboard(page);
        return cards[0].points.voltage > 0 && cards;
    });
    assert.deepEqual(sim1.table, sim1Table());
    assert.equal(sim1.state, 'ok');
    assert.equal(sim1.stale, false);
    assert.equal(sim1.problem, null);
    assert.equal(sim1.age, null);
    assert.equal(sim1.duration, '923 ms');
    assert.deepEqual(sim1.points, { voltage: 5, current: 5, power: 5 });
    assert.equal(sim1.plotsDrawn, 3);

    assert.equal(sim2.state, 'failing');
    assert.equal(sim2.dataState, 'failing');
    assert.equal(sim2.problem, `Failing since ${clock(t0 + 20000)}: the analyzer does not answer ${MARKUP}`);
    assert.equal(sim2.stale, true);
    assert.equal(sim2.age, '42 s');
    assert.equal(sim2.readout, clock(t0 + 18000));
    assert.deepEqual(sim2.table, failingTable());
    assert.equal(sim2.markupInTable, 0);
    assert.equal(await page.locator('img, b').count(), 0, 'markup in the data became elements');
    assert.equal(await page.title(), 'Kelvane');
    const [freshColour, staleColour] = await Promise.all(['sim1', 'sim2'].map((name) => page
        .locator(`section[data-name="${name}"] table.values td`).first()
        .evaluate((td) => getComputedStyle(td).color)));
    assert.notEqual(staleColour, freshColour, 'the stale table is not greyed');

    assert.equal(sim3.state, 'no port');
    assert.equal(sim3.problem, 'No port: cannot open /dev/ttyUSB7: no such file');
    assert.equal(sim3.table, null);
    assert.equal(sim3.readout, 'none yet');
    assert.equal(await page.locator('section[data-name="sim3"] .no-values').isVisible(), true);
    assert.equal(await page.locator('section[data-name="sim3"] .fact-age-box').isVisible(), false);
    assert.equal(await page.locator('section[data-name="sim1"] .fact-age-box').isVisible(), false);
    assert.equal(await page.locator('section[data-name="sim2"] .fact-age-box').isVisible(), true);

    for (const name of ['sim1', 'sim2', 'sim3']) {
        for (const item of ITEMS) {
            assert.ok(server.requests.includes(`/api/v1/analyzers/${name}/history?item=${item}`),
                `${name} ${item} history not fetched`);
        }
    }
    await page.screenshot({ path: path.join(outputDir(), 'dashboard-fixture.png'), fullPage: true });
});

test('new readouts reach table and plots without a reload', async () => {
    const navigations = [];
    page.on('framenavigated', (frame) => navigations.push(frame.url()));
    const before = (await readDashboard(page))[0].points.voltage;
    fixture.advancing = true;
    const [sim1, sim2] = await waitFor('two more points', async () => {
        const cards = await readDashboard(page);
        return cards[0].points.power >= before + 2 && cards;
    });
    fixture.advancing = false;
    assert.ok(sim1.points.voltage >= before + 2 && sim1.points.current >= before + 2);
    assert.deepEqual(sim2.points, { voltage: 3, current: 3, power: 3 });
    // The page's points are the readouts' values at the readouts' times.
    const last = await page.evaluate(() => document.querySelector(
        'section[data-name="sim1"] .plot[data-plot="power"]').dataset.points);
    assert.equal(Number(last), sim1.points.power);
    await waitFor('the table of the latest readout', async () => {
        const [card] = await readDashboard(page);
        return JSON.stringify(card.table) === JSON.stringify(sim1Table()) &&
            card.readout === clock(readoutTime(fixture.readouts));
    });
    assert.deepEqual(navigations, []);
});

test('a lost agent is reported and the page recovers', async () => {
    fixture.down = true;
    const banner = page.locator('#connection');
    await banner.waitFor({ state: 'visible' });
    assert.match(await banner.textContent(), /No answer from the agent .*HTTP 503/);
    fixture.down = false;
    await banner.waitFor({ state: 'hidden' });
    assert.deepEqual(browser.errors, []);
});
