// What the browser tests share: Debian's chromium driven by playwright-core from the dashboard's
// npm packages, the dashboard as the page shows it, and kelvane-cli's table of an image.
import { execFile } from 'node:child_process';
import { accessSync, constants, mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceRoot = path.resolve(here, '../..');
const dashboardRequire = createRequire(path.join(sourceRoot, 'dashboard/package.json'));
const { chromium } = dashboardRequire('playwright-core');

// A setting the test command passes in; a clear failure when it is missing.
export function setting(name) {
    const value = process.env[name];
    if (!value) {
        throw new Error(`${name} is not set: run this test through ctest`);
    }
    return value;
}

// One of our programs, named by a setting (KELVANE_CLI, KELVANE_SIM), with its arguments as
// [program, args] for spawn and execFile: through the emulator a cross build names in
// KELVANE_EMULATOR (qemu-user for the target's programs), as it is otherwise.
export function tool(name, args) {
    const emulator = (process.env.KELVANE_EMULATOR ?? '').split(/\s+/).filter(Boolean);
    const [program, ...rest] = [...emulator, setting(name), ...args];
    return [program, rest];
}

// The output folder of the browser tests (screenshots), inside the build folder.
export function outputDir() {
    const dir = setting('KELVANE_BROWSER_OUT');
    mkdirSync(dir, { recursive: true });
    return dir;
}

function findOnPath(names) {
    for (const dir of (process.env.PATH || '').split(path.delimiter)) {
        for (const name of names) {
            const candidate = path.join(dir, name);
            try {
                accessSync(candidate, constants.X_OK);
                return candidate;
            } catch {
                // not here
            }
        }
    }
    throw new Error(`no ${names.join(' or ')} on PATH: install Debian's chromium ` +
        '(scripts/install-deps.sh)');
}

// Chromium with a fresh profile folder, never a browser of playwright's own. Playwright adds
// --no-sandbox itself when the sandbox is off, which it must be only for root. contextOptions
// go to playwright's context as they stand (httpCredentials, ignoreHTTPSErrors).
export async function launchBrowser(contextOptions = {}) {
    const profile = mkdtempSync(path.join(tmpdir(), 'kelvane-chromium-'));
    const context = await chromium.launchPersistentContext(profile, {
        executablePath: findOnPath(['chromium', 'chromium-browser']),
        headless: true,
        chromiumSandbox: process.getuid() !== 0,
        args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
            '--disable-component-update', '--disable-sync'],
        viewport: { width: 1366, height: 900 },
        ...contextOptions,
    });
    const errors = [];
    context.on('weberror', (error) => errors.push(String(error.error())));
    return {
        context,
        errors,
        async close() {
            await context.close();
            rmSync(profile, { recursive: true, force: true });
        },
    };
}

// The table as the program writes it, from the page: a group of rows per kind (momentan,
// Mittel, Spitze) read back into the program's "947 / 935.3 / 1048.9".
function tableOf(section) {
    const rows = [];
    for (const tr of section.querySelectorAll('table.values tbody tr')) {
        const r = Number(tr.dataset.row);
        const cells = [...tr.cells].map((cell) => cell.textContent);
        if (tr.classList.contains('single')) rows[r] = cells;
        else if (tr.classList.contains('group-head')) rows[r] = [cells[0], [], [], [], []];
        else cells.slice(1).forEach((cell, c) => rows[r][c + 1].push(cell));
    }
    return rows.map((row) => row.map((cell) => (Array.isArray(cell) ? cell.join(' / ') : cell)));
}

// Everything a person reads on the page, per analyzer card in page order.
export function readDashboard(page) {
    return page.$$eval('section.analyzer', (sections, tableSource) => {
        const tableOfSection = new Function('return ' + tableSource)();
        const shown = (element) => element && !element.hidden && !element.closest('[hidden]');
        return sections.map((s) => ({
            name: s.querySelector('.analyzer-name').textContent,
            state: s.querySelector('.state').textContent,
            dataState: s.dataset.state,
            stale: s.classList.contains('stale'),
            unreachable: s.classList.contains('unreachable'),
            problem: s.querySelector('.problem').hidden ? null : s.querySelector('.problem').textContent,
            age: s.querySelector('.fact-age-box').hidden ? null : s.querySelector('.fact-age').textContent,
            readout: s.querySelector('.fact-readout').textContent,
            duration: s.querySelector('.fact-duration').textContent,
            power: s.querySelector('.tile-power .tile-value').textContent,
            energyToday: shown(s.querySelector('.tile-energy'))
                ? s.querySelector('.tile-energy .tile-value').textContent : null,
            // kWh per bar of the period shown, null where nothing was recorded.
            energyBars: shown(s.querySelector('.energy'))
                ? JSON.parse(s.querySelector('.energy').dataset.bars) : null,
            energyTotal: shown(s.querySelector('.energy')) ? s.querySelector('.energy-total').textContent : null,
            cost: shown(s.querySelector('.tile-cost')) ? s.querySelector('.tile-cost').textContent : null,
            csv: shown(s.querySelector('.csv-link')) ? s.querySelector('.csv-link').getAttribute('href') : null,
            table: s.querySelector('table.values').hidden ? null : tableOfSection(s),
            kinds: [...s.querySelectorAll('table.values tr.group-row th')].map((th) => th.textContent),
            markupInTable: s.querySelectorAll('table.values tbody *:not(tr):not(th):not(td)').length,
            captions: [...s.querySelectorAll('.plot figcaption .caption')].map((f) => f.textContent),
            points: Object.fromEntries([...s.querySelectorAll('.plot')].map(
                (f) => [f.dataset.plot, Number(f.dataset.points || 0)])),
            windows: [...s.querySelectorAll('.plot')].map((f) => [Number(f.dataset.from), Number(f.dataset.to)]),
            modes: [...new Set([...s.querySelectorAll('.plot')].map((f) => f.dataset.mode))],
            plotsDrawn: s.querySelectorAll('.plot canvas').length,
        }));
    }, tableOf.toString());
}

// The compact rows above the cards: per analyzer its cells as shown and where its name is.
export function readGlance(page) {
    return page.$$eval('#glance tbody tr', (rows) => rows.map((tr) => {
        const box = tr.querySelector('th a').getBoundingClientRect();
        return {
            cells: [...tr.cells].map((cell) => cell.textContent),
            nameBox: { left: box.left, right: box.right, top: box.top, bottom: box.bottom },
        };
    }));
}

// Moves the mouse over a plot (a CSS selector of its figure) to the time at (seconds, from the
// figure's window) and returns the tooltip's time (seconds) and text; null without a tooltip.
export async function tooltipAt(page, figure, at, offsetY = 0.5) {
    const area = await page.locator(figure + ' .u-over').boundingBox();
    const [from, to] = await page.locator(figure).evaluate((f) => [Number(f.dataset.from), Number(f.dataset.to)]);
    await page.mouse.move(area.x + (at - from) / (to - from) * area.width, area.y + area.height * offsetY);
    const tip = page.locator(figure + ' .tip');
    if (!(await tip.isVisible())) return null;
    return tip.evaluate((box) => ({
        x: Number(box.dataset.x),
        head: box.querySelector('.tip-head').textContent,
        rows: [...box.querySelectorAll('.tip-row')].map((row) => [...row.children].map((c) => c.textContent)),
    }));
}

const run = promisify(execFile);

// The six rows of `kelvane-cli show` of an image: label and four cells each.
export async function showTable(imageHex) {
    const { stdout } = await run(...tool('KELVANE_CLI', ['show', '--image-hex', imageHex]));
    return stdout.trimEnd().split('\n').map((line) => line.split('\t'));
}

// Polls check() until it returns a truthy value or the time is up; returns its last value.
export async function waitFor(what, check, timeoutMs = 20000) {
    const end = Date.now() + timeoutMs;
    let last;
    for (;;) {
        last = await check();
        if (last) return last;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await new Promise((resolve) => setTimeout(resolve, 100));
    }
}
