// The dashboard of kelvane-cli serve: polls the agent's API at its interval and keeps a compact
// row and a card per analyzer up to date (state, tiles, the table as the Windows program shows
// it, trend plots on one time axis, and where the agent counts energy its days, weeks, months
// and years). Ranges up to 24 h plot the agent's in-memory history (fetched whole once, then
// only what is newer); longer ones its long-term statistics (the mean per step with the band
// from minimum to maximum). Every text comes from the table in texts.js, in the language chosen;
// everything from the agent is put in as text.
'use strict';

(() => {
    const TEXTS = window.KELVANE_TEXTS;
    const LANGUAGES = Object.keys(TEXTS);
    const SERIES_STYLE = {
        l1: { label: 'L1', stroke: '#a0522d', band: 'rgba(160,82,45,0.16)' },
        l2: { label: 'L2', stroke: '#2f3a48', band: 'rgba(47,58,72,0.14)' },
        l3: { label: 'L3', stroke: '#7f93ad', band: 'rgba(127,147,173,0.2)' },
        sum: { label: 'Σ', stroke: '#2673c9', band: 'rgba(38,115,201,0.16)' },
    };
    const OTHER_STYLE = { stroke: '#444', band: 'rgba(68,68,68,0.15)' };
    // The kinds of a value where the table shows them side by side ("947 / 935.3 / 1048.9").
    const TABLE_KINDS = ['inst', 'mean', 'peak'];
    const PLOT_HEIGHT = 170;
    const ENERGY_HEIGHT = 150;
    const DEFAULT_INTERVAL_S = 10;
    const MIN_INTERVAL_S = 0.5;
    const HOUR_S = 3600;
    const DAY_S = 86400;
    // Up to 24 h from the history in memory, beyond it from the statistics.
    const RANGES = [
        { s: HOUR_S, key: null, label: '1 h' },
        { s: 6 * HOUR_S, key: null, label: '6 h' },
        { s: DAY_S, key: null, label: '24 h' },
        { s: 7 * DAY_S, key: 'range.7d' },
        { s: 30 * DAY_S, key: 'range.30d' },
        { s: 365 * DAY_S, key: 'range.1y' },
    ];
    const MEMORY_LIMIT_S = DAY_S;
    const DEFAULT_RANGE_S = HOUR_S;
    // The statistics' steps; a span is shown at the finest step that keeps it to a few hundred
    // points, and what the coarse rows do not hold yet (the hour or day in progress) comes from
    // the next finer step, at most tailLimit back.
    const STEPS = {
        '1m': { s: 60, finer: null, tailLimit: 0 },
        '1h': { s: HOUR_S, finer: '1m', tailLimit: DAY_S },
        '1d': { s: DAY_S, finer: '1h', tailLimit: 32 * DAY_S },
    };
    const STATISTICS_REFRESH_MS = 60 * 1000;
    const ENERGY_REFRESH_MS = 5 * 60 * 1000;
    const ENERGY_YEARS = 5;
    const ENERGY_FALLBACK_DAYS = 400;
    // How many of each period the bars show.
    const PERIODS = { day: 30, week: 12, month: 12, year: ENERGY_YEARS };
    const RANGE_KEY = 'kelvane.range';
    const LANG_KEY = 'kelvane.lang';
    const PERIOD_KEY = 'kelvane.energyPeriod';

    const container = document.getElementById('analyzers');
    const glanceBody = document.querySelector('#glance tbody');
    const template = document.getElementById('analyzer-template');
    const plotTemplate = document.getElementById('plot-template');
    const connection = document.getElementById('connection');
    const zoomReset = document.getElementById('zoom-reset');
    const views = new Map(); // name -> view
    // A card's statistics are fetched when it comes near the screen, so 32 cards of a year cost
    // what the few in view need.
    const cardsSeen = new IntersectionObserver((entries) => {
        for (const entry of entries) {
            const view = views.get(entry.target.dataset.name);
            if (!view) continue;
            view.visible = entry.isIntersecting;
            if (view.visible && fromStatistics()) syncStatistics(view);
        }
    }, { rootMargin: '300px 0px' });

    let lang = chooseLanguage();
    let plotLayout = null; // [{ key, quantity, unit, stat, label, items: [{ name, phase, column }] }]
    let trendNames = [];   // the agent's column order
    let totalPowerItem = null; // the plotted item of the total active power, named by the agent
    let voltageItems = [];     // the plotted items of the three voltages
    let intervalS = DEFAULT_INTERVAL_S;
    let rangeS = readStored(RANGE_KEY, RANGES.map((r) => String(r.s)), String(DEFAULT_RANGE_S), Number);
    let period = readStored(PERIOD_KEY, Object.keys(PERIODS), 'day', String);
    let zoom = null; // { min, max } in seconds while the user has zoomed in
    let clockOffsetMs = 0; // the agent's clock minus the browser's, from the last answer
    let agentOffsetMin = null; // the agent's UTC offset in minutes, from its last answer
    let unreachableSince = null;
    let lastError = null;
    let lastBody = null; // the agent's last list of analyzers
    let tariff = null; // { price, currency } when the agent has one

    function t(key, ...args) {
        const entry = key in TEXTS[lang] ? TEXTS[lang][key] : TEXTS.en[key];
        if (typeof entry === 'function') return entry(...args);
        return entry === undefined ? key : entry;
    }

    function store(key, value) {
        try {
            window.localStorage.setItem(key, String(value));
        } catch (error) {
            // private mode: the choice lasts for the page only
        }
    }

    function readStored(key, allowed, fallback, convert) {
        try {
            const stored = window.localStorage.getItem(key);
            return convert(allowed.includes(stored) ? stored : fallback);
        } catch (error) {
            return convert(fallback);
        }
    }

    // The remembered choice, else the first of the browser's languages the page speaks.
    function chooseLanguage() {
        const stored = readStored(LANG_KEY, LANGUAGES, '', String);
        if (stored) return stored;
        for (const tag of navigator.languages || [navigator.language || '']) {
            const base = String(tag).toLowerCase().split('-')[0];
            if (LANGUAGES.includes(base)) return base;
        }
        return 'en';
    }

    // The page's fixed texts: data-t names the key of an element's text, data-t-label that of
    // its aria-label.
    function applyTexts(root) {
        for (const element of root.querySelectorAll('[data-t]')) setText(element, t(element.dataset.t));
        for (const element of root.querySelectorAll('[data-t-label]')) {
            element.setAttribute('aria-label', t(element.dataset.tLabel));
        }
    }

    function apiPath(name, rest) {
        return '/api/v1/analyzers/' + encodeURIComponent(name) + (rest || '');
    }

    async function fetchJson(url) {
        let response;
        try {
            response = await fetch(url, { cache: 'no-store' });
        } catch (error) {
            throw new Error(t('agent.noConnection'));
        }
        if (!response.ok) {
            const error = new Error('HTTP ' + response.status);
            error.status = response.status;
            throw error;
        }
        return response.json();
    }

    const pad2 = (n) => String(n).padStart(2, '0');

    // "2026-12-22T06:30:05.123+01:00" as the agent's own wall-clock time, "06:30:05" when it is
    // of the same day as reference, else "2026-12-22 06:30:05".
    function wallClock(iso, reference) {
        const match = /^(\d{4}-\d\d-\d\d)T(\d\d:\d\d:\d\d)/.exec(iso || '');
        if (!match) {
            return iso || '';
        }
        const sameDay = reference && reference.startsWith(match[1]);
        return sameDay ? match[2] : match[1] + ' ' + match[2];
    }

    function browserClock(ms) {
        const d = new Date(ms);
        return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
    }

    // A time in the browser's zone as the tooltip names it: "2026-12-22 06:30:05".
    function browserDateTime(ms) {
        const d = new Date(ms);
        return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + ' ' +
            browserClock(ms);
    }

    function formatAge(seconds) {
        if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) {
            return '–';
        }
        const s = Math.max(0, Math.round(seconds));
        if (s < 120) return s + ' s';
        if (s < 120 * 60) return Math.round(s / 60) + ' min';
        if (s < 48 * 3600) return Math.round(s / 3600) + ' h';
        return Math.round(s / 86400) + ' d';
    }

    const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);

    // Numbers as the table writes them: "." whatever the browser's language.
    function formatEnergy(wh) {
        if (!isNumber(wh)) return '–';
        return Math.abs(wh) < 1000 ? wh.toFixed(0) + ' Wh' : (wh / 1000).toFixed(2) + ' kWh';
    }

    function formatValue(v) {
        return isNumber(v) ? String(Number(v.toPrecision(6))) : '–';
    }

    function formatCost(wh) {
        return tariff && isNumber(wh) ? (wh / 1000 * tariff.price).toFixed(2) + ' ' + tariff.currency : '';
    }

    function setText(element, text) {
        if (element.textContent !== text) {
            element.textContent = text;
        }
    }

    // The agent's reason for a failure in the page's language: its code worded from the table,
    // its English text where the code is one the page does not know.
    function reasonText(analyzer) {
        const reason = analyzer.last_error_reason;
        const english = analyzer.last_error || '';
        if (!reason || typeof reason.code !== 'string' || !(('reason.' + reason.code) in TEXTS[lang])) {
            return english;
        }
        return t('reason.' + reason.code, { ...(reason.args || {}), path: String(analyzer.port || '') });
    }

    // Plots follow the agent's list of items: one per table label ("Spannung [V]"), in its order,
    // captioned by quantity in the page's language.
    function layoutFromItems(items) {
        const plots = [];
        items.forEach((item, column) => {
            let plot = plots.find((p) => p.label === item.label && p.stat === item.stat);
            if (!plot) {
                plot = { label: String(item.label), stat: String(item.stat || ''), quantity: String(item.quantity || ''),
                    unit: String(item.unit || ''), items: [] };
                plots.push(plot);
            }
            plot.items.push({ name: String(item.name), phase: String(item.phase), column, unit: String(item.unit || '') });
        });
        return plots.map((plot) => ({ ...plot, key: plot.items[0].name.replace(/_(l1|l2|l3|sum)$/, '') }));
    }

    function plotCaption(layout) {
        const quantity = 'quantity.' + layout.quantity;
        const base = quantity in TEXTS[lang] ? t(quantity) + ' [' + layout.unit + ']' : layout.label;
        return base + (layout.stat && ('stat.' + layout.stat) in TEXTS[lang] ? ', ' + t('stat.' + layout.stat) : '');
    }

    function currentRange() {
        return RANGES.find((r) => r.s === rangeS) || RANGES[0];
    }

    const fromStatistics = () => rangeS > MEMORY_LIMIT_S;

    // The step a span of seconds is shown at: a few hundred points at most.
    function stepFor(span) {
        if (span <= 2 * DAY_S) return '1m';
        if (span <= 62 * DAY_S) return '1h';
        return '1d';
    }

    // Every plot of every card shows the same window: the chosen range up to the agent's now,
    // or what the user zoomed into.
    function timeWindow() {
        if (zoom) return [zoom.min, zoom.max];
        const now = (Date.now() + clockOffsetMs) / 1000;
        return [now - rangeS, now];
    }

    // Times on the axis in the browser's local time, 24-hour, as precise as the span needs.
    function timeTicks(u, splits) {
        const span = splits.length > 1 ? splits[splits.length - 1] - splits[0] : 0;
        return splits.map((s) => {
            const d = new Date(s * 1000);
            const hm = pad2(d.getHours()) + ':' + pad2(d.getMinutes());
            const date = pad2(d.getDate()) + '.' + pad2(d.getMonth() + 1) + '.';
            if (span < 300) return hm + ':' + pad2(d.getSeconds());
            if (span < DAY_S) return hm;
            // A day or more: midnight by its date, another hour with it.
            return hm === '00:00' ? date : date + ' ' + hm;
        });
    }

    // Plain numbers with "." whatever the browser's language, as the table writes them.
    function valueTicks(u, splits) {
        return splits.map((v) => (v === null ? '' : String(Number(v.toPrecision(6)))));
    }

    const AXIS = { stroke: '#5b6675', grid: { stroke: '#e8ecf1' }, ticks: { stroke: '#d5dbe3' } };

    function followWidth(area, chart, height) {
        new ResizeObserver(() => {
            const width = area.clientWidth;
            if (width > 0 && width !== chart.width) {
                chart.setSize({ width, height });
            }
        }).observe(area);
    }

    // The value under the cursor, as a box beside it: filled by fill(u, idx) with rows of
    // [label, text, colour]; its time on the box for a reader of the page.
    // Only the plot under the mouse shows it; the others show the cursor at the same time.
    function tooltipPlugin(fill) {
        let box = null;
        let hovered = false;
        return {
            hooks: {
                init: (u) => {
                    box = document.createElement('div');
                    box.className = 'tip';
                    box.hidden = true;
                    u.over.append(box);
                    u.over.addEventListener('mouseenter', () => { hovered = true; });
                    u.over.addEventListener('mouseleave', () => { hovered = false; box.hidden = true; });
                },
                setCursor: (u) => {
                    const idx = u.cursor.idx;
                    const content = !hovered || idx === null || idx === undefined ? null : fill(u, idx);
                    if (!content) {
                        box.hidden = true;
                        return;
                    }
                    const head = document.createElement('div');
                    head.className = 'tip-head';
                    head.textContent = content.head;
                    const rows = content.rows.map(([label, text, colour]) => {
                        const row = document.createElement('div');
                        row.className = 'tip-row';
                        const key = document.createElement('span');
                        key.className = 'tip-key';
                        if (colour) key.style.setProperty('--c', colour);
                        key.textContent = label;
                        const value = document.createElement('span');
                        value.className = 'tip-value';
                        value.textContent = text;
                        row.append(key, value);
                        return row;
                    });
                    box.replaceChildren(head, ...rows);
                    box.dataset.x = String(u.data[0][idx]);
                    box.hidden = false;
                    const left = u.cursor.left;
                    const width = box.offsetWidth;
                    box.style.left = (left + 12 + width > u.over.clientWidth ? Math.max(0, left - 12 - width) : left + 12) + 'px';
                    box.style.top = Math.max(0, Math.min(u.cursor.top - 10, u.over.clientHeight - box.offsetHeight)) + 'px';
                },
            },
        };
    }

    // A plot's series: per item its value (or the mean), then per item the minimum and the
    // maximum that bound its band (empty for the history in memory).
    function trendTooltip(plot) {
        return (u, idx) => {
            const items = plot.layout.items;
            const n = items.length;
            const banded = plot.view.mode === 'statistics';
            const rows = items.map((item, i) => {
                const value = u.data[1 + i][idx];
                let text = formatValue(value);
                if (banded && isNumber(value)) {
                    text += ' (' + formatValue(u.data[1 + n + i][idx]) + ' … ' + formatValue(u.data[1 + 2 * n + i][idx]) + ')';
                }
                const style = SERIES_STYLE[item.phase] || OTHER_STYLE;
                return [style.label || item.phase, text + ' ' + item.unit, style.stroke];
            });
            if (rows.every((row) => row[1].startsWith('–'))) return null;
            const x = u.data[0][idx] * 1000;
            return { head: browserDateTime(x) + (banded ? ' · ' + t('stat.mean') + ' (' + t('stat.min') + ' … ' + t('stat.max') + ')' : ''), rows };
        };
    }

    function setZoom(min, max) {
        zoom = { min, max };
        zoomReset.hidden = false;
        showAll();
    }

    function clearZoom() {
        if (!zoom) return;
        zoom = null;
        zoomReset.hidden = true;
        showAll();
    }

    function createChart(plot) {
        const area = plot.figure.querySelector('.plot-area');
        const items = plot.layout.items;
        const n = items.length;
        const style = (item) => SERIES_STYLE[item.phase] || OTHER_STYLE;
        // Points drawn where they lie far apart (uPlot's own rule), so a lone step shows.
        const line = (item) => ({ label: item.phase, stroke: style(item).stroke, width: item.phase === 'sum' ? 2 : 1.5,
            spanGaps: false, points: { size: 4 } });
        const edge = (item) => ({ label: item.phase, stroke: style(item).band, width: 0.5, spanGaps: false,
            points: { show: false } });
        const options = {
            width: Math.max(area.clientWidth, 200),
            height: PLOT_HEIGHT,
            // One time axis: the cursor stands at the same time in every plot. Dragging zooms
            // every plot into the same span; a double click goes back.
            cursor: {
                drag: { x: true, y: false, setScale: false },
                sync: { key: 'trend' },
                bind: { dblclick: () => () => { clearZoom(); return null; } },
            },
            select: { show: true },
            legend: { show: false },
            scales: { x: { time: true, auto: false } },
            axes: [{ ...AXIS, values: timeTicks, space: (u, axis, min, max) => (max - min >= DAY_S ? 90 : 64) }, { ...AXIS, size: 56, values: valueTicks }],
            series: [{}, ...items.map(line), ...items.map(edge), ...items.map(edge)],
            bands: items.map((item, i) => ({ series: [1 + 2 * n + i, 1 + n + i], fill: style(item).band })),
            hooks: {
                setSelect: [(u) => {
                    if (u.select.width > 4) {
                        const min = u.posToVal(u.select.left, 'x');
                        const max = u.posToVal(u.select.left + u.select.width, 'x');
                        u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
                        setZoom(min, max);
                    }
                }],
            },
            plugins: [tooltipPlugin(trendTooltip(plot))],
        };
        plot.chart = new uPlot(options, [[], ...Array(3 * n).fill([])], area);
        plot.figure.classList.add('empty');
        showWindow(plot.chart, plot.figure);
        followWidth(area, plot.chart, PLOT_HEIGHT);
    }

    function createKeys(plot) {
        const keys = plot.figure.querySelector('.keys');
        keys.replaceChildren(...plot.layout.items.map((item) => {
            const key = document.createElement('span');
            const style = SERIES_STYLE[item.phase] || OTHER_STYLE;
            key.className = 'key';
            key.style.setProperty('--c', style.stroke);
            key.textContent = style.label || item.phase;
            return key;
        }));
    }

    function createView(name) {
        const root = template.content.firstElementChild.cloneNode(true);
        root.dataset.name = name;
        root.id = 'card-' + name;
        const view = {
            root,
            name: root.querySelector('.analyzer-name'),
            port: root.querySelector('.analyzer-port'),
            state: root.querySelector('.state'),
            readout: root.querySelector('.fact-readout'),
            duration: root.querySelector('.fact-duration'),
            counts: root.querySelector('.fact-counts'),
            ageBox: root.querySelector('.fact-age-box'),
            age: root.querySelector('.fact-age'),
            problem: root.querySelector('.problem'),
            powerTile: root.querySelector('.tile-power .tile-value'),
            energyTile: root.querySelector('.tile-energy'),
            table: root.querySelector('table.values'),
            tbody: root.querySelector('table.values tbody'),
            noValues: root.querySelector('.no-values'),
            downloads: root.querySelector('.downloads'),
            csvLink: root.querySelector('.csv-link'),
            energyBox: root.querySelector('.energy'),
            energyChart: null,
            energyDays: null, // Map of the agent's dates to { import_wh, export_wh }
            energyBars: [],   // the periods shown
            energyFetchedAt: 0,
            energyFetching: false,
            energyDate: null,
            csvOffered: null, // whether the agent offers history.csv, once asked
            plots: [],
            mode: 'history',
            times: [],   // seconds, oldest first
            columns: [], // one per item of trendNames
            statistics: null, // { key, fetchedAt, times, mean, min, max } of the window shown
            statisticsFetching: false,
            lastReadout: null,
            readoutsOk: null,
            synced: false,
            syncing: false,
            lastAnswer: null, // the analyzer as last answered
            glanceRow: createGlanceRow(name),
            visible: false, // on the screen or near it: its statistics are fetched
        };
        cardsSeen.observe(root);
        setText(view.name, name);
        const plotsBox = root.querySelector('.plots');
        for (const layout of plotLayout) {
            const figure = plotTemplate.content.firstElementChild.cloneNode(true);
            figure.dataset.plot = layout.key;
            plotsBox.append(figure);
            const plot = { layout, figure, chart: null, view };
            createKeys(plot);
            createChart(plot);
            view.plots.push(plot);
        }
        for (const button of root.querySelectorAll('.periods button')) {
            button.addEventListener('click', () => {
                period = button.dataset.period;
                store(PERIOD_KEY, period);
                for (const other of views.values()) showEnergy(other);
            });
        }
        view.csvLink.addEventListener('click', () => setCsvLink(view));
        applyViewTexts(view);
        return view;
    }

    function applyViewTexts(view) {
        applyTexts(view.root);
        for (const plot of view.plots) {
            setText(plot.figure.querySelector('figcaption .caption'), plotCaption(plot.layout));
        }
    }

    // The window as shown, also on the figure (whole seconds) for a reader of the page.
    function showWindow(chart, figure) {
        const [min, max] = timeWindow();
        chart.setScale('x', { min, max });
        if (figure) {
            figure.dataset.from = String(Math.round(min));
            figure.dataset.to = String(Math.round(max));
        }
    }

    // Where a step is missing, a gap: an empty point after the last one before it.
    function withGaps(times, columns, stepS) {
        const outTimes = [];
        const outColumns = columns.map(() => []);
        times.forEach((time, i) => {
            if (i > 0 && time - times[i - 1] > stepS * 1.5) {
                outTimes.push(times[i - 1] + stepS);
                outColumns.forEach((column) => column.push(null));
            }
            outTimes.push(time);
            outColumns.forEach((column, c) => column.push(columns[c][i]));
        });
        return [outTimes, outColumns];
    }

    function showPoints(view) {
        const statistics = fromStatistics();
        view.mode = statistics ? 'statistics' : 'history';
        const shown = statistics ? view.statistics : null;
        for (const plot of view.plots) {
            const items = plot.layout.items;
            let data;
            let count;
            if (statistics) {
                const times = shown ? shown.times : [];
                const pick = (kind) => items.map((item) => (shown ? shown[kind][item.column] : []));
                data = [times, ...pick('mean'), ...pick('min'), ...pick('max')];
                count = shown ? shown.count : 0;
            } else {
                const none = view.times.map(() => null);
                data = [view.times, ...items.map((item) => view.columns[item.column]),
                    ...items.map(() => none), ...items.map(() => none)];
                count = view.times.length;
            }
            plot.chart.setData(data, false);
            showWindow(plot.chart, plot.figure);
            plot.figure.dataset.points = String(count);
            plot.figure.dataset.mode = view.mode;
            // A zoom without data keeps its plot, to be double-clicked back.
            plot.figure.classList.toggle('empty', count === 0 && !zoom);
            plot.figure.classList.toggle('banded', statistics);
            setText(plot.figure.querySelector('.plot-empty'), t(statistics ? 'plot.emptyStatistics' : 'plot.empty'));
        }
        showCsvLink(view);
    }

    // Moves every plot's window on to now (or the zoom) without new data.
    function advanceWindow() {
        for (const view of views.values()) {
            for (const plot of view.plots) showWindow(plot.chart, plot.figure);
        }
    }

    // The window or the range changed: each card shows what it holds for it and fetches what
    // it lacks.
    function showAll() {
        for (const view of views.values()) {
            showPoints(view);
            if (view.lastAnswer) updatePlots(view, view.lastAnswer);
        }
        showRange();
    }

    // The answer's columns, in the agent's order of items, joined onto what the view holds:
    // what the agent no longer holds goes, what is newer is appended.
    function mergeTrend(view, answer, whole) {
        if (!answer || !Array.isArray(answer.times) || !Array.isArray(answer.values)) {
            throw new Error('the agent sent no trend table');
        }
        const order = Array.isArray(answer.items) ? answer.items.map(String) : trendNames;
        const columnOf = trendNames.map((name) => order.indexOf(name));
        const times = answer.times.map((ms) => ms / 1000);
        const incoming = columnOf.map((c) => (c >= 0 && Array.isArray(answer.values[c])
            ? answer.values[c] : times.map(() => null)));
        if (whole) {
            view.times = times;
            view.columns = incoming.map((column) => column.slice());
            return;
        }
        const oldest = typeof answer.oldest === 'number' ? answer.oldest / 1000 : null;
        let drop = 0;
        while (oldest !== null && drop < view.times.length && view.times[drop] < oldest) drop += 1;
        const last = view.times.length ? view.times[view.times.length - 1] : -Infinity;
        let from = 0;
        while (from < times.length && times[from] <= last) from += 1;
        view.times = view.times.slice(drop).concat(times.slice(from));
        view.columns = view.columns.map((column, i) => column.slice(drop).concat(incoming[i].slice(from)));
    }

    async function syncTrend(view, analyzerName, whole) {
        view.syncing = true;
        try {
            const after = !whole && view.times.length
                ? '?after=' + Math.round(view.times[view.times.length - 1] * 1000) : '';
            const answer = await fetchJson(apiPath(analyzerName, '/trend' + after));
            mergeTrend(view, answer, whole || after === '');
            if (!fromStatistics()) showPoints(view);
            view.synced = true;
        } finally {
            view.syncing = false;
        }
    }

    function statisticsPath(name, fromMs, toMs, step, items) {
        return apiPath(name, '/statistics?from=' + Math.floor(fromMs) + '&to=' + Math.ceil(toMs) +
            '&step=' + step + (items ? '&items=' + items.join(',') : ''));
    }

    // One statistics answer as columns in the agent's order of items.
    function statisticsColumns(answer) {
        if (!answer || !Array.isArray(answer.times_ms)) throw new Error('the agent sent no statistics');
        const times = answer.times_ms.map((ms) => ms / 1000);
        const items = answer.items || {};
        const column = (name, kind) => (items[name] && Array.isArray(items[name][kind])
            ? items[name][kind] : times.map(() => null));
        return {
            times,
            mean: trendNames.map((name) => column(name, 'mean')),
            min: trendNames.map((name) => column(name, 'min')),
            max: trendNames.map((name) => column(name, 'max')),
        };
    }

    // The parts of the statistics (the steps asked for, then the finer tail) as one table for the
    // plots, a gap wherever a step is missing.
    function joinParts(parts) {
        const kinds = ['mean', 'min', 'max'];
        const joined = { times: [], count: 0 };
        for (const kind of kinds) joined[kind] = trendNames.map(() => []);
        for (const part of parts) {
            const [times, columns] = withGaps(part.times, kinds.flatMap((kind) => part[kind]), part.stepS);
            if (joined.times.length && times.length) {
                joined.times.push(joined.times[joined.times.length - 1] + part.stepS / 2);
                kinds.forEach((kind) => joined[kind].forEach((column) => column.push(null)));
            }
            joined.times.push(...times);
            kinds.forEach((kind, k) => joined[kind].forEach((column, c) => column.push(...columns[k * trendNames.length + c])));
            joined.count += part.times.length;
        }
        return joined;
    }

    // What a part held from `from` on, up to `since`, then the fresh steps.
    function mergePart(old, fresh, from, since) {
        const keep = old.times.map((time, i) => (time >= from && time < since ? i : -1)).filter((i) => i >= 0);
        const merged = { stepS: old.stepS, times: [...keep.map((i) => old.times[i]), ...fresh.times] };
        for (const kind of ['mean', 'min', 'max']) {
            merged[kind] = old[kind].map((column, c) => [...keep.map((i) => column[i]), ...fresh[kind][c]]);
        }
        return merged;
    }

    // The statistics of the window shown, for a card on the screen (or near it): at the step its
    // span asks for, and what those rows do not hold yet from the next finer step. Each minute
    // again from the last step held on, the step in progress included.
    async function syncStatistics(view) {
        if (!view.visible) return;
        const name = view.root.dataset.name;
        const [from, to] = timeWindow();
        const step = stepFor(to - from);
        const stepS = STEPS[step].s;
        const key = [rangeS, zoom ? Math.round(zoom.min) + '-' + Math.round(zoom.max) : 'now', step].join(':');
        const current = view.statistics;
        const same = current && current.key === key;
        if (view.statisticsFetching || (same && (zoom || Date.now() - current.fetchedAt < STATISTICS_REFRESH_MS))) {
            return;
        }
        view.statisticsFetching = true;
        const fetchPart = async (partStep, partFrom) => ({ stepS: STEPS[partStep].s,
            ...statisticsColumns(await fetchJson(statisticsPath(name, partFrom * 1000, to * 1000, partStep))) });
        try {
            const held = same && current.parts[0].times;
            const since = held && held.length ? held[held.length - 1] : null;
            const main = since === null ? await fetchPart(step, from)
                : mergePart(current.parts[0], await fetchPart(step, since), from, since);
            const parts = [main];
            const finer = STEPS[step].finer;
            const covered = main.times.length ? main.times[main.times.length - 1] + stepS : from;
            const tailFrom = Math.max(covered, to - STEPS[step].tailLimit, from);
            if (!zoom && finer && tailFrom < to) parts.push(await fetchPart(finer, tailFrom));
            view.statistics = { key, fetchedAt: Date.now(), parts, ...joinParts(parts) };
        } catch (error) {
            // An agent without statistics, or one not reachable now: the plots say there is none.
            view.statistics = { key, fetchedAt: Date.now(), parts: [], ...joinParts([]) };
        } finally {
            view.statisticsFetching = false;
        }
        if (fromStatistics()) showPoints(view);
    }

    // The first poll fetches the whole history, a new readout what is newer, an agent that
    // started anew (fewer readouts than before) the whole history again.
    // Beyond 24 h only the statistics are fetched; the history catches up when it is shown again.
    function updatePlots(view, analyzer) {
        if (fromStatistics()) {
            syncStatistics(view);
            return;
        }
        const readoutsOk = typeof analyzer.readouts_ok === 'number' ? analyzer.readouts_ok : null;
        const changed = Boolean(analyzer.last_readout) && analyzer.last_readout !== view.lastReadout;
        const restarted = readoutsOk !== null && view.readoutsOk !== null && readoutsOk < view.readoutsOk;
        if (!view.syncing && (!view.synced || changed || restarted)) {
            // A failed fetch is tried again with the next readout; whether the agent is reachable
            // is for the list of analyzers to tell.
            syncTrend(view, analyzer.name, !view.synced || restarted).catch(() => {
                view.lastReadout = null;
            });
            view.lastReadout = analyzer.last_readout || null;
            view.readoutsOk = readoutsOk;
        }
    }

    // The table as the program writes it; where a cell holds the three kinds of a value, the
    // row becomes a heading and a row per kind, each labelled.
    function tableShape(table) {
        return table.map((row) => {
            const cells = row.slice(1).map((cell) => (cell === null || cell === undefined ? '' : String(cell)));
            const parts = cells.map((cell) => cell.split(' / '));
            const split = parts.every((p) => p.length === TABLE_KINDS.length);
            return { label: String(row[0] ?? ''), cells, parts: split ? parts : null };
        });
    }

    function shapeKey(shape) {
        return shape.map((row) => (row.parts ? 'g' : 's')).join('');
    }

    const LONG_CELL = 12; // characters: longer than any number the table holds

    function setCell(td, text) {
        setText(td, text);
        td.classList.toggle('long', text.length > LONG_CELL);
    }

    function rowElement(className) {
        const tr = document.createElement('tr');
        if (className) tr.className = className;
        const th = document.createElement('th');
        th.scope = 'row';
        tr.append(th);
        for (let i = 0; i < 4; i += 1) tr.append(document.createElement('td'));
        return tr;
    }

    // The program's own label of a row, in English where the table of texts has it.
    function rowLabel(label) {
        const rows = t('table.rows');
        return rows && typeof rows === 'object' && rows[label] ? rows[label] : label;
    }

    function updateTable(view, table) {
        const hasTable = Array.isArray(table) && table.length > 0;
        view.table.hidden = !hasTable;
        view.noValues.hidden = hasTable;
        if (!hasTable) {
            view.tbody.replaceChildren();
            view.tbody.dataset.shape = '';
            return;
        }
        const shape = tableShape(table);
        const key = shapeKey(shape);
        if (view.tbody.dataset.shape !== key) {
            const rows = [];
            shape.forEach((row, r) => {
                if (!row.parts) {
                    const tr = rowElement('single');
                    tr.dataset.row = String(r);
                    rows.push(tr);
                    return;
                }
                const head = document.createElement('tr');
                head.className = 'group-head';
                head.dataset.row = String(r);
                const th = document.createElement('th');
                th.scope = 'rowgroup';
                th.colSpan = 5;
                head.append(th);
                rows.push(head);
                TABLE_KINDS.forEach((kind, k) => {
                    const tr = rowElement('group-row');
                    tr.dataset.row = String(r);
                    tr.dataset.kind = String(k);
                    rows.push(tr);
                });
            });
            view.tbody.replaceChildren(...rows);
            view.tbody.dataset.shape = key;
        }
        for (const tr of view.tbody.rows) {
            const row = shape[Number(tr.dataset.row)];
            if (tr.className === 'group-head') {
                setText(tr.cells[0], rowLabel(row.label));
            } else if (tr.className === 'single') {
                setText(tr.cells[0], rowLabel(row.label));
                row.cells.forEach((cell, c) => setCell(tr.cells[c + 1], cell));
            } else {
                const k = Number(tr.dataset.kind);
                setText(tr.cells[0], t('stat.' + TABLE_KINDS[k]));
                row.parts.forEach((parts, c) => setCell(tr.cells[c + 1], parts[k]));
            }
        }
    }

    // The value of a plotted item in the last whole readout, with its unit; "–" before the first.
    function itemText(analyzer, name, withUnit) {
        const item = analyzer.last_readout && analyzer.items && name ? analyzer.items[name] : null;
        if (!item || !isNumber(item.value)) return '–';
        return String(item.value) + (withUnit ? ' ' + (item.unit || '') : '');
    }

    // Whether today's figures say something: read since serve started, or counted today before.
    function countedToday(analyzer) {
        const today = analyzer.energy && analyzer.energy.today;
        return Boolean(today) && (Boolean(analyzer.last_readout) || today.import_wh > 0 || today.export_wh > 0);
    }

    // Today's energy as counted; "–" for an analyzer never read, whose 0 would say nothing.
    function todayText(analyzer) {
        return countedToday(analyzer) ? formatEnergy(analyzer.energy.today.import_wh) : '–';
    }

    function updateTiles(view, analyzer, fresh) {
        setText(view.powerTile, itemText(analyzer, totalPowerItem, true));
        const energy = analyzer.energy;
        const today = energy && energy.today;
        view.energyTile.hidden = !today;
        if (!today) return;
        setText(view.energyTile.querySelector('.tile-value'), todayText(analyzer));
        const read = countedToday(analyzer);
        const notes = read ? [t('energy.import')] : [];
        if (read && isNumber(today.export_wh) && today.export_wh > 0) {
            notes.push(t('energy.exportAmount', formatEnergy(today.export_wh)));
        }
        if (energy.restarted && energy.restarted.at) {
            notes.push(t('energy.restartedSince', wallClock(energy.restarted.at, analyzer.last_readout)));
        }
        if (energy.persistent === false) notes.push(t('energy.memoryOnly'));
        setText(view.energyTile.querySelector('.tile-note'), notes.join(' · '));
        const cost = view.energyTile.querySelector('.tile-cost');
        cost.hidden = !tariff || !read;
        if (tariff && read) {
            setText(cost, t('cost.estimate', formatCost(today.import_wh)));
            cost.title = t('cost.tariff', tariff.price + ' ' + tariff.currency);
        }
        view.energyTile.title = t('energy.integrated', energy.since ? wallClock(energy.since, '') : '');
        view.energyTile.classList.toggle('stale', !fresh);
    }

    // A date "2026-12-22" as the agent's local day of an epoch time, by the agent's offset.
    function agentDate(ms) {
        const shifted = new Date(ms + (agentOffsetMin ?? -new Date(ms).getTimezoneOffset()) * 60000);
        return shifted.toISOString().slice(0, 10);
    }

    // Calendar arithmetic on dates "YYYY-MM-DD", done in UTC so no zone shifts a day.
    const dateMs = (date) => Date.UTC(Number(date.slice(0, 4)), Number(date.slice(5, 7)) - 1, Number(date.slice(8, 10)));
    const dateOf = (ms) => new Date(ms).toISOString().slice(0, 10);
    const addDays = (date, n) => dateOf(dateMs(date) + n * DAY_S * 1000);

    function isoWeek(date) {
        const d = new Date(dateMs(date));
        const weekday = (d.getUTCDay() + 6) % 7; // Monday 0
        const thursday = new Date(d.getTime() + (3 - weekday) * DAY_S * 1000);
        const yearStart = Date.UTC(thursday.getUTCFullYear(), 0, 1);
        return { year: thursday.getUTCFullYear(), week: 1 + Math.floor((thursday - yearStart) / (7 * DAY_S * 1000)) };
    }

    // The periods the bars show, oldest first: each with its days and what was recorded of them.
    function energyPeriods(days, today) {
        const periods = [];
        const count = PERIODS[period];
        const sum = (label, first, length) => {
            let importWh = 0;
            let exportWh = 0;
            let recorded = 0;
            let elapsed = 0;
            for (let i = 0; i < length; i += 1) {
                const date = addDays(first, i);
                if (date > today) break;
                elapsed += 1;
                const day = days.get(date);
                if (!day) continue;
                recorded += 1;
                importWh += isNumber(day.import_wh) ? day.import_wh : 0;
                exportWh += isNumber(day.export_wh) ? day.export_wh : 0;
            }
            periods.push(recorded ? { label, importWh, exportWh, recorded, elapsed } : { label, importWh: null, exportWh: null, recorded, elapsed });
        };
        const year = Number(today.slice(0, 4));
        const month = Number(today.slice(5, 7));
        if (period === 'day') {
            for (let i = count - 1; i >= 0; i -= 1) {
                const date = addDays(today, -i);
                sum(date.slice(8, 10) + '.' + date.slice(5, 7) + '.', date, 1);
            }
        } else if (period === 'week') {
            const weekday = (new Date(dateMs(today)).getUTCDay() + 6) % 7;
            const monday = addDays(today, -weekday);
            for (let i = count - 1; i >= 0; i -= 1) {
                const first = addDays(monday, -7 * i);
                const week = isoWeek(first);
                sum(t('energy.week', week.week, week.year), first, 7);
            }
        } else if (period === 'month') {
            for (let i = count - 1; i >= 0; i -= 1) {
                const m = (month - 1 - i + 120) % 12;
                const y = year + Math.floor((month - 1 - i) / 12);
                const first = y + '-' + pad2(m + 1) + '-01';
                const length = new Date(Date.UTC(y, m + 1, 0)).getUTCDate();
                sum(t('months')[m] + ' ' + y, first, length);
            }
        } else {
            for (let i = count - 1; i >= 0; i -= 1) {
                const y = year - i;
                sum(String(y), y + '-01-01', (dateMs((y + 1) + '-01-01') - dateMs(y + '-01-01')) / (DAY_S * 1000));
            }
        }
        return periods;
    }

    function energyTooltip(view) {
        return (u, idx) => {
            const bar = view.energyBars[idx];
            if (!bar) return null;
            if (bar.importWh === null) return { head: bar.label, rows: [['', t('energy.notRecorded'), null]] };
            const rows = [[t('energy.import'), formatEnergy(bar.importWh), '#2673c9'],
                [t('energy.export'), formatEnergy(bar.exportWh), '#1e7d4f']];
            if (tariff) rows.push([t('cost.label'), '≈ ' + formatCost(bar.importWh), null]);
            if (bar.recorded < bar.elapsed) rows.push(['', t('energy.partly', bar.recorded, bar.elapsed), null]);
            return { head: bar.label, rows };
        };
    }

    // Periods without a recorded day are greyed across the plot: not recorded, never 0.
    function drawUnrecorded(view) {
        return (u) => {
            const ctx = u.ctx;
            ctx.save();
            ctx.fillStyle = 'rgba(120,130,145,0.13)';
            const half = (u.valToPos(1, 'x', true) - u.valToPos(0, 'x', true)) * 0.45;
            view.energyBars.forEach((bar, i) => {
                if (bar.importWh !== null) return;
                const x = u.valToPos(i, 'x', true);
                ctx.fillRect(x - half, u.bbox.top, 2 * half, u.bbox.height);
            });
            ctx.restore();
        };
    }

    // The bars of the chosen period from the agent's days, today's from the running total, and
    // the total of what is shown.
    function showEnergy(view) {
        const analyzer = view.lastAnswer;
        const today = analyzer && analyzer.energy && analyzer.energy.today;
        for (const button of view.root.querySelectorAll('.periods button')) {
            button.setAttribute('aria-pressed', String(button.dataset.period === period));
        }
        if (!view.energyDays || !today || !/^\d{4}-\d\d-\d\d$/.test(today.date || '')) {
            view.energyBox.hidden = true;
            return;
        }
        const days = new Map(view.energyDays);
        if (countedToday(analyzer)) days.set(today.date, { import_wh: today.import_wh, export_wh: today.export_wh });
        const bars = energyPeriods(days, today.date);
        view.energyBars = bars;
        view.energyBox.hidden = false;
        view.energyBox.dataset.period = period;
        view.energyBox.dataset.from = '-0.5';
        view.energyBox.dataset.to = String(bars.length - 0.5);
        view.energyBox.dataset.bars = JSON.stringify(bars.map((bar) => (bar.importWh === null ? null : bar.importWh)));
        const kwh = (wh) => (wh === null ? null : wh / 1000);
        const x = bars.map((bar, i) => i);
        const data = [x, bars.map((bar) => kwh(bar.importWh)), bars.map((bar) => kwh(bar.exportWh))];
        if (!view.energyChart) {
            const area = view.energyBox.querySelector('.plot-area');
            const barPaths = uPlot.paths.bars({ size: [0.8, 40], gap: 1 });
            view.energyChart = new uPlot({
                width: Math.max(area.clientWidth, 200),
                height: ENERGY_HEIGHT,
                cursor: { drag: { x: false, y: false }, points: { show: false } },
                legend: { show: false },
                scales: { x: { time: false, range: (u, min, max) => [min - 0.5, max + 0.5] },
                    y: { range: (u, min, max) => [Math.min(0, min ?? 0), Math.max(max ?? 0, 0.001)] } },
                axes: [{ ...AXIS, space: 44, values: (u, splits) => splits.map((s) => (Number.isInteger(s) && view.energyBars[s] ? view.energyBars[s].label : '')) },
                    { ...AXIS, size: 56, values: valueTicks }],
                series: [{},
                    { stroke: '#2673c9', fill: 'rgba(38,115,201,0.55)', paths: barPaths, points: { show: false } },
                    { stroke: '#1e7d4f', fill: 'rgba(30,125,79,0.45)', paths: barPaths, points: { show: false } }],
                hooks: { drawClear: [drawUnrecorded(view)] },
                plugins: [tooltipPlugin(energyTooltip(view))],
            }, data, area);
            followWidth(area, view.energyChart, ENERGY_HEIGHT);
        } else {
            view.energyChart.setData(data);
        }
        const recorded = bars.filter((bar) => bar.importWh !== null);
        const total = (key) => recorded.reduce((s, bar) => s + bar[key], 0);
        const span = t('energy.span.' + period, bars.length);
        const parts = recorded.length
            ? [t('energy.import') + ' ' + formatEnergy(total('importWh')), t('energy.export') + ' ' + formatEnergy(total('exportWh'))]
            : [t('energy.notRecorded')];
        if (tariff && recorded.length) parts.push(t('cost.label') + ' ' + '≈ ' + formatCost(total('importWh')));
        setText(view.energyBox.querySelector('.energy-total'), t('energy.total', span) + ': ' + parts.join(' · '));
        setText(view.energyBox.querySelector('.energy-span'), span);
    }

    // The days from the statistics (a row per recorded day); from the agent's own list of days
    // where it keeps no statistics.
    async function fetchEnergyDays(name) {
        const now = Date.now() + clockOffsetMs;
        const from = Date.UTC(new Date(now).getUTCFullYear() - ENERGY_YEARS + 1, 0, 1) - DAY_S * 1000;
        try {
            const answer = await fetchJson(statisticsPath(name, from, now, '1d', [totalPowerItem || trendNames[0]]));
            const energy = answer && answer.energy;
            if (!Array.isArray(answer.times_ms) || !energy || !Array.isArray(energy.import_wh)) {
                throw new Error('no energy in the statistics');
            }
            // A day is named by its local midnight; its noon is of that date whatever the
            // summer time of that day and of now.
            return answer.times_ms.map((ms, i) => [agentDate(ms + DAY_S * 500),
                { import_wh: energy.import_wh[i], export_wh: (energy.export_wh || [])[i] }]);
        } catch (error) {
            if (error.status !== 404 && error.status !== 400) throw error;
            const body = await fetchJson(apiPath(name, '/energy?days=' + ENERGY_FALLBACK_DAYS));
            // The list holds days from before counting began as 0: those were not recorded.
            const since = /^\d{4}-\d\d-\d\d/.exec((body && body.since) || '');
            return (Array.isArray(body && body.days) ? body.days : [])
                .filter((day) => /^\d{4}-\d\d-\d\d$/.test(day.date || '') && (!since || day.date >= since[0]))
                .map((day) => [day.date, { import_wh: day.import_wh, export_wh: day.export_wh }]);
        }
    }

    function updateEnergy(view, analyzer) {
        const energy = analyzer.energy;
        if (!energy || !energy.today) {
            view.energyBox.hidden = true;
            return;
        }
        const due = Date.now() - view.energyFetchedAt > ENERGY_REFRESH_MS ||
            view.energyDate !== energy.today.date;
        if (due && !view.energyFetching) {
            view.energyFetching = true;
            view.energyFetchedAt = Date.now();
            view.energyDate = energy.today.date;
            fetchEnergyDays(analyzer.name)
                .then((days) => { view.energyDays = days; })
                // An agent without days shows today's running total alone.
                .catch(() => { view.energyDays = []; })
                .finally(() => { view.energyFetching = false; showEnergy(view); });
        }
        if (view.energyDays) showEnergy(view);
    }

    // The CSV of the window shown: the history's readouts, or the statistics' steps; offered
    // only where the agent has it and the window holds data.
    function csvPath(name) {
        const [from, to] = timeWindow();
        if (fromStatistics()) {
            return apiPath(name, '/statistics.csv?from=' + Math.floor(from * 1000) + '&to=' + Math.ceil(to * 1000) +
                '&step=' + stepFor(to - from));
        }
        const iso = (s) => encodeURIComponent(new Date(s * 1000).toISOString());
        return apiPath(name, '/history.csv?from=' + iso(from) + '&to=' + iso(to));
    }

    function setCsvLink(view) {
        view.csvLink.href = csvPath(view.root.dataset.name);
        view.csvLink.download = view.root.dataset.name + '.csv';
    }

    function windowHasData(view) {
        const [from, to] = timeWindow();
        if (fromStatistics()) return Boolean(view.statistics && view.statistics.count);
        return view.times.some((time) => time >= from && time <= to);
    }

    function showCsvLink(view) {
        const offered = view.csvOffered === true && windowHasData(view);
        view.downloads.hidden = !offered;
        if (offered) {
            setText(view.csvLink, t(fromStatistics() ? 'csv.statistics' : 'csv.history'));
            setCsvLink(view);
        }
    }

    // Asked once per card, for the last second only: the answer says whether the agent has it.
    function checkCsv(view, name) {
        if (view.csvOffered !== null) return;
        view.csvOffered = false;
        const to = (Date.now() + clockOffsetMs) / 1000;
        const iso = (s) => encodeURIComponent(new Date(s * 1000).toISOString());
        fetch(apiPath(name, '/history.csv?from=' + iso(to - 1) + '&to=' + iso(to)), { method: 'HEAD', cache: 'no-store' })
            .then((response) => {
                view.csvOffered = response.ok;
                showCsvLink(view);
            })
            .catch(() => { view.csvOffered = null; });
    }

    function problemText(analyzer, state, fresh, generated) {
        if (state === 'failing') {
            return t('problem.failing', analyzer.failing_since ? wallClock(analyzer.failing_since, generated) : '',
                reasonText(analyzer));
        }
        if (state === 'no port') {
            return t('problem.noPort', reasonText(analyzer));
        }
        if (!fresh && analyzer.last_readout) {
            return t('problem.stale', formatAge(analyzer.age_s), wallClock(analyzer.last_readout, generated));
        }
        return '';
    }

    function stateOf(analyzer) {
        return ['ok', 'failing', 'no port'].includes(analyzer.state) ? analyzer.state : 'unknown';
    }

    function stateText(analyzer) {
        const state = stateOf(analyzer);
        if (state === 'ok' && analyzer.fresh !== true && analyzer.last_readout) return t('state.stale');
        return state === 'unknown' ? String(analyzer.state) : t('state.' + state);
    }

    // The compact row of an analyzer above the cards; it leads to the card.
    function createGlanceRow(name) {
        const tr = document.createElement('tr');
        tr.dataset.name = name;
        const cells = ['name', 'state', 'power', 'voltages', 'today', 'age'].map((kind) => {
            const cell = document.createElement(kind === 'name' ? 'th' : 'td');
            cell.className = 'glance-' + kind;
            tr.append(cell);
            return cell;
        });
        cells[0].scope = 'row';
        const link = document.createElement('a');
        link.href = '#card-' + name;
        link.textContent = name;
        cells[0].append(link);
        const badge = document.createElement('span');
        badge.className = 'badge';
        cells[1].append(badge);
        tr.addEventListener('click', (event) => {
            event.preventDefault();
            const card = document.getElementById('card-' + name);
            if (card) {
                card.scrollIntoView({ block: 'start' });
                history.replaceState(null, '', '#card-' + name);
            }
        });
        return tr;
    }

    function updateGlance(view, analyzer, fresh) {
        const tr = view.glanceRow;
        tr.dataset.state = stateOf(analyzer);
        tr.classList.toggle('stale', !fresh);
        tr.classList.remove('unreachable');
        setText(tr.querySelector('.badge'), stateText(analyzer));
        setText(tr.cells[2], itemText(analyzer, totalPowerItem, true));
        setText(tr.cells[3], voltageItems.length ? voltageItems.map((name) => itemText(analyzer, name, false)).join(' · ') : '–');
        setText(tr.cells[4], analyzer.energy && analyzer.energy.today ? todayText(analyzer) : '–');
        setText(tr.cells[5], analyzer.last_readout ? formatAge(analyzer.age_s) : '–');
    }

    function updateView(view, analyzer, generated) {
        view.lastAnswer = analyzer;
        const state = stateOf(analyzer);
        // Whether values are fresh is the agent's own rule, as it answers it.
        const fresh = analyzer.fresh === true;
        view.root.dataset.state = state;
        view.root.classList.toggle('stale', !fresh);
        view.root.classList.remove('unreachable');
        setText(view.port, analyzer.port || '');
        setText(view.state, stateText(analyzer));

        if (analyzer.last_readout) {
            setText(view.readout, wallClock(analyzer.last_readout, generated));
            view.readout.title = analyzer.last_readout;
            setText(view.duration, isNumber(analyzer.readout_ms) ? analyzer.readout_ms + ' ms' : '–');
        } else {
            setText(view.readout, t('readout.none'));
            view.readout.removeAttribute('title');
            setText(view.duration, '–');
        }
        const failed = analyzer.readouts_failed || 0;
        setText(view.counts, t('counts', analyzer.readouts_ok || 0, failed));
        view.counts.classList.toggle('has-failed', failed > 0);

        view.ageBox.hidden = fresh || !analyzer.last_readout;
        setText(view.age, formatAge(analyzer.age_s));

        const problem = problemText(analyzer, state, fresh, generated);
        view.problem.hidden = problem === '';
        setText(view.problem, problem);
        // The agent's own words beside the page's, for a report.
        if (analyzer.last_error && problem) view.problem.title = analyzer.last_error;
        else view.problem.removeAttribute('title');

        updateGlance(view, analyzer, fresh);
        updateTiles(view, analyzer, fresh);
        updateTable(view, analyzer.table);
        updatePlots(view, analyzer);
        updateEnergy(view, analyzer);
        checkCsv(view, analyzer.name);
        // The link follows the window, also for a copy of it.
        showCsvLink(view);
    }

    // The agent is gone: the banner and every card say since when; the values stay, greyed.
    function lostAgent(error) {
        if (unreachableSince === null) unreachableSince = Date.now();
        lastError = error;
        const since = browserClock(unreachableSince);
        connection.hidden = false;
        setText(connection, t('agent.unreachable', since, (error && error.message) || String(error)));
        document.body.classList.add('agent-unreachable');
        for (const view of views.values()) {
            view.root.classList.add('unreachable');
            view.glanceRow.classList.add('unreachable');
            setText(view.state, t('state.unreachable'));
            setText(view.glanceRow.querySelector('.badge'), t('state.unreachable'));
            const last = view.lastAnswer && view.lastAnswer.last_readout;
            setText(view.problem, t('agent.unreachableCard', since, last ? wallClock(last, lastBody && lastBody.generated) : ''));
            view.problem.hidden = false;
            view.ageBox.hidden = true;
        }
        advanceWindow();
    }

    function updateSummary(body) {
        const analyzers = body.analyzers;
        const parts = [t('summary.analyzers', analyzers.length)];
        for (const state of ['ok', 'failing', 'no port']) {
            const n = analyzers.filter((a) => a.state === state).length;
            if (n) parts.push(n + ' ' + t('state.' + state));
        }
        setText(document.getElementById('summary-counts'), parts.join(' · '));
        setText(document.getElementById('summary-interval'), t('summary.interval', body.interval_s));
        setText(document.getElementById('summary-updated'), t('summary.updated', wallClock(body.generated, body.generated)));
    }

    function render(body) {
        if (!body || !Array.isArray(body.analyzers)) {
            throw new Error(t('agent.noList'));
        }
        const generatedMs = Date.parse(body.generated);
        if (Number.isFinite(generatedMs)) clockOffsetMs = generatedMs - Date.now();
        const offset = /([+-])(\d\d):(\d\d)$/.exec(body.generated || '');
        agentOffsetMin = offset ? (offset[1] === '-' ? -1 : 1) * (Number(offset[2]) * 60 + Number(offset[3]))
            : /Z$/.test(body.generated || '') ? 0 : null;
        lastBody = body;
        const seen = new Set();
        body.analyzers.forEach((analyzer, index) => {
            const name = String(analyzer.name);
            seen.add(name);
            let view = views.get(name);
            if (!view) {
                view = createView(name);
                views.set(name, view);
            }
            if (container.children[index] !== view.root) {
                container.insertBefore(view.root, container.children[index] || null);
            }
            if (glanceBody.children[index] !== view.glanceRow) {
                glanceBody.insertBefore(view.glanceRow, glanceBody.children[index] || null);
            }
            updateView(view, analyzer, body.generated);
        });
        for (const [name, view] of views) {
            if (!seen.has(name)) {
                view.root.remove();
                view.glanceRow.remove();
                cardsSeen.unobserve(view.root);
                views.delete(name);
            }
        }
        document.getElementById('glance').hidden = views.size === 0;
        updateSummary(body);
        advanceWindow();
        container.dataset.generated = body.generated || '';
    }

    function showRange() {
        for (const button of document.querySelectorAll('.range button')) {
            button.setAttribute('aria-pressed', String(Number(button.dataset.range) === rangeS));
        }
        document.body.dataset.range = String(rangeS);
        document.body.dataset.zoomed = String(Boolean(zoom));
        advanceWindow();
    }

    // The range buttons from RANGES, worded in the language.
    function showRangeButtons() {
        for (const button of document.querySelectorAll('.range button')) {
            const range = RANGES.find((r) => String(r.s) === button.dataset.range);
            if (range) setText(button, range.key ? t(range.key) : range.label);
        }
    }

    // Every text anew in the language chosen; the data stay as they are.
    function showLanguage() {
        document.documentElement.lang = lang;
        applyTexts(document.body.querySelector('.top'));
        applyTexts(document.getElementById('glance'));
        showRangeButtons();
        for (const button of document.querySelectorAll('.lang button')) {
            button.setAttribute('aria-pressed', String(button.dataset.lang === lang));
        }
        for (const view of views.values()) {
            applyViewTexts(view);
            view.tbody.dataset.shape = '';
            if (view.lastAnswer) updateView(view, view.lastAnswer, lastBody ? lastBody.generated : '');
            showPoints(view);
        }
        if (lastBody) updateSummary(lastBody);
        if (unreachableSince !== null) lostAgent(lastError);
    }

    for (const button of document.querySelectorAll('.range button')) {
        button.addEventListener('click', () => {
            rangeS = Number(button.dataset.range);
            store(RANGE_KEY, rangeS);
            zoom = null;
            zoomReset.hidden = true;
            showAll();
        });
    }
    for (const button of document.querySelectorAll('.lang button')) {
        button.addEventListener('click', () => {
            lang = button.dataset.lang;
            store(LANG_KEY, lang);
            showLanguage();
        });
    }
    zoomReset.addEventListener('click', clearZoom);

    // The agent's tariff, when it has one: cost is shown beside energy, as an estimate.
    async function fetchTariff() {
        try {
            const body = await fetchJson('/api/v1/tariff');
            tariff = body && isNumber(body.price_per_kwh) && typeof body.currency === 'string' && body.currency
                ? { price: body.price_per_kwh, currency: body.currency } : null;
        } catch (error) {
            tariff = null; // an agent without a tariff
        }
    }

    async function poll() {
        try {
            if (!plotLayout) {
                const body = await fetchJson('/api/v1/trend-items');
                if (!body || !Array.isArray(body.items)) throw new Error(t('agent.noTrendItems'));
                trendNames = body.items.map((item) => String(item.name));
                const total = body.items.find((item) => item.quantity === 'active_power' &&
                    item.phase === 'sum' && item.stat === 'inst');
                totalPowerItem = total ? String(total.name) : null;
                voltageItems = ['l1', 'l2', 'l3'].map((phase) => body.items.find((item) =>
                    item.quantity === 'voltage' && item.phase === phase)).filter(Boolean).map((item) => String(item.name));
                plotLayout = layoutFromItems(body.items);
                await fetchTariff();
            }
            const body = await fetchJson('/api/v1/analyzers');
            if (isNumber(body.interval_s) && body.interval_s > 0) {
                intervalS = Math.max(body.interval_s, MIN_INTERVAL_S);
            }
            unreachableSince = null;
            connection.hidden = true;
            document.body.classList.remove('agent-unreachable');
            render(body);
        } catch (error) {
            lostAgent(error);
        }
        setTimeout(poll, intervalS * 1000);
    }

    showLanguage();
    showRange();
    poll();
})();
