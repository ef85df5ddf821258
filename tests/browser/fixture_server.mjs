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

// api.analyzers() gives the body of /api/v1/analyzers, api.history(name, item) the points of one
// item or undefined for an unknown name. Every request is recorded in requests.
export async function startFixtureServer(manifestPath, api) {
    const assets = readAssets(manifestPath);
    const requests = [];
    const server = http.createServer((request, response) => {
        const url = new URL(request.url, 'http://127.0.0.1');
        requests.push(url.pathname + url.search);
        const send = (status, type, body) => {
            response.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
            response.end(body);
        };
        const json = (value) => send(200, 'application/json', JSON.stringify(value));
        const asset = assets.get(url.pathname);
        const history = /^\/api\/v1\/analyzers\/([^/]+)\/history$/.exec(url.pathname);
        if (asset) {
            send(200, asset.contentType, asset.body);
        } else if (url.pathname === '/api/v1/analyzers') {
            const body = api.analyzers();
            if (body === null) send(503, 'text/plain', 'unavailable');
            else json(body);
        } else if (history) {
            const points = api.history(decodeURIComponent(history[1]), url.searchParams.get('item'));
            if (points === undefined) send(404, 'text/plain', 'not found');
            else json(points);
        } else {
            send(404, 'text/plain', 'not found');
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
