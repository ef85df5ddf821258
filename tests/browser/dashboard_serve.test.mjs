// The dashboard of a real kelvane-cli serve in a real headless Chromium: two kelvane-sim processes
// that serve whole images (each logged in hex) and one whose analyzer never answers. The page's
// tables are kelvane-cli show of served images, its plots gain points as readouts arrive, and the
// silent analyzer is shown as failing. A screenshot is kept in the build folder.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { once } from 'node:events';
import { after, before, test } from 'node:test';

import { launchBrowser, outputDir, readDashboard, setting, showTable, waitFor } from './browser.mjs';

const cli = setting('KELVANE_CLI');
const work = mkdtempSync(path.join(tmpdir(), 'kelvane-dashboard-'));
const children = [];
let browser, page, url, simulators;

// Starts a program of ours and remembers it, to be ended by its pid.
function start(program, args) {
    const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });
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
    const child = start(setting('KELVANE_SIM'), ['--log', log, ...faultArgs]);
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

before(async () => {
    simulators = await Promise.all([
        startSimulator('alpha', ['--seed', '2', '--random-faults', '11', '--fault-rate', '0']),
        startSimulator('beta', ['--seed', '3', '--random-faults', '12', '--fault-rate', '0']),
        startSimulator('mute', ['--no-echo-transfer']),
    ]);
    // Port 0: the system picks a free port, and serve says which.
    const serve = start(cli, ['serve', '--interval', '1', '--listen', '127.0.0.1:0',
        ...simulators.flatMap((s) => ['--port', `${s.name}=${s.pty}`])]);
    url = await waitFor('serve to listen', async () => {
        if (serve.exitCode !== null) throw new Error('serve ended: ' + serve.stderrText());
        return /serving \d+ analyzers? at (http:\/\/127\.0\.0\.1:\d+\/)/.exec(serve.stderrText())?.[1];
    });
    browser = await launchBrowser();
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
        const tables = await Promise.all(servedImages(simulator.log).map((hex) => showTable(cli, hex)));
        assert.ok(tables.some((table) => JSON.stringify(table) === JSON.stringify(card.table)),
            `${simulator.name}'s table is none that its simulator served:\n` +
            card.table.map((row) => row.join('\t')).join('\n'));
    }

    const mute = cards.mute;
    const api = (await (await fetch(url + 'api/v1/analyzers/mute')).json());
    assert.equal(mute.dataState, 'failing');
    assert.equal(mute.problem,
        `Gestört seit ${api.failing_since.slice(11, 19)}: ${api.last_error}`);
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
        return shown.energyToday && shown.energyDays && shown.csv && shown;
    });
    assert.match(energy.energyToday, /^\d+ Wh$|^\d+\.\d\d kWh$/);
    assert.equal(energy.energyDays, 30);
    const csv = await (await fetch(new URL(energy.csv, url))).text();
    assert.match(csv, /^timestamp,voltage_l1\[V\],/);
    assert.ok(csv.trimEnd().split('\r\n').length >= 3, csv);

    await page.screenshot({ path: path.join(outputDir(), 'dashboard-serve.png'), fullPage: true });
    assert.deepEqual(browser.errors, []);
});
