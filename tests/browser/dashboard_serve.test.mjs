// The dashboard of a real kelvane-cli serve in a real headless Chromium: two kelvane-sim processes
// that serve whole images (each logged in hex) and one whose analyzer never answers. The page's
// tables are kelvane-cli show of served images, its plots gain points as readouts arrive, and the
// silent analyzer is shown as failing. Then serve with 32 simulated analyzers, all named in the
// first screen, in German or English as the browser asks; and serve with a state folder, whose
// statistics from before a restart the 7-day view shows, the tooltip reading the API's values.
// Screenshots are kept in the build folder.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { once } from 'node:events';
import { after, before, test } from 'node:test';

import { launchBrowser, outputDir, readDashboard, readGlance, showTable, tool, tooltipAt, waitFor } from './browser.mjs';

const work = mkdtempSync(path.join(tmpdir(), 'kelvane-dashboard-'));
const children = [];
let browser, page, url, simulators;

// Starts a program of ours (KELVANE_CLI, KELVANE_SIM) and remembers it, to be ended by its pid.
function start(name, args) {
    const child = spawn(...tool(name, args), { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.stdoutText = () => stdout;
    child.stderrText = () => stderr;
    children.push(child);
    return child;
}

async function startSimulator(name, faultArgs) {
    const log = path.join(work, name + '.log');
    const child = start('KELVANE_SIM', ['--log', log, ...faultArgs]);
    const pty = await waitFor(`${name}'s terminal`, async () => {
        if (child.exitCode !== null) throw new Error(`kelvane-sim ended: ${child.stderrText()}`);
        const text = child.stdoutText();
        return text.includes('\n') && text.split('\n')[0];
    });
    return { name, log, pty };
}

// The images a simulator served whole, in hex, from its log.
function servedImages(log) {
    return [...readFileSync(log, 'utf8').matchAll(/ transfer \d+ none complete ([0-9A-F]{548})$/gm)]
        .map((match) => match[1]);
}

// serve at 1 s on a port the system picks (port 0; serve says which).
function startServe(args) {
    const serve = start('KELVANE_CLI', ['serve', '--interval', '1', '--listen', '127.0.0.1:0', ...args]);
    serve.url = waitFor('serve to listen', async () => {
        if (serve.exitCode !== null) throw new Error('serve ended: ' + serve.stderrText());
        return /serving \d+ analyzers? at (http:\/\/127\.0\.0\.1:\d+\/)/.exec(serve.stderrText())?.[1];
    }, 60000);
    return serve;
}

async function stopServe(serve) {
    process.kill(serve.pid, 'SIGTERM');
    if (serve.exitCode === null && serve.signalCode === null) await once(serve, 'exit');
}

before(async () => {
    simulators = await Promise.all([
        startSimulator('alpha', ['--seed', '2', '--random-faults', '11', '--fault-rate', '0']),
        startSimulator('beta', ['--seed', '3', '--random-faults', '12', '--fault-rate', '0']),
        startSimulator('mute', ['--no-echo-transfer']),
    ]);
    url = await startServe(simulators.flatMap((s) => ['--port', `${s.name}=${s.pty}`])).url;
    browser = await launchBrowser({ locale: 'de-DE' });
    page = await browser.context.newPage();
    await page.goto(url);
});

after(async () => {
    await browser?.close();
    for (const child of children.reverse()) {
        if (child.exitCode === null && child.signalCode === null) {
            process.kill(child.pid, 'SIGTERM');
            await once(child, 'exit');
        }
    }
    rmSync(work, { recursive: true, force: true });
});

test('tables are kelvane-cli show of served images, plots grow, the silent analyzer fails', async () => {
    const [alpha, beta] = simulators;
    const cards = await waitFor('tables of alpha and beta and a failing mute', async () => {
        const shown = await readDashboard(page);
        const by = Object.fromEntries(shown.map((card) => [card.name, card]));
        return by.alpha?.table && by.beta?.table && by.mute?.dataState === 'failing' && by;
    }, 30000);

    for (const simulator of [alpha, beta]) {
        const card = (await readDashboard(page)).find((c) => c.name === simulator.name);
        assert.equal(card.state, 'OK');
        assert.equal(card.stale, false);
        assert.match(card.duration, /^\d+ ms$/);
        const tables = await Promise.all(servedImages(simulator.log).map((hex) => showTable(hex)));
        assert.ok(tables.some((table) => JSON.stringify(table) === JSON.stringify(card.table)),
            `${simulator.name}'s table is none that its simulator served:\n` +
            card.table.map((row) => row.join('\t')).join('\n'));
    }

    const mute = cards.mute;
    const api = (await (await fetch(url + 'api/v1/analyzers/mute')).json());
    assert.equal(mute.dataState, 'failing');
    // The agent's reason worded in the page's language from its code, its English text beside.
    assert.equal(api.last_error_reason?.code, 'transfer_no_echo', api.last_error);
    assert.equal(mute.problem, `Gestört seit ${api.failing_since.slice(11, 19)}: der Analysator hat ` +
        'den Übertragungsbefehl nicht als Echo zurückgesandt (keine Antwort)');
    assert.equal(await page.locator('section[data-name="mute"] .problem').getAttribute('title'), api.last_error);
    assert.equal(mute.table, null);

    const first = cards.alpha.points;
    await waitFor('alpha\'s plots to gain two points', async () => {
        const now = (await readDashboard(page)).find((c) => c.name === 'alpha').points;
        return now.voltage >= first.voltage + 2 && now.current >= first.current + 2 &&
            now.active_power_inst >= first.active_power_inst + 2;
    }, 30000);
    // The captions are the agent's labels of its plotted items.
    const items = (await (await fetch(url + 'api/v1/trend-items')).json()).items;
    const card = (await readDashboard(page)).find((c) => c.name === 'alpha');
    assert.deepEqual(card.captions, [...new Set(items.map((item) => item.label))].map(
        (label) => label + (label.startsWith('Wirkleistung') ? ', momentan' : '')));
    assert.match(card.power, /^-?\d+(\.\d+)? W$/);

    // The agent counts energy: today's tile, the bars of the last 30 days, and the CSV of the
    // window shown, as the agent writes it.
    const energy = await waitFor('alpha\'s energy on the page', async () => {
        const shown = (await readDashboard(page)).find((c) => c.name === 'alpha');
        return shown.energyToday && shown.energyBars && shown.csv && shown;
    });
    assert.match(energy.energyToday, /^\d+ Wh$|^\d+\.\d\d kWh$/);
    // Counting began today: every day before it is not recorded, never 0.
    assert.equal(energy.energyBars.length, 30);
    assert.deepEqual(energy.energyBars.slice(0, 29), Array(29).fill(null));
    assert.ok(energy.energyBars[29] > 0, JSON.stringify(energy.energyBars));
    const csv = await (await fetch(new URL(energy.csv, url))).text();
    assert.match(csv, /^timestamp,voltage_l1\[V\],/);
    assert.ok(csv.trimEnd().split('\r\n').length >= 3, csv);

    await page.screenshot({ path: path.join(outputDir(), 'dashboard-serve.png'), fullPage: true });
    assert.deepEqual(browser.errors, []);
});

test('32 analyzers all named in the first 1280×800 screen, in the browser\'s language; a phone', async () => {
    const serve = startServe(['--simulate', '32']);
    const base = await serve.url;
    const english = await launchBrowser({ locale: 'en-US', viewport: { width: 1280, height: 800 } });
    try {
        for (const [context, texts] of [[browser.context, { lang: 'de', state: 'Zustand', sub: 'Drehstrom-Analysatoren' }],
            [english.context, { lang: 'en', state: 'State', sub: 'three-phase analyzers' }]]) {
            const view = await context.newPage();
            await view.setViewportSize({ width: 1280, height: 800 });
            await view.goto(base);
            const rows = await waitFor('32 rows with values', async () => {
                const shown = await readGlance(view);
                return shown.length === 32 && shown.every((row) => row.cells[2] !== '–') && shown;
            }, 30000);
            assert.deepEqual(rows.map((row) => row.cells[0]), Array.from({ length: 32 }, (_, i) => `sim${i + 1}`));
            const outside = rows.filter((row) => row.nameBox.bottom > 800 || row.nameBox.right > 1280);
            assert.deepEqual(outside.map((row) => row.cells[0]), [], 'names outside the first screen');
            assert.equal(await view.locator('html').getAttribute('lang'), texts.lang);
            assert.equal(await view.locator('#glance thead th').nth(1).textContent(), texts.state);
            assert.equal(await view.locator('.brand-sub').textContent(), texts.sub);
            await view.screenshot({ path: path.join(outputDir(), `dashboard-serve-32-${texts.lang}.png`) });
            await view.setViewportSize({ width: 390, height: 844 });
            await waitFor('the page to narrow', async () => view.evaluate(() =>
                document.documentElement.scrollWidth === 390));
            await view.screenshot({ path: path.join(outputDir(), `dashboard-serve-phone-${texts.lang}.png`) });
            await view.close();
        }
        assert.deepEqual([...browser.errors, ...english.errors], []);
    } finally {
        await english.close();
        await stopServe(serve);
    }
});

test('after a restart the 7-day view shows the minutes from before it, the tooltip the API\'s values', async () => {
    const state = path.join(work, 'state');
    mkdirSync(state);
    const args = ['--simulate', '2', '--state-dir', state];
    let serve = startServe(args);
    let base = await serve.url;
    const statistics = async (step, fromMs, toMs) => (await fetch(
        `${base}api/v1/analyzers/sim1/statistics?from=${fromMs}&to=${toMs}&step=${step}&items=voltage_l1`)).json();
    // The statistics are written once a minute: two minutes kept take up to two minutes.
    const before = await waitFor('two minutes in the statistics', async () => {
        const answer = await statistics('1m', Date.now() - 3600000, Date.now());
        return answer.times_ms.length >= 2 && answer;
    }, 200000);
    await stopServe(serve);
    serve = startServe(args);
    base = await serve.url;
    const page7 = await browser.context.newPage();
    try {
        await page7.goto(base);
        await page7.getByRole('button', { name: '7 Tage', exact: true }).click();
        const figure = 'section[data-name="sim1"] .plot[data-plot="voltage"]';
        await waitFor('the hours in the 7-day view', async () => {
            const [card] = await readDashboard(page7);
            return card?.modes[0] === 'statistics' && card.points.voltage >= 1;
        }, 30000);
        // Zoomed into the last hours, the minutes: those from before the restart among them.
        const area = await page7.locator(figure + ' .u-over').boundingBox();
        const y = area.y + area.height / 2;
        await page7.mouse.move(area.x + area.width * 0.97, y);
        await page7.mouse.down();
        await page7.mouse.move(area.x + area.width - 1, y, { steps: 4 });
        await page7.mouse.up();
        await waitFor('the minutes of the zoom', async () =>
            (await readDashboard(page7))[0].points.voltage >= before.times_ms.length, 30000);
        const tip = await tooltipAt(page7, figure, before.times_ms[0] / 1000);
        assert.ok(tip, 'no tooltip');
        const kept = await statistics('1m', before.times_ms[0], before.times_ms[before.times_ms.length - 1]);
        const at = kept.times_ms.indexOf(tip.x * 1000);
        assert.ok(at >= 0 && before.times_ms.includes(tip.x * 1000), `the tooltip is at ${tip.x}, no minute from before the restart`);
        const shown = (v) => String(Number(v.toPrecision(6)));
        const { mean, min, max } = kept.items.voltage_l1;
        assert.deepEqual(tip.rows[0], ['L1', `${shown(mean[at])} (${shown(min[at])} … ${shown(max[at])}) V`]);
        await page7.screenshot({ path: path.join(outputDir(), 'dashboard-serve-statistics.png') });
        assert.deepEqual(browser.errors, []);
    } finally {
        await page7.close();
        await stopServe(serve);
    }
});
