// The bytes on the wire of the dashboard in headless Chromium (the browser tests' own launcher):
// the page at 1280 x 800 with a range chosen, its first load until the network is idle, the next
// 75 s (the polls and a refresh of the statistics), then scrolled through every card. Prints one
// JSON line of the figures, per kind of request. Usage: node bench-dashboard-page.mjs URL RANGE_S
import { launchBrowser } from '../../tests/browser/browser.mjs';

const [url, rangeS] = process.argv.slice(2);
const browser = await launchBrowser({ viewport: { width: 1280, height: 800 }, locale: 'en-US' });
const kindOf = (address) => {
    const { pathname, search } = new URL(address);
    if (!pathname.startsWith('/api/')) return 'files';
    if (pathname.endsWith('/statistics')) return search.includes('step=1d') ? 'days' : 'statistics';
    if (pathname.endsWith('/trend')) return 'history';
    return 'other';
};
try {
    const page = await browser.context.newPage();
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send('Network.enable');
    const addresses = new Map();
    let counted = {};
    cdp.on('Network.requestWillBeSent', (event) => addresses.set(event.requestId, event.request.url));
    cdp.on('Network.loadingFinished', (event) => {
        const kind = kindOf(addresses.get(event.requestId));
        counted[kind] = (counted[kind] || 0) + event.encodedDataLength;
    });
    const take = () => {
        const figures = counted;
        counted = {};
        return figures;
    };
    await page.addInitScript((range) => window.localStorage.setItem('kelvane.range', range), rangeS);
    await page.goto(url, { waitUntil: 'networkidle' });
    await page.waitForTimeout(3000);
    const firstLoad = take();
    await page.waitForTimeout(75000);
    const nextMinute = take();
    const cards = await page.locator('section.analyzer').count();
    for (let i = 0; i < cards; i += 1) {
        await page.locator('section.analyzer').nth(i).scrollIntoViewIfNeeded();
        await page.waitForTimeout(400);
    }
    await page.waitForTimeout(2000);
    const scrolled = take();
    console.log(JSON.stringify({ cards, firstLoad, nextMinute, scrolled, errors: browser.errors }));
} finally {
    await browser.close();
}
