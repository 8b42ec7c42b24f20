// The live panel of talmo-host serve: the server pushes one event per read
// cycle (Server-Sent Events); this script updates the tables and draws the
// trend (dygraphs, served by serve itself) from the history serve keeps and
// the live values. Nothing is fetched from anywhere but this server.
'use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  const RING = 72000; // points per item: an hour at 20 cycles a second
  const MAX_SERIES = 16; // elements of one item drawn (the server keeps as many)
  const BAND = 1.5; // each bit of a bit item on its own band this high
  const TRACE_ROWS = 200;
  const SAVED = 'talmo-trend'; // the ticked items and the window, kept over a reload
  const COLOURS = ['#1565c0', '#c62828', '#2e7d32', '#6a1b9a', '#ef6c00', '#00838f', '#5d4037', '#ad1457'];
  const rows = Array.from(document.querySelectorAll('#items tbody tr'));
  const itemText = (i) => rows[i].querySelector('.item').textContent;

  function text(el, value) { if (el.textContent !== value) el.textContent = value; }
  function cell(tr, value, cls) { const td = document.createElement('td'); td.textContent = value; if (cls) td.className = cls; tr.appendChild(td); return td; }
  // Each cell names its column, for the card layout of small screens.
  function label(tr) {
    const table = tr.closest('table');
    const heads = table && table.tHead ? table.tHead.rows[0].cells : [];
    Array.from(tr.cells).forEach((td, k) => { if (heads[k]) td.dataset.label = heads[k].textContent; });
  }
  rows.forEach(label);
  function badge(td, state) { td.textContent = ''; const s = document.createElement('span'); s.className = 'st st-' + state; s.textContent = state; td.appendChild(s); }

  // ---- values ----
  const lastItems = [];
  function showItems(items, texts, now) {
    items.forEach((item, i) => {
      const tr = rows[i];
      if (!tr) return;
      lastItems[i] = item;
      text(tr.querySelector('.values'), texts[i]);
      const st = tr.querySelector('.status span');
      if (st.textContent !== item.status) { st.textContent = item.status; st.className = 'st st-' + item.status; }
      text(tr.querySelector('.age'), item.age_ms == null ? '-' : item.age_ms + ' ms');
      const c = charts.get(i);
      if (c) c.addLive(now, item);
    });
  }

  // ---- the trend: one chart per ticked item (its own scale), one series
  // per element, time on the x axis in the browser's local time; points
  // where the item was not ok are gaps. Bits are step lines, each on its
  // own band. The charts share one time window: the live one, or the one
  // zoomed or panned to (a double-click goes back to live).
  const trendBox = $('trend');
  const charts = new Map(); // row index -> chart
  let zoomWindow = null; // [from, to] in ms while zoomed or panned
  let drawPending = false;
  const spanMs = () => Number($('window').value) * 1000;

  function numbers(item, n) {
    const row = new Array(n).fill(null);
    if (item.status !== 'ok') return row;
    (item.values || []).slice(0, n).forEach((v, k) => {
      if (typeof v === 'number' && Number.isFinite(v)) row[k] = v;
      else if (typeof v === 'boolean') row[k] = v ? 1 : 0;
    });
    return row;
  }
  function isBits(item) { return item.format === 'bit' || (item.values || []).some((v) => typeof v === 'boolean'); }

  class Chart {
    constructor(index) {
      this.index = index;
      this.item = itemText(index);
      const seen = lastItems[index];
      this.elements = Math.max(1, Math.min(MAX_SERIES, seen && seen.values ? seen.values.length : 1));
      this.bits = !!seen && isBits(seen);
      this.data = [];
      this.firstLive = Infinity;
      this.box = document.createElement('div');
      this.box.className = 'chart';
      this.box.dataset.item = this.item;
      const title = document.createElement('h3');
      title.textContent = this.item;
      this.plot = document.createElement('div');
      this.plot.className = 'plot';
      this.legend = document.createElement('div');
      this.legend.className = 'chart-legend';
      this.box.append(title, this.plot, this.legend);
      trendBox.appendChild(this.box);
      this.g = null;
      // Held still under the pointer, so the read-out stays on what it points at.
      this.hover = false;
      this.plot.addEventListener('mouseenter', () => { this.hover = true; });
      this.plot.addEventListener('mouseleave', () => { this.hover = false; requestDraw(); });
      this.loadHistory();
    }
    labels() {
      const base = ['time'];
      for (let k = 0; k < this.elements; k++) base.push(this.elements === 1 ? this.item : this.item + ' [' + k + ']');
      return base;
    }
    // A bit item's element k is drawn at k * BAND (its band); the read-out
    // gives the bit itself.
    shift(row) { return this.bits ? row.map((v, k) => (v === null ? null : v + k * BAND)) : row; }
    addLive(now, item) {
      if (this.firstLive === Infinity) this.firstLive = now;
      this.push([new Date(now), ...this.shift(numbers(item, this.elements))]);
    }
    push(row) {
      const d = this.data;
      // A gap needs one null row only, however long the item stays not ok.
      const gap = row.slice(1).every((v) => v === null);
      if (gap && d.length && d[d.length - 1].slice(1).every((v) => v === null)) d[d.length - 1][0] = row[0];
      else d.push(row);
      if (d.length > RING) d.splice(0, d.length - RING);
    }
    loadHistory() {
      fetch('/api/history?item=' + encodeURIComponent(this.item)).then((r) => r.json()).then((h) => {
        if (!Array.isArray(h.points)) return;
        const live = this.data;
        this.data = [];
        for (const p of h.points) {
          if (p[0] >= this.firstLive) break;
          const row = p.length === 2 && p[1] === null ? new Array(this.elements).fill(null)
            : Array.from({ length: this.elements }, (_, k) => (p[k + 1] === undefined ? null : p[k + 1]));
          this.push([new Date(p[0]), ...this.shift(row)]);
        }
        for (const row of live) this.push(row);
        this.history = h.points.length;
        requestDraw();
      }).catch(() => {});
    }
    options(window) {
      const n = this.elements;
      const o = {
        labels: this.labels(),
        colors: this.labels().slice(1).map((_, k) => COLOURS[k % COLOURS.length]),
        connectSeparatedPoints: false,
        drawGapEdgePoints: true,
        stepPlot: this.bits,
        dateWindow: window,
        labelsDiv: this.legend,
        legend: 'always',
        labelsSeparateLines: false,
        axes: { x: { axisLabelWidth: 70 } },
        zoomCallback: (from, to) => { zoomWindow = this.g && this.g.isZoomed('x') ? [from, to] : null; syncWindows(this); },
        drawCallback: (g, initial) => { if (!initial && !this.syncing && g.isZoomed('x')) { zoomWindow = g.xAxisRange(); syncWindows(this); } },
        legendFormatter: (d) => this.readOut(d),
      };
      if (this.bits) {
        o.valueRange = [-0.25, (n - 1) * BAND + 1.25];
        o.axes.y = { drawAxis: false };
        o.drawGrid = false;
      }
      return o;
    }
    readOut(d) {
      if (d.x == null) return this.item + (this.bits ? ' (bits, one band each)' : '');
      const parts = [new Date(d.x).toLocaleTimeString(undefined, { hour12: false }) + '.' + String(d.x % 1000).padStart(3, '0')];
      d.series.forEach((s, k) => {
        const y = s.y == null || Number.isNaN(s.y) ? 'no value' : String(this.bits ? Math.round(s.y - k * BAND) : s.y);
        parts.push(s.label + ': ' + y);
      });
      return parts.join('  ');
    }
    draw(window) {
      if (!this.data.length) return;
      if (!this.g) {
        this.g = new Dygraph(this.plot, this.data, this.options(window));
      } else if (!this.hover) {
        this.syncing = true;
        this.g.updateOptions({ file: this.data, dateWindow: window });
        this.syncing = false;
      }
    }
    state() {
      const g = this.g;
      return {
        item: this.item,
        labels: g ? g.getLabels() : this.labels(),
        bits: this.bits,
        stepPlot: g ? !!g.getOption('stepPlot') : this.bits,
        xRange: g ? g.xAxisRange() : null,
        yRange: g ? g.yAxisRange() : null,
        xAxisIsTime: this.data.length > 0 && this.data[0][0] instanceof Date,
        rows: this.data.length,
        gapRows: this.data.filter((r) => r.slice(1).every((v) => v === null)).length,
        history: this.history ?? null,
      };
    }
    remove() { if (this.g) this.g.destroy(); this.box.remove(); }
  }
  function syncWindows(from) {
    for (const c of charts.values()) {
      if (c === from || !c.g) continue;
      c.syncing = true;
      c.g.updateOptions({ dateWindow: zoomWindow || liveWindow() });
      c.syncing = false;
    }
  }
  function liveWindow() { const now = Date.now(); return [now - spanMs(), now]; }
  function picked() { return rows.map((tr, i) => (tr.querySelector('.pick').checked ? i : -1)).filter((i) => i >= 0); }
  function save() {
    try { localStorage.setItem(SAVED, JSON.stringify({ items: picked().map(itemText), window: $('window').value })); } catch (e) { /* private mode */ }
  }
  function syncCharts() {
    const want = new Set(picked());
    for (const [i, c] of charts) if (!want.has(i)) { c.remove(); charts.delete(i); }
    for (const i of want) if (!charts.has(i)) charts.set(i, new Chart(i));
    requestDraw();
  }
  function requestDraw() { if (!drawPending) { drawPending = true; setTimeout(() => requestAnimationFrame(draw), 250); } }
  function draw() {
    drawPending = false;
    const window = zoomWindow || liveWindow();
    let points = 0;
    for (const c of charts.values()) { c.draw(window); points += c.data.length; }
    trendBox.dataset.points = String(points);
    $('trend-note').textContent = charts.size ? points + ' points kept' : 'tick items in the table to draw them';
  }
  rows.forEach((tr) => tr.querySelector('.pick').addEventListener('change', () => { save(); if (chartsMade) syncCharts(); }));
  $('window').addEventListener('change', () => { zoomWindow = null; save(); requestDraw(); });
  // Back to the live window after a zoom or pan.
  trendBox.addEventListener('dblclick', () => { zoomWindow = null; requestDraw(); });
  (function restore() {
    let saved = null;
    try { saved = JSON.parse(localStorage.getItem(SAVED) || 'null'); } catch (e) { saved = null; }
    if (saved && Array.isArray(saved.items)) {
      rows.forEach((tr, i) => { tr.querySelector('.pick').checked = saved.items.includes(itemText(i)); });
      if (saved.window && Array.from($('window').options).some((o) => o.value === String(saved.window))) $('window').value = String(saved.window);
    } else if (rows.length) {
      rows[0].querySelector('.pick').checked = true; // the first item unless one was chosen
    }
  })();
  let chartsMade = false;
  function makeCharts() { if (!chartsMade) { chartsMade = true; syncCharts(); } }
  window.talmoTrend = () => Array.from(charts.values()).map((c) => c.state());

  // ---- stations, link, plan, trace ----
  function showStations(stations) {
    const body = document.querySelector('#stations tbody');
    body.textContent = '';
    for (const s of stations) {
      const tr = document.createElement('tr');
      tr.dataset.station = s.station;
      cell(tr, String(s.station));
      badge(cell(tr, '', 'state'), s.state);
      cell(tr, String(s.requests)); cell(tr, String(s.good)); cell(tr, String(s.retried)); cell(tr, String(s.abandoned));
      cell(tr, s.lastReplyAgeMs == null ? '-' : s.lastReplyAgeMs + ' ms ago');
      if (s.nextProbeMs != null) tr.title = 'next probe in ' + s.nextProbeMs + ' ms';
      body.appendChild(tr);
      label(tr);
    }
  }
  // What the page knows of the link beyond the values: '' while cycles
  // complete, else 'port gone', 'no cycle completes' or 'server gone', with
  // the time it was first seen.
  let linkState = '';
  let linkSince = 0;
  function setLinkState(state) {
    if (state === linkState) return;
    linkState = state;
    linkSince = Date.now();
    const b = $('banner');
    b.hidden = !state;
    b.className = state.replace(/ /g, '-').replace('no-cycle-completes', 'quiet');
    b.dataset.state = state;
    const since = new Date(linkSince);
    const offset = -since.getTimezoneOffset(), sign = offset < 0 ? '-' : '+', abs = Math.abs(offset);
    const zone = 'UTC' + sign + String(Math.floor(abs / 60)).padStart(2, '0') + ':' + String(abs % 60).padStart(2, '0');
    const what = { 'port gone': 'Port gone: serve is reopening it',
      'no cycle completes': 'No read cycle completes: the PLC does not answer',
      'server gone': 'Server gone: talmo-host serve cannot be reached' }[state];
    b.textContent = state ? what + ', since ' + since.toLocaleTimeString(undefined, { hour12: false }) + ' (' + zone + '). Figures below are the last known.' : '';
    document.body.classList.toggle('not-live', !!state);
    if (state === 'server gone') {
      for (const tr of rows) { const st = tr.querySelector('.status span'); st.textContent = 'server gone'; st.className = 'st st-server-gone'; }
      for (const sp of document.querySelectorAll('#stations .state span')) { sp.textContent = 'server gone'; sp.className = 'st st-server-gone'; }
      const dd = document.querySelector('#counters dd[data-key="cycle"]');
      if (dd) { dd.className = 'not-live'; dd.textContent = cycleText(lastStats); }
    }
  }
  function showStats(st) {
    lastStats = st;
    const dl = $('counters');
    const pairs = [['port', st.portOpen ? 'open' : 'GONE, reopening'], ['frames', st.frames], ['good', st.good], ['retried', st.retried],
      ['abandoned', st.abandoned], ['last status', st.lastStatus], ['cycles', st.cycles],
      ['cycle', cycleText(st)],
      ['late replies', st.lateReplies], ['stray bytes', st.strayBytes], ['echo check', st.echoCheck], ['last event', st.event || '-']];
    dl.textContent = '';
    for (const [k, v] of pairs) {
      const dt = document.createElement('dt'), dd = document.createElement('dd');
      dt.textContent = k; dd.textContent = String(v); dd.dataset.key = k;
      if (k === 'cycle' && linkState) dd.className = 'not-live';
      dl.appendChild(dt); dl.appendChild(dd);
    }
    // Offered while written and after a write failed (what it holds is whole).
    $('dl-capture').hidden = !st.capture && st.captureStopped === undefined;
    $('dl-log').hidden = !st.log && st.logStopped === undefined;
    if (st.link) text($('link'), st.link);
  }
  function showPlan(p) {
    const m = p.plan.merged, dl = $('plan');
    dl.textContent = '';
    const pairs = [['frames per cycle', m.frames], ['bytes per cycle', m.bytesSent + ' sent, ' + m.bytesReceived + ' received'],
      ['cycle', cycleText(lastStats)],
      ['best possible', Math.round(p.plan.best.cycleMs) + ' ms predicted (' + p.plan.best.frames + ' frames)']];
    for (const [k, v] of pairs) {
      const dt = document.createElement('dt'), dd = document.createElement('dd');
      dt.textContent = k; dd.textContent = String(v);
      if (k === 'cycle') { dd.dataset.key = k; if (linkState) dd.className = 'not-live'; }
      dl.appendChild(dt); dl.appendChild(dd);
    }
    const body = document.querySelector('#plan-blocks tbody');
    body.textContent = '';
    for (const b of m.blocks || []) {
      const tr = document.createElement('tr');
      cell(tr, b.block || ''); cell(tr, String(b.requestLength ?? '')); cell(tr, String(b.replyLength ?? ''));
      body.appendChild(tr);
      label(tr);
    }
  }
  // One cycle figure: achieved, start to start (the last cycle's period),
  // with the plan's prediction beside it as such, to the millisecond.
  let lastStats = null;
  function predictedMs() { return planShown ? planShown.plan.merged.cycleMs : null; }
  function cycleText(st) {
    const achieved = st && (st.periodMs ?? st.cycleMs);
    const p = predictedMs();
    let t = achieved == null ? '-' : Math.round(achieved) + ' ms achieved';
    if (linkState && achieved != null) t += ' (last, not live)';
    if (p != null) t += ', ' + Math.round(p) + ' ms predicted';
    return t;
  }
  let planShown = null;
  function refreshPlan() { fetch('/api/plan').then((r) => r.json()).then((p) => { planShown = p; showPlan(p); }).catch(() => {}); }
  // Each exchange once, newest first, by its number: the first answer of
  // /api/trace and the stream's exchanges overlap.
  const traceRows = new Map(); // exchange number -> row
  function outcome(e) {
    if (e.local) return 'answered locally (station demoted)';
    return e.result;
  }
  function addTrace(exchanges) {
    const body = document.querySelector('#trace tbody');
    for (const e of exchanges) {
      if (traceRows.has(e.n)) continue;
      const tr = document.createElement('tr');
      tr.dataset.n = String(e.n);
      cell(tr, String(e.n));
      const when = e.time ? new Date(e.time) : null;
      const td = cell(tr, when && !Number.isNaN(when.getTime()) ? when.toLocaleTimeString(undefined, { hour12: false }) + '.' + String(when.getMilliseconds()).padStart(3, '0') : '-', 'time');
      if (e.time) td.title = e.time;
      cell(tr, String(e.station)); cell(tr, e.dir + ' ' + e.block);
      cell(tr, e.local ? '(not sent)' : e.request, 'request');
      cell(tr, e.local ? '-' : e.timedOut && !e.reply ? '(no reply)' : e.reply, 'reply');
      cell(tr, outcome(e), e.local ? 'local' : 'result');
      cell(tr, e.local ? '-' : String(e.ms));
      // Newest first: before the first row with a smaller number.
      let before = body.firstChild;
      while (before && Number(before.dataset.n) > e.n) before = before.nextSibling;
      body.insertBefore(tr, before);
      label(tr);
      traceRows.set(e.n, tr);
    }
    while (body.rows.length > TRACE_ROWS) {
      const last = body.rows[body.rows.length - 1];
      traceRows.delete(Number(last.dataset.n));
      last.remove();
    }
  }

  // ---- the live stream ----
  let lastPlanCycle = -1;
  function onCycle(ev) {
    const d = JSON.parse(ev.data), now = Date.now();
    showItems(d.items, d.texts, now);
    // Charts know an item's elements and kind from its first values.
    makeCharts();
    setLinkState(!d.stats.portOpen ? 'port gone' : d.quiet ? 'no cycle completes' : '');
    showStations(d.stations);
    showStats(d.stats);
    addTrace(d.exchanges || []);
    if (planShown && d.cycle - lastPlanCycle >= 20) {
      lastPlanCycle = d.cycle;
      showPlan(planShown);
    }
    const live = $('live');
    text(live, (linkState || 'live') + ', cycle ' + d.cycle);
    live.className = linkState ? 'live-off' : 'live-on';
    requestDraw();
  }
  function onWrite(ev) { logWrite(JSON.parse(ev.data)); }
  function logWrite(w) {
    const li = document.createElement('li');
    li.textContent = (w.time || '') + ' ' + w.write + ': ' + (w.ok ? '' : 'FAILED: ') + w.outcome;
    li.className = w.ok ? 'ok' : 'bad';
    const log = $('write-log');
    log.insertBefore(li, log.firstChild);
    while (log.children.length > 50) log.removeChild(log.lastChild);
  }
  function connect() {
    const es = new EventSource('/api/events');
    es.addEventListener('cycle', onCycle);
    es.addEventListener('write', onWrite);
    es.onerror = () => { setLinkState('server gone'); const live = $('live'); live.textContent = 'server gone, retrying'; live.className = 'live-off'; };
  }
  fetch('/api/stats').then((r) => r.json()).then(showStats).catch(() => {});
  fetch('/api/values').then((r) => r.json()).then((v) => { (v.items || []).forEach((it, i) => { if (!lastItems[i]) lastItems[i] = it; }); makeCharts(); }).catch(() => {});
  fetch('/api/trace').then((r) => r.json()).then((t) => addTrace(t.exchanges)).catch(() => {});
  fetch('/api/writes').then((r) => r.json()).then((w) => w.writes.forEach(logWrite)).catch(() => {});
  refreshPlan();
  connect();

  // ---- writes: the token stays in this tab only ----
  if (document.body.dataset.writes === 'on') {
    $('writes-off').hidden = true;
    $('write-form').hidden = false;
    const saved = sessionStorage.getItem('talmo-token');
    if (saved) $('write-token').value = saved;
  }
  function parseValue(s) {
    const t = s.trim();
    if (t.includes(',')) return t.split(',').map((p) => { const n = Number(p.trim()); return p.trim() !== '' && Number.isFinite(n) ? n : p.trim(); });
    const n = Number(t);
    return t !== '' && Number.isFinite(n) ? n : t;
  }
  $('write-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const token = $('write-token').value.trim();
    sessionStorage.setItem('talmo-token', token);
    const result = $('write-result');
    result.textContent = 'writing...'; result.className = '';
    fetch('/api/write', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token },
      body: JSON.stringify({ item: $('write-item').value.trim(), value: parseValue($('write-value').value) }),
    }).then(async (r) => {
      const body = await r.json().catch(() => ({ error: 'HTTP ' + r.status }));
      result.textContent = r.ok ? body.write + ': ' + body.outcome : 'refused (' + r.status + '): ' + (body.error || body.outcome);
      result.className = r.ok ? 'ok' : 'bad';
      result.dataset.status = String(r.status);
    }).catch((e) => { result.textContent = 'failed: ' + e; result.className = 'bad'; });
  });
})();
