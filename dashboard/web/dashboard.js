// The dashboard of kelvane-cli serve: polls the agent's API at its interval and keeps one card per
// analyzer up to date (state, tiles, the table as the Windows program shows it, trend plots on
// one time axis ending at now, and where the agent counts energy the last 30 days of it).
// The plotted items, their labels and units come from the agent; each analyzer's history is
// fetched whole once and then only what is newer. Everything from the agent is put in as text.
'use strict';

(() => {
    const SERIES_STYLE = {
        l1: { label: 'L1', stroke: '#a0522d', width: 1.5 },
        l2: { label: 'L2', stroke: '#2f3a48', width: 1.5 },
        l3: { label: 'L3', stroke: '#7f93ad', width: 1.5 },
        sum: { label: 'Σ', stroke: '#2673c9', width: 2 },
    };
    // The kinds of a value where the table shows them side by side ("947 / 935.3 / 1048.9").
    const STAT_NAMES = { inst: 'momentan', mean: 'Mittel', peak: 'Spitze' };
    const TABLE_KINDS = [STAT_NAMES.inst, STAT_NAMES.mean, STAT_NAMES.peak];
    const STATE_TEXT = { ok: 'OK', failing: 'gestört', 'no port': 'kein Port' };
    const PLOT_HEIGHT = 170;
    const DEFAULT_INTERVAL_S = 10;
    const MIN_INTERVAL_S = 0.5;
    const RANGES_S = [3600, 21600, 86400];
    const DEFAULT_RANGE_S = 3600;
    const ENERGY_DAYS = 30;
    const ENERGY_REFRESH_MS = 5 * 60 * 1000;
    const RANGE_KEY = 'kelvane.range';

    const container = document.getElementById('analyzers');
    const template = document.getElementById('analyzer-template');
    const plotTemplate = document.getElementById('plot-template');
    const connection = document.getElementById('connection');
    const views = new Map(); // name -> view

    let plotLayout = null; // [{ label, items: [{ name, phase, stat, unit, column }] }] from the agent
    let trendNames = [];   // the agent's column order
    let totalPowerItem = null; // the plotted item of the total active power, named by the agent
    let intervalS = DEFAULT_INTERVAL_S;
    let rangeS = readStoredRange();
    let clockOffsetMs = 0; // the agent's clock minus the browser's, from the last answer
    let unreachableSince = null;
    let lastGenerated = ''; // the time of the agent's last answer

    function apiPath(name, rest) {
        return '/api/v1/analyzers/' + encodeURIComponent(name) + (rest || '');
    }

    async function fetchJson(url) {
        let response;
        try {
            response = await fetch(url, { cache: 'no-store' });
        } catch (error) {
            throw new Error('keine Verbindung');
        }
        if (!response.ok) {
            const error = new Error('HTTP ' + response.status);
            error.status = response.status;
            throw error;
        }
        return response.json();
    }

    function readStoredRange() {
        try {
            const stored = Number(window.localStorage.getItem(RANGE_KEY));
            return RANGES_S.includes(stored) ? stored : DEFAULT_RANGE_S;
        } catch (error) {
            return DEFAULT_RANGE_S;
        }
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

    // Numbers as the table writes them: "." whatever the browser's language.
    function formatEnergy(wh) {
        if (typeof wh !== 'number' || !Number.isFinite(wh)) return '–';
        return Math.abs(wh) < 1000 ? wh.toFixed(0) + ' Wh' : (wh / 1000).toFixed(2) + ' kWh';
    }

    function setText(element, text) {
        if (element.textContent !== text) {
            element.textContent = text;
        }
    }

    // Plots follow the agent's list of items: one per table label ("Spannung [V]"), in its order.
    function layoutFromItems(items) {
        const plots = [];
        items.forEach((item, column) => {
            let plot = plots.find((p) => p.label === item.label && p.stat === item.stat);
            if (!plot) {
                plot = { label: String(item.label), stat: String(item.stat || ''), items: [] };
                plots.push(plot);
            }
            plot.items.push({ name: String(item.name), phase: String(item.phase), column });
        });
        return plots.map((plot) => ({
            ...plot,
            key: plot.items[0].name.replace(/_(l1|l2|l3|sum)$/, ''),
            caption: plot.label + (STAT_NAMES[plot.stat] ? ', ' + STAT_NAMES[plot.stat] : ''),
        }));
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
            powerTile: root.querySelector('.tile-power .tile-value'),
            energyTile: root.querySelector('.tile-energy'),
            table: root.querySelector('table.values'),
            tbody: root.querySelector('table.values tbody'),
            noValues: root.querySelector('.no-values'),
            downloads: root.querySelector('.downloads'),
            csvLink: root.querySelector('.csv-link'),
            energyFigure: root.querySelector('.energy-days'),
            energyChart: null,
            energyDays: null,
            energyFetchedAt: 0,
            energyFetching: false,
            energyDate: null,
            csvChecked: false,
            plots: [],
            times: [],   // seconds, oldest first
            columns: [], // one per item of trendNames
            lastReadout: null,
            readoutsOk: null,
            synced: false,
            syncing: false,
            lastAnswer: null, // the analyzer as last answered
        };
        setText(view.name, name);
        const plotsBox = root.querySelector('.plots');
        for (const layout of plotLayout) {
            const figure = plotTemplate.content.firstElementChild.cloneNode(true);
            figure.dataset.plot = layout.key;
            setText(figure.querySelector('figcaption'), layout.caption);
            plotsBox.append(figure);
            const plot = { layout, figure, chart: null };
            createChart(plot);
            view.plots.push(plot);
        }
        view.csvLink.addEventListener('click', () => setCsvLink(view));
        return view;
    }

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

    function dayTicks(u, splits) {
        return splits.map((s) => {
            const d = new Date(s * 1000);
            return pad2(d.getDate()) + '.' + pad2(d.getMonth() + 1) + '.';
        });
    }

    // Plain numbers with "." whatever the browser's language, as the table writes them.
    function valueTicks(u, splits) {
        return splits.map((v) => (v === null ? '' : String(Number(v.toPrecision(6)))));
    }

    const AXIS = { stroke: '#5b6675', grid: { stroke: '#e8ecf1' }, ticks: { stroke: '#d5dbe3' } };

    // Every plot of every card shows the same window: the chosen range up to the agent's now.
    function timeWindow() {
        const now = (Date.now() + clockOffsetMs) / 1000;
        return [now - rangeS, now];
    }

    function followWidth(area, chart, height) {
        new ResizeObserver(() => {
            const width = area.clientWidth;
            if (width > 0 && width !== chart.width) {
                chart.setSize({ width, height });
            }
        }).observe(area);
    }

    function createChart(plot) {
        const area = plot.figure.querySelector('.plot-area');
        const options = {
            width: Math.max(area.clientWidth, 200),
            height: PLOT_HEIGHT,
            // One time axis: the cursor stands at the same time in every plot.
            cursor: { drag: { x: false, y: false }, sync: { key: 'trend' } },
            legend: { show: true, live: false },
            scales: { x: { time: true, auto: false } },
            axes: [{ ...AXIS, values: timeTicks, space: 70 }, { ...AXIS, size: 56, values: valueTicks }],
            series: [{}, ...plot.layout.items.map((item) => ({
                ...(SERIES_STYLE[item.phase] || { label: item.phase, stroke: '#444', width: 1 }),
                spanGaps: false,
                points: { show: false },
            }))],
        };
        plot.chart = new uPlot(options, [[], ...plot.layout.items.map(() => [])], area);
        plot.figure.classList.add('empty');
        showWindow(plot.chart, plot.figure);
        followWidth(area, plot.chart, PLOT_HEIGHT);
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

    function showPoints(view) {
        for (const plot of view.plots) {
            plot.chart.setData([view.times, ...plot.layout.items.map((item) => view.columns[item.column])]);
            showWindow(plot.chart, plot.figure);
            plot.figure.dataset.points = String(view.times.length);
            plot.figure.classList.toggle('empty', view.times.length === 0);
        }
    }

    // Moves every plot's window on to now without new data.
    function advanceWindow() {
        for (const view of views.values()) {
            for (const plot of view.plots) showWindow(plot.chart, plot.figure);
        }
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
            showPoints(view);
            view.synced = true;
        } finally {
            view.syncing = false;
        }
    }

    // The first poll fetches the whole history, a new readout what is newer, an agent that
    // started anew (fewer readouts than before) the whole history again.
    function updatePlots(view, analyzer) {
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

    function rowElement(label, className) {
        const tr = document.createElement('tr');
        if (className) tr.className = className;
        const th = document.createElement('th');
        th.scope = 'row';
        th.textContent = label;
        tr.append(th);
        for (let i = 0; i < 4; i += 1) tr.append(document.createElement('td'));
        return tr;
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
                    const tr = rowElement('', 'single');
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
                    const tr = rowElement(kind, 'group-row');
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
                setText(tr.cells[0], row.label);
            } else if (tr.className === 'single') {
                setText(tr.cells[0], row.label);
                row.cells.forEach((cell, c) => setCell(tr.cells[c + 1], cell));
            } else {
                const k = Number(tr.dataset.kind);
                row.parts.forEach((parts, c) => setCell(tr.cells[c + 1], parts[k]));
            }
        }
    }

    function updateTiles(view, analyzer, fresh) {
        const sum = analyzer.items && totalPowerItem && analyzer.items[totalPowerItem];
        const power = sum && typeof sum.value === 'number' && analyzer.last_readout
            ? sum.value + ' ' + (sum.unit || 'W') : '–';
        setText(view.powerTile, power);
        const energy = analyzer.energy;
        const today = energy && energy.today;
        view.energyTile.hidden = !today;
        if (!today) return;
        setText(view.energyTile.querySelector('.tile-value'), formatEnergy(today.import_wh));
        const notes = ['Bezug'];
        if (typeof today.export_wh === 'number' && today.export_wh > 0) {
            notes.push('Lieferung ' + formatEnergy(today.export_wh));
        }
        if (energy.restarted && energy.restarted.at) {
            notes.push('neu gezählt seit ' + wallClock(energy.restarted.at, analyzer.last_readout));
        }
        if (energy.persistent === false) notes.push('nur im Speicher');
        setText(view.energyTile.querySelector('.tile-note'), notes.join(' · '));
        view.energyTile.title = 'aus der Wirkleistung integriert' +
            (energy.since ? ', seit ' + wallClock(energy.since, '') : '') + '; kein Abrechnungszähler';
        view.energyTile.classList.toggle('stale', !fresh);
    }

    // The bars of the last days as the agent counts them; today's bar from the running total.
    function showEnergyDays(view, today) {
        const days = (view.energyDays || []).map((day) => ({ ...day }));
        if (today && today.date) {
            const last = days[days.length - 1];
            if (last && last.date === today.date) {
                last.import_wh = today.import_wh;
                last.export_wh = today.export_wh;
            } else {
                days.push({ date: today.date, import_wh: today.import_wh, export_wh: today.export_wh });
            }
        }
        const shown = days.slice(-ENERGY_DAYS).filter((day) => /^\d{4}-\d\d-\d\d$/.test(day.date));
        view.energyFigure.hidden = shown.length === 0;
        view.energyFigure.dataset.days = String(shown.length);
        if (!shown.length) return;
        const x = shown.map((day) => {
            const [y, m, d] = day.date.split('-').map(Number);
            return new Date(y, m - 1, d).getTime() / 1000; // local midnight, where its tick is
        });
        const kwh = (wh) => (typeof wh === 'number' ? wh / 1000 : null);
        const data = [x, shown.map((day) => kwh(day.import_wh)), shown.map((day) => kwh(day.export_wh))];
        if (!view.energyChart) {
            const area = view.energyFigure.querySelector('.plot-area');
            const bars = uPlot.paths.bars({ size: [0.8, 40], gap: 1 });
            view.energyChart = new uPlot({
                width: Math.max(area.clientWidth, 200),
                height: 150,
                cursor: { drag: { x: false, y: false } },
                legend: { show: true, live: false },
                scales: { x: { time: true, auto: false },
                    y: { range: (u, min, max) => [Math.min(0, min), Math.max(max, 0.001)] } },
                axes: [{ ...AXIS, values: dayTicks, space: 50 }, { ...AXIS, size: 56, values: valueTicks }],
                series: [{},
                    { label: 'Bezug', stroke: '#2673c9', fill: 'rgba(38,115,201,0.55)', paths: bars, points: { show: false } },
                    { label: 'Lieferung', stroke: '#1e7d4f', fill: 'rgba(30,125,79,0.45)', paths: bars, points: { show: false } }],
            }, data, area);
            followWidth(area, view.energyChart, 150);
        } else {
            view.energyChart.setData(data);
        }
        view.energyChart.setScale('x', { min: x[0] - 43200, max: x[x.length - 1] + 43200 });
    }

    function updateEnergy(view, analyzer) {
        const energy = analyzer.energy;
        if (!energy || !energy.today) {
            view.energyFigure.hidden = true;
            return;
        }
        const due = Date.now() - view.energyFetchedAt > ENERGY_REFRESH_MS ||
            view.energyDate !== energy.today.date;
        if (due && !view.energyFetching) {
            view.energyFetching = true;
            view.energyFetchedAt = Date.now();
            view.energyDate = energy.today.date;
            fetchJson(apiPath(analyzer.name, '/energy?days=' + ENERGY_DAYS))
                .then((body) => {
                    view.energyDays = Array.isArray(body && body.days) ? body.days : [];
                    showEnergyDays(view, view.lastAnswer && view.lastAnswer.energy && view.lastAnswer.energy.today);
                })
                // An agent without days shows the running total alone.
                .catch(() => { view.energyDays = []; showEnergyDays(view, energy.today); })
                .finally(() => { view.energyFetching = false; });
        }
        if (view.energyDays) showEnergyDays(view, energy.today);
    }

    // The CSV of the chosen range, offered where the agent has it.
    function csvPath(name, from, to) {
        const iso = (s) => encodeURIComponent(new Date(s * 1000).toISOString());
        return apiPath(name, '/history.csv?from=' + iso(from) + '&to=' + iso(to));
    }

    function setCsvLink(view) {
        const [from, to] = timeWindow();
        view.csvLink.href = csvPath(view.root.dataset.name, from, to);
        view.csvLink.download = view.root.dataset.name + '.csv';
    }

    // Asked once per card, for the last second only: the answer says whether the agent has it.
    function checkCsv(view, name) {
        if (view.csvChecked) return;
        view.csvChecked = true;
        const to = timeWindow()[1];
        fetch(csvPath(name, to - 1, to), { method: 'HEAD', cache: 'no-store' })
            .then((response) => {
                view.downloads.hidden = !response.ok;
                if (response.ok) setCsvLink(view);
            })
            .catch(() => { view.csvChecked = false; });
    }

    function problemText(analyzer, state, fresh, generated) {
        if (state === 'failing') {
            return 'Gestört' + (analyzer.failing_since
                ? ' seit ' + wallClock(analyzer.failing_since, generated) : '') +
                (analyzer.last_error ? ': ' + analyzer.last_error : '');
        }
        if (state === 'no port') {
            return 'Kein Port' + (analyzer.last_error ? ': ' + analyzer.last_error : '');
        }
        if (!fresh && analyzer.last_readout) {
            return 'Die Werte sind ' + formatAge(analyzer.age_s) + ' alt: keine vollständige ' +
                'Auslesung seit ' + wallClock(analyzer.last_readout, generated) + '.';
        }
        return '';
    }

    function updateView(view, analyzer, generated) {
        view.lastAnswer = analyzer;
        const state = STATE_TEXT[analyzer.state] ? analyzer.state : 'unknown';
        // Whether values are fresh is the agent's own rule, as it answers it.
        const fresh = analyzer.fresh === true;
        view.root.dataset.state = state;
        view.root.classList.toggle('stale', !fresh);
        view.root.classList.remove('unreachable');
        setText(view.port, analyzer.port || '');
        setText(view.state, state === 'ok' && !fresh && analyzer.last_readout ? 'veraltet'
            : STATE_TEXT[analyzer.state] || String(analyzer.state));

        if (analyzer.last_readout) {
            setText(view.readout, wallClock(analyzer.last_readout, generated));
            view.readout.title = analyzer.last_readout;
            setText(view.duration, typeof analyzer.readout_ms === 'number'
                ? analyzer.readout_ms + ' ms' : '–');
        } else {
            setText(view.readout, 'noch keine');
            view.readout.removeAttribute('title');
            setText(view.duration, '–');
        }
        const failed = analyzer.readouts_failed || 0;
        setText(view.counts, (analyzer.readouts_ok || 0) + ' erfolgreich' +
            (failed ? ', ' + failed + ' fehlgeschlagen' : ''));
        view.counts.classList.toggle('has-failed', failed > 0);

        view.ageBox.hidden = fresh || !analyzer.last_readout;
        setText(view.age, formatAge(analyzer.age_s));

        const problem = problemText(analyzer, state, fresh, generated);
        view.problem.hidden = problem === '';
        setText(view.problem, problem);

        updateTiles(view, analyzer, fresh);
        updateTable(view, analyzer.table);
        updatePlots(view, analyzer);
        updateEnergy(view, analyzer);
        checkCsv(view, analyzer.name);
        // The link follows the window, also for a copy of it.
        if (!view.downloads.hidden) setCsvLink(view);
    }

    // The agent is gone: the banner and every card say since when; the values stay, greyed.
    function lostAgent(error) {
        if (unreachableSince === null) unreachableSince = Date.now();
        const since = browserClock(unreachableSince);
        connection.hidden = false;
        setText(connection, 'Agent nicht erreichbar seit ' + since + ' (' +
            (error && error.message || error) + '); neuer Versuch läuft.');
        document.body.classList.add('agent-unreachable');
        for (const view of views.values()) {
            view.root.classList.add('unreachable');
            setText(view.state, 'nicht erreichbar');
            const last = view.lastAnswer && view.lastAnswer.last_readout;
            setText(view.problem, 'Agent nicht erreichbar seit ' + since +
                (last ? '; die Werte sind von ' + wallClock(last, lastGenerated) + '.' : '.'));
            view.problem.hidden = false;
            view.ageBox.hidden = true;
        }
        advanceWindow();
    }

    function updateSummary(body) {
        const analyzers = body.analyzers;
        const count = (state) => analyzers.filter((a) => a.state === state).length;
        const parts = [analyzers.length + (analyzers.length === 1 ? ' Analysator' : ' Analysatoren')];
        for (const state of ['ok', 'failing', 'no port']) {
            const n = count(state);
            if (n) parts.push(n + ' ' + STATE_TEXT[state]);
        }
        setText(document.getElementById('summary-counts'), parts.join(' · '));
        setText(document.getElementById('summary-interval'), 'alle ' + body.interval_s + ' s');
        setText(document.getElementById('summary-updated'), 'Stand ' + wallClock(body.generated, body.generated));
    }

    function render(body) {
        if (!body || !Array.isArray(body.analyzers)) {
            throw new Error('keine Liste der Analysatoren');
        }
        const generatedMs = Date.parse(body.generated);
        if (Number.isFinite(generatedMs)) clockOffsetMs = generatedMs - Date.now();
        lastGenerated = String(body.generated || '');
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
        advanceWindow();
        container.dataset.generated = body.generated || '';
    }

    function showRange() {
        for (const button of document.querySelectorAll('.range button')) {
            button.setAttribute('aria-pressed', String(Number(button.dataset.range) === rangeS));
        }
        document.body.dataset.range = String(rangeS);
        advanceWindow();
    }

    for (const button of document.querySelectorAll('.range button')) {
        button.addEventListener('click', () => {
            rangeS = Number(button.dataset.range);
            try { window.localStorage.setItem(RANGE_KEY, String(rangeS)); } catch (error) { /* private mode */ }
            showRange();
        });
    }

    async function poll() {
        try {
            if (!plotLayout) {
                const body = await fetchJson('/api/v1/trend-items');
                if (!body || !Array.isArray(body.items)) throw new Error('keine Liste der Verläufe');
                trendNames = body.items.map((item) => String(item.name));
                const total = body.items.find((item) => item.quantity === 'active_power' &&
                    item.phase === 'sum' && item.stat === 'inst');
                totalPowerItem = total ? String(total.name) : null;
                plotLayout = layoutFromItems(body.items);
            }
            const body = await fetchJson('/api/v1/analyzers');
            if (typeof body.interval_s === 'number' && body.interval_s > 0) {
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

    showRange();
    poll();
})();
