// The live panel of talmo-host serve: the server pushes one event per read
// cycle (Server-Sent Events); this script updates the tables and keeps each
// item's history in a ring for the trend chart. Nothing is fetched from
// anywhere but this server.
'use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  const RING = 72000; // points per item: an hour at 20 cycles a second
  const TRACE_ROWS = 200;
  const COLOURS = ['#1565c0', '#c62828', '#2e7d32', '#6a1b9a', '#ef6c00', '#00838f', '#5d4037', '#ad1457'];
  const rows = Array.from(document.querySelectorAll('#items tbody tr'));
  const history = rows.map(() => ({ t: new Float64Array(RING), v: new Float64Array(RING), start: 0, size: 0 }));
  let drawPending = false;

  function text(el, value) { if (el.textContent !== value) el.textContent = value; }
  function cell(tr, value, cls) { const td = document.createElement('td'); td.textContent = value; if (cls) td.className = cls; tr.appendChild(td); return td; }
  function badge(td, state) { td.textContent = ''; const s = document.createElement('span'); s.className = 'st st-' + state; s.textContent = state; td.appendChild(s); }

  // ---- values and their history ----
  function firstNumber(item) {
    for (const v of item.values || []) {
      if (typeof v === 'number' && Number.isFinite(v)) return v;
      if (typeof v === 'boolean') return v ? 1 : 0;
    }
    return null;
  }
  function push(h, t, v) {
    const i = (h.start + h.size) % RING;
    h.t[i] = t; h.v[i] = v;
    if (h.size < RING) h.size++; else h.start = (h.start + 1) % RING;
  }
  function showItems(items, texts, now) {
    items.forEach((item, i) => {
      const tr = rows[i];
      if (!tr) return;
      text(tr.querySelector('.values'), texts[i]);
      const st = tr.querySelector('.status span');
      if (st.textContent !== item.status) { st.textContent = item.status; st.className = 'st st-' + item.status; }
      text(tr.querySelector('.age'), item.age_ms == null ? '-' : item.age_ms + ' ms');
      const v = firstNumber(item);
      if (item.status === 'ok' && v !== null) push(history[i], now, v);
    });
  }

  // ---- the trend chart: min and max per pixel column over the window ----
  const canvas = $('trend');
  function picked() { return rows.map((tr, i) => (tr.querySelector('.pick').checked ? i : -1)).filter((i) => i >= 0); }
  function requestDraw() { if (!drawPending) { drawPending = true; requestAnimationFrame(draw); } }
  function draw() {
    drawPending = false;
    const dpr = window.devicePixelRatio || 1;
    const w = Math.max(100, Math.floor(canvas.clientWidth * dpr)), hgt = Math.max(80, Math.floor(canvas.clientHeight * dpr));
    if (canvas.width !== w || canvas.height !== hgt) { canvas.width = w; canvas.height = hgt; }
    const g = canvas.getContext('2d');
    g.clearRect(0, 0, w, hgt);
    const now = Date.now(), span = Number($('window').value) * 1000, from = now - span;
    const chosen = picked();
    let lo = Infinity, hi = -Infinity, points = 0;
    const cols = chosen.map((i) => {
      const h = history[i], min = new Float64Array(w).fill(NaN), max = new Float64Array(w).fill(NaN);
      for (let k = 0; k < h.size; k++) {
        const j = (h.start + k) % RING, t = h.t[j];
        if (t < from) continue;
        const x = Math.min(w - 1, Math.floor(((t - from) / span) * w)), v = h.v[j];
        if (!(min[x] <= v)) min[x] = v;
        if (!(max[x] >= v)) max[x] = v;
        if (v < lo) lo = v;
        if (v > hi) hi = v;
        points++;
      }
      return { i, min, max };
    });
    canvas.dataset.points = String(points);
    $('trend-note').textContent = chosen.length ? points + ' points in the window' : 'tick items in the table to draw them';
    const legend = $('legend');
    legend.textContent = '';
    if (!chosen.length || points === 0) return;
    if (hi === lo) { hi += 1; lo -= 1; }
    const pad = 14 * dpr, y = (v) => hgt - pad - ((v - lo) / (hi - lo)) * (hgt - 2 * pad);
    g.font = (11 * dpr) + 'px sans-serif'; g.fillStyle = '#667';
    g.fillText(String(hi), 4, pad - 2); g.fillText(String(lo), 4, hgt - 3);
    g.lineWidth = Math.max(1, dpr * 1.5);
    cols.forEach(({ i, min, max }, n) => {
      const colour = COLOURS[n % COLOURS.length];
      g.strokeStyle = colour;
      g.beginPath();
      let started = false;
      for (let x = 0; x < w; x++) {
        if (Number.isNaN(min[x])) continue;
        if (!started) { g.moveTo(x, y(min[x])); started = true; } else g.lineTo(x, y(min[x]));
        if (max[x] !== min[x]) g.lineTo(x, y(max[x]));
      }
      g.stroke();
      const li = document.createElement('li'), sw = document.createElement('span');
      sw.style.background = colour;
      li.appendChild(sw);
      li.appendChild(document.createTextNode(rows[i].querySelector('.item').textContent));
      legend.appendChild(li);
    });
  }
  rows.forEach((tr) => tr.querySelector('.pick').addEventListener('change', requestDraw));
  $('window').addEventListener('change', requestDraw);
  window.addEventListener('resize', requestDraw);
  // The first item is drawn unless one is chosen.
  if (rows.length && !picked().length) rows[0].querySelector('.pick').checked = true;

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
    }
  }
  function showStats(st) {
    const dl = $('counters');
    const pairs = [['port', st.portOpen ? 'open' : 'GONE, reopening'], ['frames', st.frames], ['good', st.good], ['retried', st.retried],
      ['abandoned', st.abandoned], ['last status', st.lastStatus], ['cycles', st.cycles],
      ['cycle time', st.cycleMs == null ? '-' : st.cycleMs + ' ms'], ['cycle period', st.periodMs == null ? '-' : st.periodMs + ' ms'],
      ['late replies', st.lateReplies], ['stray bytes', st.strayBytes], ['echo check', st.echoCheck], ['last event', st.event || '-']];
    dl.textContent = '';
    for (const [k, v] of pairs) {
      const dt = document.createElement('dt'), dd = document.createElement('dd');
      dt.textContent = k; dd.textContent = String(v); dd.dataset.key = k;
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
      ['predicted cycle', m.cycleMs + ' ms'], ['measured cycle', p.measuredCycleMs == null ? '-' : p.measuredCycleMs + ' ms'],
      ['best possible', p.plan.best.cycleMs + ' ms (' + p.plan.best.frames + ' frames)']];
    for (const [k, v] of pairs) {
      const dt = document.createElement('dt'), dd = document.createElement('dd');
      dt.textContent = k; dd.textContent = String(v);
      dl.appendChild(dt); dl.appendChild(dd);
    }
    const body = document.querySelector('#plan-blocks tbody');
    body.textContent = '';
    for (const b of m.blocks || []) {
      const tr = document.createElement('tr');
      cell(tr, b.block || ''); cell(tr, String(b.requestLength ?? '')); cell(tr, String(b.replyLength ?? ''));
      body.appendChild(tr);
    }
  }
  let planShown = null;
  function refreshPlan() { fetch('/api/plan').then((r) => r.json()).then((p) => { planShown = p; showPlan(p); }).catch(() => {}); }
  function addTrace(exchanges) {
    const body = document.querySelector('#trace tbody');
    for (const e of exchanges) {
      const tr = document.createElement('tr');
      cell(tr, String(e.n)); cell(tr, String(e.station)); cell(tr, e.dir + ' ' + e.block);
      cell(tr, e.request); cell(tr, e.timedOut && !e.reply ? '(no reply)' : e.reply); cell(tr, e.result); cell(tr, String(e.ms));
      body.insertBefore(tr, body.firstChild);
    }
    while (body.rows.length > TRACE_ROWS) body.deleteRow(body.rows.length - 1);
  }

  // ---- the live stream ----
  let lastPlanCycle = -1;
  function onCycle(ev) {
    const d = JSON.parse(ev.data), now = Date.now();
    showItems(d.items, d.texts, now);
    showStations(d.stations);
    showStats(d.stats);
    addTrace(d.exchanges || []);
    if (planShown && d.stats.cycleMs != null && d.cycle - lastPlanCycle >= 20) {
      lastPlanCycle = d.cycle;
      planShown.measuredCycleMs = d.stats.cycleMs;
      showPlan(planShown);
    }
    const live = $('live');
    text(live, (d.quiet ? 'no cycle completing' : 'live') + ', cycle ' + d.cycle);
    live.className = d.quiet ? 'live-off' : 'live-on';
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
    es.onerror = () => { const live = $('live'); live.textContent = 'disconnected, retrying'; live.className = 'live-off'; };
  }
  fetch('/api/stats').then((r) => r.json()).then(showStats).catch(() => {});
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
