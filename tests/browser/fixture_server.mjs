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
