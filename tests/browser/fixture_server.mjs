// A small stand-in for the agent's HTTP side, for the dashboard's own browser test: the embedded
// assets as the build lists them (dashboard_assets.tsv) and the API from a fixture the test
// changes as it goes. Listens on a loopback port of its own.
import { readFileSync } from 'node:fs';
import http from 'node:http';

function readAssets(manifestPath) {
    const assets = new Map();
    for (const line of readFileSync(manifestPath, 'utf8').split('\n')) {
        if (!line) continue;
        const [urlPath, file, contentType] = line.split('\t');
        assets.set(urlPath, { contentType, body: readFileSync(file) });
    }
    assets.set('/', assets.get('/index.html'));
    return assets;
}

// api.analyzers() gives the body of /api/v1/analyzers (null: the agent is down, 503), and
// api.answer(pathname, searchParams, method) the answer to any other API path as
// { status, type, body } or undefined (404). Every request is recorded in requests, HEAD ones
// with "HEAD " before them.
export async function startFixtureServer(manifestPath, api) {
    const assets = readAssets(manifestPath);
    const requests = [];
    const server = http.createServer((request, response) => {
        const url = new URL(request.url, 'http://127.0.0.1');
        requests.push((request.method === 'HEAD' ? 'HEAD ' : '') + url.pathname + url.search);
        const send = (status, type, body) => {
            response.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
            response.end(request.method === 'HEAD' ? undefined : body);
        };
        const asset = assets.get(url.pathname);
        if (asset) {
            send(200, asset.contentType, asset.body);
        } else if (url.pathname === '/api/v1/analyzers') {
            const body = api.analyzers();
            if (body === null) send(503, 'text/plain', 'unavailable');
            else send(200, 'application/json', JSON.stringify(body));
        } else {
            const answer = url.pathname.startsWith('/api/')
                ? api.answer(url.pathname, url.searchParams, request.method) : undefined;
            if (answer === undefined) send(404, 'text/plain', 'not found');
            else send(answer.status || 200, answer.type || 'application/json',
                typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body));
        }
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    return {
        url: `http://127.0.0.1:${server.address().port}/`,
        requests,
        close: () => new Promise((resolve) => {
            server.closeAllConnections();
            server.close(resolve);
        }),
    };
}

const STEP_SECONDS = { '1m': 60, '1h': 3600, '1d': 86400 };

// The statistics route's answer from canned steps, in the agent's shape: rows of
// { step: '1m'|'1h'|'1d', ms, items: { name: [mean, min, max] }, energy: [import_wh, export_wh] };
// the steps of the step asked for whose start lies from..to, the items asked for (all without
// ?items=). A step or bound it does not know is a 400 naming it, as the agent's is.
export function statisticsAnswer(analyzer, rows, query) {
    const step = query.get('step');
    const from = Number(query.get('from'));
    const to = Number(query.get('to'));
    if (!STEP_SECONDS[step]) return { status: 400, body: { error: '?step= takes 1m, 1h or 1d' } };
    if (!Number.isFinite(from) || !Number.isFinite(to) || from > to) {
        return { status: 400, body: { error: 'from and to take times, from before to' } };
    }
    const chosen = rows.filter((row) => row.step === step && row.ms >= from && row.ms <= to)
        .sort((a, b) => a.ms - b.ms);
    const names = query.get('items') ? query.get('items').split(',')
        : [...new Set(chosen.flatMap((row) => Object.keys(row.items)))];
    const items = Object.fromEntries(names.map((name) => [name, {
        mean: chosen.map((row) => row.items[name]?.[0] ?? null),
        min: chosen.map((row) => row.items[name]?.[1] ?? null),
        max: chosen.map((row) => row.items[name]?.[2] ?? null),
    }]));
    return { body: {
        analyzer, step_s: STEP_SECONDS[step], times_ms: chosen.map((row) => row.ms), items,
        energy: { import_wh: chosen.map((row) => row.energy[0]), export_wh: chosen.map((row) => row.energy[1]) },
    } };
}
