// The dashboard of kelvane-cli serve: polls the agent's API at its interval and keeps one card per
// analyzer up to date (state, last readout, the table as the Windows program shows it, and trend
// plots over the stored history). Everything that comes from the agent is put in as text.
'use strict';

(() => {
    const PLOTS = [
        { key: 'voltage', items: ['voltage_l1', 'voltage_l2', 'voltage_l3'] },
        { key: 'current', items: ['current_l1', 'current_l2', 'current_l3'] },
        {
            key: 'power',
            items: ['active_power_inst_l1', 'active_power_inst_l2', 'active_power_inst_l3',
                'active_power_inst_sum'],
        },
    ];
    const SERIES = [
        { label: 'L1', stroke: '#a0522d', width: 1.5 },
        { label: 'L2', stroke: '#2f3a48', width: 1.5 },
        { label: 'L3', stroke: '#7f93ad', width: 1.5 },
        { label: 'Σ', stroke: '#2673c9', width: 2 },
    ];
    const PLOT_HEIGHT = 170;
    const DEFAULT_INTERVAL_S = 10;
    const MIN_INTERVAL_S = 0.5;
    // The history is fetched whole at the start and then now and then again, so the plots follow
    // the agent's own window; in between each new readout adds its point from the items.
    const POLLS_PER_HISTORY_SYNC = 60;

    const container = document.getElementById('analyzers');
    const template = document.getElementById('analyzer-template');
    const connection = document.getElementById('connection');
    const views = new Map(); // name -> view

    function apiPath(name, rest) {
        return '/api/v1/analyzers/' + encodeURIComponent(name) + (rest || '');
    }

    async function fetchJson(url) {
        const response = await fetch(url, { cache: 'no-store' });
        if (!response.ok) {
            throw new Error(url + ': HTTP ' + response.status);
        }
        return response.json();
    }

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

    function setText(element, text) {
        if (element.textContent !== text) {
            element.textContent = text;
        }
    }

    function createView(name) {
        const root = template.content.firstElementChild.cloneNode(true);
        root.dataset.name = name;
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
            table: root.querySelector('table.values'),
            tbody: root.querySelector('table.values tbody'),
            noValues: root.querySelector('.no-values'),
            plots: PLOTS.map((layout) => ({
                layout,
                figure: root.querySelector('.plot[data-plot="' + layout.key + '"]'),
                chart: null,
                data: [[], ...layout.items.map(() => [])],
            })),
            lastReadout: null,
            readoutsOk: null,
            pollsSinceSync: 0,
            synced: false,
            syncing: false,
        };
        setText(view.name, name);
        for (const plot of view.plots) {
            createChart(plot);
        }
        return view;
    }

    const pad2 = (n) => String(n).padStart(2, '0');

    // Times on the axis in the browser's local time, 24-hour, as precise as the span needs.
    function timeTicks(u, splits) {
        const span = splits.length > 1 ? splits[splits.length - 1] - splits[0] : 0;
        return splits.map((s) => {
            const d = new Date(s * 1000);
            const hm = pad2(d.getHours()) + ':' + pad2(d.getMinutes());
            if (span < 300) return hm + ':' + pad2(d.getSeconds());
            if (span < 2 * 86400) return hm;
            return pad2(d.getDate()) + '.' + pad2(d.getMonth() + 1) + '. ' + hm;
        });
    }

    // Plain numbers with "." whatever the browser's language, as the table writes them.
    function valueTicks(u, splits) {
        return splits.map((v) => (v === null ? '' : String(Number(v.toPrecision(6)))));
    }

    function createChart(plot) {
        const area = plot.figure.querySelector('.plot-area');
        const options = {
            width: Math.max(area.clientWidth, 200),
            height: PLOT_HEIGHT,
            cursor: { drag: { x: false, y: false } },
            legend: { show: true, live: false },
            scales: { x: { time: true } },
            axes: [
                { stroke: '#5b6675', grid: { stroke: '#e8ecf1' }, ticks: { stroke: '#d5dbe3' },
                    values: timeTicks, space: 90 },
                { stroke: '#5b6675', grid: { stroke: '#e8ecf1' }, ticks: { stroke: '#d5dbe3' },
                    size: 64, values: valueTicks },
            ],
            series: [{}, ...plot.layout.items.map((_, i) => ({
                label: SERIES[i].label,
                stroke: SERIES[i].stroke,
                width: SERIES[i].width,
                spanGaps: false,
                points: { show: false },
            }))],
        };
        plot.chart = new uPlot(options, plot.data, area);
        plot.figure.classList.add('empty');
        new ResizeObserver(() => {
            const width = area.clientWidth;
            if (width > 0 && width !== plot.chart.width) {
                plot.chart.setSize({ width, height: PLOT_HEIGHT });
            }
        }).observe(area);
    }

    function showPoints(plot) {
        plot.chart.setData(plot.data);
        plot.figure.dataset.points = String(plot.data[0].length);
        plot.figure.classList.toggle('empty', plot.data[0].length === 0);
    }

    // Joins the histories of a plot's items ([[epoch_ms, value], ...] each) on their times.
    function mergeHistories(histories) {
        const rows = new Map();
        histories.forEach((points, series) => {
            for (const point of points) {
                if (!Array.isArray(point) || point.length < 2) continue;
                let row = rows.get(point[0]);
                if (!row) {
                    row = new Array(histories.length).fill(null);
                    rows.set(point[0], row);
                }
                row[series] = typeof point[1] === 'number' ? point[1] : null;
            }
        });
        const times = [...rows.keys()].sort((a, b) => a - b);
        return [times.map((ms) => ms / 1000),
            ...histories.map((_, series) => times.map((ms) => rows.get(ms)[series]))];
    }

    async function syncHistory(view, analyzerName) {
        view.syncing = true;
        try {
            const results = await Promise.all(view.plots.map((plot) => Promise.all(
                plot.layout.items.map((item) => fetchJson(
                    apiPath(analyzerName, '/history?item=' + encodeURIComponent(item)))))));
            view.plots.forEach((plot, i) => {
                plot.data = mergeHistories(results[i]);
                showPoints(plot);
            });
            view.pollsSinceSync = 0;
            view.synced = true;
        } finally {
            view.syncing = false;
        }
    }

    function appendReadout(view, analyzer) {
        const seconds = Date.parse(analyzer.last_readout) / 1000;
        if (!Number.isFinite(seconds)) return;
        for (const plot of view.plots) {
            const times = plot.data[0];
            if (times.length && seconds <= times[times.length - 1]) continue;
            times.push(seconds);
            plot.layout.items.forEach((item, i) => {
                const entry = analyzer.items && analyzer.items[item];
                plot.data[i + 1].push(entry && typeof entry.value === 'number' ? entry.value : null);
            });
            showPoints(plot);
        }
    }

    // A readout seen since the last poll adds its point; anything else (the first poll, missed
    // readouts, an agent that started anew, a while since the last fetch) fetches the history.
    function updatePlots(view, analyzer) {
        const readoutsOk = typeof analyzer.readouts_ok === 'number' ? analyzer.readouts_ok : null;
        const changed = Boolean(analyzer.last_readout) && analyzer.last_readout !== view.lastReadout;
        const oneMore = readoutsOk !== null && view.readoutsOk !== null &&
            readoutsOk === view.readoutsOk + 1;
        view.pollsSinceSync += 1;
        if (!view.syncing) {
            if (!view.synced || (changed && !oneMore) || view.pollsSinceSync >= POLLS_PER_HISTORY_SYNC) {
                syncHistory(view, analyzer.name).catch((error) => showConnection(error));
            } else if (changed) {
                appendReadout(view, analyzer);
            }
        }
        view.lastReadout = analyzer.last_readout || null;
        view.readoutsOk = readoutsOk;
    }

    function updateTable(view, table) {
        const hasTable = Array.isArray(table) && table.length > 0;
        view.table.hidden = !hasTable;
        view.noValues.hidden = hasTable;
        if (!hasTable) {
            view.tbody.replaceChildren();
            return;
        }
        if (view.tbody.rows.length !== table.length) {
            view.tbody.replaceChildren(...table.map(() => {
                const tr = document.createElement('tr');
                const th = document.createElement('th');
                th.scope = 'row';
                tr.append(th);
                for (let i = 0; i < 4; i += 1) tr.append(document.createElement('td'));
                return tr;
            }));
        }
        table.forEach((row, r) => {
            const cells = view.tbody.rows[r].cells;
            for (let c = 0; c < cells.length; c += 1) {
                setText(cells[c], row && row[c] !== undefined && row[c] !== null ? String(row[c]) : '');
            }
        });
    }

    const STATE_TEXT = { ok: 'ok', failing: 'failing', 'no port': 'no port' };

    function updateView(view, analyzer, generated) {
        const state = STATE_TEXT[analyzer.state] ? analyzer.state : 'unknown';
        const fresh = analyzer.fresh === true;
        view.root.dataset.state = state;
        view.root.classList.toggle('stale', !fresh);
        setText(view.port, analyzer.port || '');
        setText(view.state, STATE_TEXT[analyzer.state] || String(analyzer.state));

        if (analyzer.last_readout) {
            setText(view.readout, wallClock(analyzer.last_readout, generated));
            view.readout.title = analyzer.last_readout;
            setText(view.duration, typeof analyzer.readout_ms === 'number'
                ? analyzer.readout_ms + ' ms' : '–');
        } else {
            setText(view.readout, 'none yet');
            view.readout.removeAttribute('title');
            setText(view.duration, '–');
        }
        const failed = analyzer.readouts_failed || 0;
        setText(view.counts, (analyzer.readouts_ok || 0) + ' ok' + (failed ? ', ' + failed + ' failed' : ''));
        view.counts.classList.toggle('has-failed', failed > 0);

        view.ageBox.hidden = fresh || !analyzer.last_readout;
        setText(view.age, formatAge(analyzer.age_s));

        let problem = '';
        if (state === 'failing') {
            problem = 'Failing' + (analyzer.failing_since
                ? ' since ' + wallClock(analyzer.failing_since, generated) : '');
            if (analyzer.last_error) problem += ': ' + analyzer.last_error;
        } else if (state === 'no port') {
            problem = 'No port' + (analyzer.last_error ? ': ' + analyzer.last_error : '');
        } else if (!fresh && analyzer.last_readout) {
            problem = 'Values are ' + formatAge(analyzer.age_s) + ' old: no whole readout since ' +
                wallClock(analyzer.last_readout, generated) + '.';
        }
        view.problem.hidden = problem === '';
        setText(view.problem, problem);

        updateTable(view, analyzer.table);
        updatePlots(view, analyzer);
    }

    function showConnection(error) {
        connection.hidden = false;
        setText(connection, 'No answer from the agent (' + (error && error.message || error) +
            '); trying again.');
    }

    function updateSummary(body) {
        const analyzers = body.analyzers;
        const count = (state) => analyzers.filter((a) => a.state === state).length;
        const parts = [analyzers.length + (analyzers.length === 1 ? ' analyzer' : ' analyzers')];
        for (const state of ['ok', 'failing', 'no port']) {
            const n = count(state);
            if (n) parts.push(n + ' ' + state);
        }
        setText(document.getElementById('summary-counts'), parts.join(' · '));
        setText(document.getElementById('summary-interval'), 'every ' + body.interval_s + ' s');
        setText(document.getElementById('summary-updated'), 'updated ' + wallClock(body.generated, body.generated));
    }

    function render(body) {
        if (!body || !Array.isArray(body.analyzers)) {
            throw new Error('the agent sent no list of analyzers');
        }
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
            updateView(view, analyzer, body.generated);
        });
        for (const [name, view] of views) {
            if (!seen.has(name)) {
                view.root.remove();
                views.delete(name);
            }
        }
        updateSummary(body);
        container.dataset.generated = body.generated || '';
    }

    let intervalS = DEFAULT_INTERVAL_S;

    async function poll() {
        try {
            const body = await fetchJson('/api/v1/analyzers');
            if (typeof body.interval_s === 'number' && body.interval_s > 0) {
                intervalS = Math.max(body.interval_s, MIN_INTERVAL_S);
            }
            render(body);
            connection.hidden = true;
        } catch (error) {
            showConnection(error);
        }
        setTimeout(poll, intervalS * 1000);
    }

    poll();
})();
