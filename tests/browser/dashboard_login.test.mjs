// The dashboard of a kelvane-cli serve behind a web config (TLS with a certificate made by openssl,
// one basic auth user) in a real headless Chromium: without credentials the answer is 401, with
// the browser's login it is the dashboard, whose own requests carry the same login and fill the
// table with a readout.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { once } from 'node:events';
import { after, before, test } from 'node:test';

import { launchBrowser, readDashboard, setting, waitFor } from './browser.mjs';

const work = mkdtempSync(path.join(tmpdir(), 'kelvane-dashboard-login-'));
// "right horse" at cost 04 (made with Python's crypt).
const hash = '$2b$04$abcdefghijklmnopqrstuuLK4yYxcGJwQr33yKnQTmKjI1WQSUD2K';
let serve, url;

before(async () => {
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
        '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
        '-keyout', path.join(work, 'serve.key'), '-out', path.join(work, 'serve.crt')],
    { stdio: 'ignore' });
    writeFileSync(path.join(work, 'web.yml'), 'tls_server_config:\n  cert_file: serve.crt\n' +
        `  key_file: serve.key\nbasic_auth_users:\n  viewer: ${hash}\n`);
    serve = spawn(setting('KELVANE_CLI'), ['serve', '--simulate', '1', '--interval', '0.5',
        '--listen', '127.0.0.1:0', '--web-config', path.join(work, 'web.yml')],
    { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    serve.stderr.on('data', (chunk) => { stderr += chunk; });
    url = await waitFor('serve to listen', async () => {
        if (serve.exitCode !== null) throw new Error('serve ended: ' + stderr);
        return /serving \d+ analyzers? at (https:\/\/127\.0\.0\.1:\d+\/)/.exec(stderr)?.[1];
    });
});

after(async () => {
    if (serve && serve.exitCode === null && serve.signalCode === null) {
        process.kill(serve.pid, 'SIGTERM');
        await once(serve, 'exit');
    }
    rmSync(work, { recursive: true, force: true });
});

test('without a login the page is refused; with the browser\'s login the dashboard fills', async () => {
    const stranger = await launchBrowser({ ignoreHTTPSErrors: true });
    try {
        // Asked through playwright's request client: page.goto would stop at the login prompt.
        const response = await stranger.context.request.get(url);
        assert.equal(response.status(), 401);
        assert.match(response.headers()['www-authenticate'], /^Basic /);
    } finally {
        await stranger.close();
    }

    const viewer = await launchBrowser({
        ignoreHTTPSErrors: true,
        httpCredentials: { username: 'viewer', password: 'right horse' },
    });
    try {
        const page = await viewer.context.newPage();
        const response = await page.goto(url);
        assert.equal(response.status(), 200);
        const [card] = await waitFor('a readout in the table', async () => {
            const cards = await readDashboard(page);
            return cards.length === 1 && cards[0].table !== null && cards;
        });
        assert.equal(card.name, 'sim1');
        assert.equal(card.table.length, 6);
        assert.deepEqual(viewer.errors, []);
    } finally {
        await viewer.close();
    }
});
