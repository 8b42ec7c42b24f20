// talmo-host serve end to end: the JSON API with a plain HTTP client, and the
// page in headless Chromium, both against talmo-plcsim --live on a
// pseudo-terminal. Paths come from CTest: TALMO_HOST, TALMO_PLCSIM,
// TALMO_DRIVER, TALMO_ARTIFACTS (where the screenshot goes).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync, existsSync, readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import puppeteer from 'puppeteer-core';

const HOST = process.env.TALMO_HOST;
const SIM = process.env.TALMO_PLCSIM;
const DRIVER = process.env.TALMO_DRIVER;
const ARTIFACTS = process.env.TALMO_ARTIFACTS || join(tmpdir(), 'talmo-web-artifacts');
const TOKEN = 'test-token-0123456789';
// Waits are bounded so a broken build fails instead of hanging; they judge
// nothing about speed.
const WAIT_MS = 20000;

// The first line a process prints that matches `pattern`.
function lineOf(proc, pattern) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`no line ${pattern} in: ${seen}`)), WAIT_MS);
    proc.stdout.on('data', (chunk) => {
      seen += chunk;
      const m = seen.match(pattern);
      if (m) { clearTimeout(timer); resolve(m); }
    });
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`exited ${code} before ${pattern}: ${seen}`)); });
  });
}

async function startSimulator(memory, { wireTime = true } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'talmo-sim-'));
  const file = join(dir, 'memory.txt');
  writeFileSync(file, memory);
  // --wire-time: replies take as long as at 9600 baud, so cycles come at the
  // pace of a real link.
  const args = ['--live', '--memory', file, ...(wireTime ? ['--wire-time'] : [])];
  const proc = spawn(SIM, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const [path] = await lineOf(proc, /^\S+/);
  return { proc, path };
}

async function startServe(pty, extra, items) {
  const args = ['serve', '--driver', DRIVER, '--port', pty, '--listen', '127.0.0.1:0', ...extra, ...items];
  const proc = spawn(HOST, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (c) => { stderr += c; });
  const [, url] = await lineOf(proc, /serving (http:\/\/\S+)\//);
  return { proc, url, stderr: () => stderr };
}

function stop(proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve(proc.exitCode);
  return new Promise((resolve) => { proc.on('exit', (code) => resolve(code)); proc.kill('SIGTERM'); });
}

async function json(url, init) {
  const r = await fetch(url, init);
  const text = await r.text();
  let body;
  assert.doesNotThrow(() => { body = JSON.parse(text); }, `not JSON from ${url}: ${text}`);
  return { status: r.status, type: r.headers.get('content-type'), body };
}

async function until(what, fn) {
  const end = Date.now() + WAIT_MS;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`never came: ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The value the simulator's memory holds, read back with talmo-host read
// once nothing else uses the port.
function readBack(pty, item) {
  const out = execFileSync(HOST, ['read', '--driver', DRIVER, '--port', pty, '--json', item], { encoding: 'utf8' });
  return JSON.parse(out).items[0].values;
}

// One raw request, for what fetch will not send: answers the status line, or
// 'closed' when the server hung up first.
function rawRequest(url, head, body) {
  const { port } = new URL(url);
  return new Promise((resolve) => {
    const socket = net.connect(Number(port), '127.0.0.1');
    let got = '';
    socket.on('data', (c) => { got += c; });
    socket.on('error', () => {});
    socket.on('close', () => resolve(got.split('\r\n')[0] || 'closed'));
    socket.write(head);
    if (body) socket.write(body, () => socket.end());
  });
}

describe('the JSON API', () => {
  let sim;
  let serve;
  const items = ['D0:4', 'D100@s16', 'M0:8'];
  before(async () => {
    sim = await startSimulator('D100=7\n');
    serve = await startServe(sim.path, ['--allow-writes', '--token', TOKEN], items);
    await until('a read cycle', async () => (await json(`${serve.url}/api/stats`)).body.cycles > 1);
  });
  after(async () => { await stop(serve.proc); await stop(sim.proc); });

  test('every endpoint answers JSON of its shape', async () => {
    const values = await json(`${serve.url}/api/values`);
    assert.equal(values.status, 200);
    assert.match(values.type, /application\/json/);
    assert.deepEqual(values.body.items.map((i) => i.item), items);
    for (const i of values.body.items) {
      assert.deepEqual(Object.keys(i).sort(), ['age_ms', 'format', 'item', 'raw', 'station', 'status', 'values']);
      assert.equal(i.status, 'ok');
    }
    assert.deepEqual(values.body.items[1].values, [7]); // the simulator's D100

    const stats = await json(`${serve.url}/api/stats`);
    assert.equal(stats.body.portOpen, true);
    assert.equal(stats.body.writesAllowed, true);
    assert.ok(stats.body.good > 0 && stats.body.frames >= stats.body.good);

    const stations = (await json(`${serve.url}/api/stations`)).body.stations;
    assert.equal(stations.length, 1);
    assert.equal(stations[0].station, 1);
    assert.equal(stations[0].state, 'ok');
    assert.ok(stations[0].good > 0 && stations[0].requests >= stations[0].good);

    const plan = (await json(`${serve.url}/api/plan`)).body;
    assert.ok(plan.plan.merged.frames >= 2); // D and M cannot share a frame
    assert.ok(plan.predictedCycleMs > 0);
    assert.ok(plan.measuredCycleMs > 0);

    const trace = (await json(`${serve.url}/api/trace`)).body.exchanges;
    assert.ok(trace.length > 0 && trace.length <= 200);
    assert.equal(trace.at(-1).result, 'good');
    assert.match(trace.at(-1).request, /^<STX>/);

    assert.deepEqual((await json(`${serve.url}/api/writes`)).body.writes, []);
    for (const path of ['/api/capture', '/api/log']) {
      const r = await json(`${serve.url}${path}`);
      assert.equal(r.status, 404);
      assert.match(r.body.error, /no --(capture|log) FILE/);
    }
  });

  test('the event stream sends one state per read cycle', async () => {
    const controller = new AbortController();
    const r = await fetch(`${serve.url}/api/events`, { signal: controller.signal });
    assert.equal(r.status, 200);
    assert.match(r.headers.get('content-type'), /text\/event-stream/);
    const reader = r.body.getReader();
    const events = [];
    let buffer = '';
    while (events.length < 3) {
      const { value, done } = await reader.read();
      assert.ok(!done, 'the stream ended');
      buffer += Buffer.from(value).toString('utf8');
      let cut;
      while ((cut = buffer.indexOf('\n\n')) >= 0) {
        const block = buffer.slice(0, cut);
        buffer = buffer.slice(cut + 2);
        const data = block.split('\n').find((l) => l.startsWith('data: '));
        if (block.includes('event: cycle') && data) events.push(JSON.parse(data.slice(6)));
      }
    }
    controller.abort();
    for (let i = 1; i < events.length; i++) assert.ok(events[i].cycle > events[i - 1].cycle);
    for (const e of events) {
      assert.deepEqual(e.items.map((i) => i.item), items);
      assert.equal(e.texts.length, items.length);
      assert.equal(e.stations[0].station, 1);
    }
  });

  test('bad requests get a 4xx JSON error and the server goes on', async () => {
    const post = (body, headers = {}) => json(`${serve.url}/api/write`, {
      method: 'POST', body, headers: { Authorization: `Bearer ${TOKEN}`, 'Content-Type': 'application/json', ...headers },
    });
    const cases = [
      ['unknown path', () => json(`${serve.url}/api/nothing`), 404, /no such path/],
      ['wrong method', () => json(`${serve.url}/api/values`, { method: 'POST', body: '{}' }), 405, /takes GET/],
      ['write by GET', () => json(`${serve.url}/api/write`), 405, /takes POST/],
      ['bad JSON', () => post('{"item": "D100", '), 400, /bad JSON/],
      ['not an object', () => post('[1, 2]'), 400, /JSON object/],
      ['no item', () => post('{"value": 1}'), 400, /"item"/],
      ['no value', () => post('{"item": "D100"}'), 400, /"value"/],
      ['bad item', () => post('{"item": "Q5", "value": 1}'), 400, /bad write/],
      ['out of range', () => post('{"item": "D100@s16", "value": 40000}'), 400, /s16/],
      ['an input', () => post('{"item": "X0", "value": 1}'), 400, /inputs/],
      ['another station', () => post('{"item": "7:D100", "value": 1}'), 400, /station 7/],
      ['no token', () => post('{"item": "D100", "value": 1}', { Authorization: '' }), 403, /token/],
      ['wrong token', () => post('{"item": "D100", "value": 1}', { Authorization: 'Bearer nope' }), 403, /token/],
      ['body over the limit', () => post(JSON.stringify({ item: 'D100', value: 'x'.repeat(20000) })), 413, /too large/],
      ['URL over the limit', () => json(`${serve.url}/api/values?${'a'.repeat(5000)}`), 414, /URL/],
    ];
    for (const [name, run, status, message] of cases) {
      const r = await run();
      assert.equal(r.status, status, name);
      assert.match(r.body.error, message, name);
    }
    // A megabyte is cut off before it is all read: 413 or a closed line.
    const big = 'x'.repeat(1 << 20);
    const line = await rawRequest(serve.url, `POST /api/write HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ${big.length}\r\n\r\n`, big);
    assert.match(line, /^(HTTP\/1\.1 413|closed)/);
    // Headers that never end are cut off too.
    const endless = await rawRequest(serve.url, `GET /api/values HTTP/1.1\r\nX-Pad: ${'y'.repeat(200000)}`, '\r\n');
    assert.match(endless, /^(HTTP\/1\.1 413|closed)/);
    // Nothing written by any of them.
    assert.deepEqual((await json(`${serve.url}/api/writes`)).body.writes, []);
    assert.equal((await json(`${serve.url}/api/values`)).status, 200);
  });

  test('50 clients at once while the link runs', async () => {
    const before = (await json(`${serve.url}/api/stats`)).body.cycles;
    const paths = ['/api/values', '/api/stats', '/api/stations', '/api/plan', '/api/trace'];
    const all = await Promise.all(Array.from({ length: 50 }, (_, i) => json(`${serve.url}${paths[i % paths.length]}`)));
    for (const r of all) assert.equal(r.status, 200);
    for (const r of all.filter((_, i) => i % paths.length === 0)) assert.equal(r.body.items.length, items.length);
    await until('more read cycles', async () => (await json(`${serve.url}/api/stats`)).body.cycles > before + 2);
  });

  test('a write with the token lands in the PLC and reports its FinishCallBack', async () => {
    const r = await json(`${serve.url}/api/write`, {
      method: 'POST', headers: { Authorization: `Bearer ${TOKEN}` }, body: JSON.stringify({ item: 'D100@s16', value: -5 }),
    });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    assert.equal(r.body.ok, true);
    assert.equal(r.body.write, 'D100@s16=-5');
    assert.deepEqual(r.body.finish, [{ id1: 0, id2: 100, result: 1 }]);
    await until('D100 read back as -5', async () => (await json(`${serve.url}/api/values`)).body.items[1].values[0] === -5);
    const log = (await json(`${serve.url}/api/writes`)).body.writes;
    assert.equal(log.length, 1);
    assert.equal(log[0].write, 'D100@s16=-5');
    // The PLC's own memory, with the panel gone.
    await stop(serve.proc);
    assert.match(serve.stderr(), /stopped by SIGTERM/);
    assert.deepEqual(readBack(sim.path, 'D100@s16'), [-5]);
  });
});

// The descriptors a process holds now.
function descriptors(pid) {
  return readdirSync(`/proc/${pid}/fd`).length;
}

// A connection from `from` (a loopback address); resolves once connected.
function connectFrom(url, from) {
  const { port } = new URL(url);
  return new Promise((resolve, reject) => {
    const socket = net.connect({ port: Number(port), host: '127.0.0.1', localAddress: from });
    socket.on('connect', () => resolve(socket));
    socket.on('error', reject);
  });
}

// What the server sends until it closes the connection (within WAIT_MS).
function untilClosed(socket) {
  return new Promise((resolve, reject) => {
    let got = '';
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`the server kept the connection open; it sent: ${got.slice(0, 200)}`));
    }, WAIT_MS);
    socket.on('data', (c) => { got += c; });
    socket.on('error', () => {});
    socket.on('close', () => { clearTimeout(timer); resolve(got); });
  });
}

describe('clients that would make serve hold memory', () => {
  let sim;
  let serve;
  let rest;
  before(async () => {
    // No --wire-time and a large block: big events, fast, so a client that
    // does not read falls behind soon.
    sim = await startSimulator('', { wireTime: false });
    serve = await startServe(sim.path, ['--max-clients', '8', '--max-clients-per-address', '4',
      '--request-timeout', '1000', '--idle-timeout', '2000'], ['D0:2000']);
    await until('a read cycle', async () => (await json(`${serve.url}/api/stats`)).body.cycles > 1);
    // fetch's own connections end before the descriptors are counted.
    await until('fetch\'s connections closed', async () => {
      rest = descriptors(serve.proc.pid);
      await new Promise((r) => setTimeout(r, 2500));
      return descriptors(serve.proc.pid) === rest;
    });
  });
  after(async () => { await stop(serve.proc); await stop(sim.proc); });

  test('one that never reads its event stream is cut off, and its descriptor released', async () => {
    const socket = await connectFrom(serve.url, '127.0.0.1');
    socket.pause(); // reads nothing from here on
    socket.write('GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
    await until('the stream held', async () => descriptors(serve.proc.pid) === rest + 1);
    await until('the stream cut off', async () => descriptors(serve.proc.pid) === rest);
    // What it left unread ends: serve closed it.
    const closed = untilClosed(socket);
    socket.resume();
    assert.match(await closed, /^HTTP\/1\.1 200[\s\S]*event: cycle/);
  });

  test('a request head sent a byte at a time is answered 408 and closed; an idle one is closed', async () => {
    const slow = await connectFrom(serve.url, '127.0.0.1');
    const slowAnswer = untilClosed(slow);
    slow.write('GET /api/values HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ');
    const drip = setInterval(() => { if (!slow.destroyed) slow.write('a'); }, 100);
    const idle = await connectFrom(serve.url, '127.0.0.1');
    try {
      assert.match(await slowAnswer, /^HTTP\/1\.1 408/);
      assert.equal(await untilClosed(idle), '');
    } finally {
      clearInterval(drip);
    }
    await until('their descriptors released', async () => descriptors(serve.proc.pid) === rest);
  });

  test('connections over the caps are answered 503, and the rest go on', async () => {
    const held = [];
    for (let i = 0; i < 4; i++) held.push(await connectFrom(serve.url, '127.0.0.1'));
    const perAddress = await untilClosed(await connectFrom(serve.url, '127.0.0.1'));
    assert.match(perAddress, /^HTTP\/1\.1 503[\s\S]*from one address \(at most 4\)/);
    for (let i = 0; i < 4; i++) held.push(await connectFrom(serve.url, '127.0.0.2'));
    const total = await untilClosed(await connectFrom(serve.url, '127.0.0.3'));
    assert.match(total, /^HTTP\/1\.1 503[\s\S]*too many connections \(at most 8\)/);
    for (const s of held) s.destroy();
    await until('the held ones released', async () => descriptors(serve.proc.pid) === rest);
    assert.equal((await json(`${serve.url}/api/values`)).status, 200);
  });
});

describe('downloads', () => {
  test('stream the file whole, four at once at most', async () => {
    const sim = await startSimulator('');
    const dir = mkdtempSync(join(tmpdir(), 'talmo-log-'));
    const log = join(dir, 'cycles.jsonl');
    // 8 MiB of earlier rows: many chunks, and more than a socket buffer.
    const row = `${JSON.stringify({ time: '2027-01-01T00:00:00.000+00:00', items: [], pad: 'x'.repeat(100) })}\n`;
    writeFileSync(log, row.repeat(Math.ceil((8 << 20) / row.length)));
    const serve = await startServe(sim.path, ['--log', log], ['D0:2']);
    try {
      await until('a read cycle', async () => (await json(`${serve.url}/api/stats`)).body.cycles > 1);
      // Four that read their first bytes and then nothing hold the four
      // places.
      const stalled = [];
      for (let i = 0; i < 4; i++) {
        const socket = await connectFrom(serve.url, '127.0.0.1');
        const head = new Promise((resolve) => socket.once('data', (c) => { socket.pause(); resolve(String(c)); }));
        socket.write('GET /api/log HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
        assert.match(await head, /^HTTP\/1\.1 200/);
        stalled.push(socket);
      }
      const fifth = await json(`${serve.url}/api/log`);
      assert.equal(fifth.status, 503);
      assert.match(fifth.body.error, /too many downloads at once \(at most 4\)/);
      for (const s of stalled) s.destroy();
      // A place comes free: the whole file as it was when asked for.
      const r = await until('a download taken', async () => {
        const x = await fetch(`${serve.url}/api/log`);
        return x.status === 200 ? x : (await x.text(), false);
      });
      const length = Number(r.headers.get('content-length'));
      const body = Buffer.from(await r.arrayBuffer());
      assert.equal(body.length, length);
      assert.ok(length >= 8 << 20);
      assert.ok(readFileSync(log).subarray(0, length).equals(body), 'the bytes of the file');
    } finally {
      await stop(serve.proc);
      await stop(sim.proc);
    }
  });
});

describe('serve stopped with a write in flight', () => {
  test('answers the waiting client 503 and counts the write', async () => {
    // Station 2 never answers; a long time-out keeps its write unsettled.
    const sim = await startSimulator('');
    const serve = await startServe(sim.path, ['--allow-writes', '--token', TOKEN, '--multi-station',
      '--timeout', '10000'], ['D0:2']);
    try {
      await until('a read cycle', async () => (await json(`${serve.url}/api/stats`)).body.cycles > 1);
      const answer = json(`${serve.url}/api/write`, {
        method: 'POST', headers: { Authorization: `Bearer ${TOKEN}` }, body: '{"item": "2:D5", "value": 1}',
      });
      await until('the write on the line', async () =>
        (await json(`${serve.url}/api/stations`)).body.stations.some((st) => st.station === 2 && st.requests > 0));
      const exited = new Promise((resolve) => serve.proc.on('exit', (code) => resolve(code)));
      serve.proc.kill('SIGINT');
      const r = await answer;
      assert.equal(r.status, 503);
      assert.equal(r.body.write, '2:D5=1');
      assert.match(r.body.error, /stopped by SIGINT before the write was settled/);
      await exited;
      assert.match(serve.stderr(), /stopped by SIGINT: 1 queued write was not sent/);
      assert.match(serve.stderr(), /write 2:D5=1 failed: serve stopped by SIGINT/);
    } finally {
      await stop(serve.proc);
      await stop(sim.proc);
    }
  });
});

describe('serve --verify-writes', () => {
  test('a write is read back, also while --interval holds the read cycles apart', async () => {
    const sim = await startSimulator('D100=7\n');
    // One read cycle a minute: the read-back must not wait for the next.
    const serve = await startServe(sim.path, ['--allow-writes', '--token', TOKEN, '--verify-writes', '--interval', '60000'], ['D100@s16']);
    try {
      await until('the first read cycle', async () => (await json(`${serve.url}/api/stats`)).body.cycles >= 1);
      const r = await json(`${serve.url}/api/write`, {
        method: 'POST', headers: { Authorization: `Bearer ${TOKEN}` }, body: JSON.stringify({ item: 'D100@s16', value: -9 }),
      });
      assert.equal(r.status, 200, JSON.stringify(r.body));
      assert.equal(r.body.ok, true);
      assert.equal(r.body.outcome, 'written and read back (1 frame)');
      // The read-back's own reports are not the write's.
      assert.deepEqual(r.body.finish, [{ id1: 0, id2: 100, result: 1 }]);
      await stop(serve.proc);
      assert.deepEqual(readBack(sim.path, 'D100@s16'), [-9]);
    } finally {
      await stop(serve.proc);
      await stop(sim.proc);
    }
  });
});

describe('serve without --allow-writes, with --log', () => {
  test('refuses every write with 403 and offers the log', async () => {
    const sim = await startSimulator('');
    const dir = mkdtempSync(join(tmpdir(), 'talmo-log-'));
    const log = join(dir, 'cycles.csv');
    const serve = await startServe(sim.path, ['--log', log], ['D0:2']);
    try {
      await until('a read cycle', async () => (await json(`${serve.url}/api/stats`)).body.cycles > 1);
      const r = await json(`${serve.url}/api/write`, {
        method: 'POST', headers: { Authorization: `Bearer ${TOKEN}` }, body: '{"item": "D0", "value": 1}',
      });
      assert.equal(r.status, 403);
      assert.match(r.body.error, /--allow-writes/);
      const file = await fetch(`${serve.url}/api/log`);
      assert.equal(file.status, 200);
      assert.match(file.headers.get('content-disposition'), /cycles\.csv/);
      assert.match(await file.text(), /^time,D0\[0\],D0\[1\]\n/);
      // The page's values are read on the main thread while the loop's
      // thread makes the log's rows from the same items (a race a
      // ThreadSanitizer build reports, if there is one).
      const rows = () => readFileSync(log, 'utf8').split('\n').length;
      const before = rows();
      for (let round = 0; round < 20; round++) {
        const all = await Promise.all(Array.from({ length: 10 }, () => json(`${serve.url}/api/values`)));
        for (const v of all) assert.equal(v.body.items?.length, 1, JSON.stringify(v));
      }
      await until('more rows logged', async () => rows() > before + 2);
    } finally {
      await stop(serve.proc);
      await stop(sim.proc);
    }
  });
});

function chromiumPath() {
  for (const name of ['chromium', 'chromium-browser']) {
    try { return execFileSync('which', [name], { encoding: 'utf8' }).trim(); } catch { /* next */ }
  }
  throw new Error('no chromium on PATH');
}

describe('the page in Chromium', () => {
  let sim;
  let serve;
  let browser;
  let page;
  before(async () => {
    // Found first, so a missing browser fails the suite by name and leaves no
    // simulator or server running behind it.
    const executablePath = chromiumPath();
    sim = await startSimulator('D100=3\n');
    serve = await startServe(sim.path, ['--allow-writes', '--token', TOKEN], ['D0:4', 'D100@s16', 'M0:8', '32CV200']);
    const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', `--user-data-dir=${mkdtempSync(join(tmpdir(), 'talmo-chromium-'))}`];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    browser = await puppeteer.launch({ executablePath, headless: true, args, defaultViewport: { width: 1280, height: 900 } });
    page = await browser.newPage();
  });
  after(async () => {
    if (browser) await browser.close();
    if (serve) await stop(serve.proc);
    if (sim) await stop(sim.proc);
  });

  test('the first HTML lists the items before any script runs', async () => {
    const html = await (await fetch(`${serve.url}/`)).text();
    for (const item of ['D0:4', 'D100@s16', 'M0:8', '32CV200']) assert.ok(html.includes(`<td class="item">${item}</td>`), item);
    assert.ok(!/src="https?:/.test(html) && !/href="https?:/.test(html), 'nothing from elsewhere');
  });

  test('values move, the trend grows, a write from the form lands, a silent PLC turns stale', async () => {
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    await page.goto(`${serve.url}/`);
    const d0 = () => page.$eval('#items tbody tr[data-index="0"] .values', (td) => td.textContent);
    await page.waitForFunction(() => document.querySelector('#live').className === 'live-on', { timeout: WAIT_MS });
    const first = await d0();
    await page.waitForFunction((f) => document.querySelector('#items tbody tr[data-index="0"] .values').textContent !== f,
      { timeout: WAIT_MS }, first);

    const points = () => page.$eval('#trend', (c) => Number(c.dataset.points));
    await page.waitForFunction(() => Number(document.querySelector('#trend').dataset.points) > 2, { timeout: WAIT_MS });
    const before = await points();
    await page.waitForFunction((b) => Number(document.querySelector('#trend').dataset.points) > b, { timeout: WAIT_MS }, before);
    assert.equal(await page.$eval('#stations tbody tr .state span', (s) => s.textContent), 'ok');
    await page.waitForFunction(() => document.querySelectorAll('#trace tbody tr').length > 0, { timeout: WAIT_MS });

    // Without the token: refused.
    await page.type('#write-item', 'D100@s16');
    await page.type('#write-value', '-12');
    await page.type('#write-token', 'not-the-token');
    await page.click('#write-form button');
    await page.waitForFunction(() => document.querySelector('#write-result').dataset.status, { timeout: WAIT_MS });
    assert.equal(await page.$eval('#write-result', (p) => p.dataset.status), '403');
    // With it: written, shown in the table.
    await page.$eval('#write-result', (p) => { delete p.dataset.status; });
    await page.$eval('#write-token', (i) => { i.value = ''; });
    await page.type('#write-token', TOKEN);
    await page.click('#write-form button');
    await page.waitForFunction(() => document.querySelector('#write-result').dataset.status, { timeout: WAIT_MS });
    assert.equal(await page.$eval('#write-result', (p) => p.dataset.status), '200');
    await page.waitForFunction(() => document.querySelector('#items tbody tr[data-index="1"] .values').textContent === '-12',
      { timeout: WAIT_MS });
    assert.match(await page.$eval('#write-log', (l) => l.textContent), /D100@s16=-12: written/);

    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: join(ARTIFACTS, 'serve-panel.png'), fullPage: true });
    assert.ok(existsSync(join(ARTIFACTS, 'serve-panel.png')));

    // The PLC stops answering: every value turns stale on the page.
    await stop(sim.proc);
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#items .status span')).every((s) => s.textContent === 'stale'),
      { timeout: WAIT_MS });
    await page.waitForFunction(() => document.querySelector('#stations tbody tr .state span').textContent === 'stale',
      { timeout: WAIT_MS });
    await page.screenshot({ path: join(ARTIFACTS, 'serve-panel-stale.png'), fullPage: true });

    const origin = new URL(serve.url).origin;
    assert.deepEqual(requests.filter((u) => !u.startsWith(origin)), [], 'every request went to the panel');
  });
});

describe('the panel an operator keeps open', () => {
  let sim;
  let serve;
  let browser;
  let page;
  const shot = (name) => { mkdirSync(ARTIFACTS, { recursive: true }); return page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage: true }); };
  const trend = () => page.evaluate(() => window.talmoTrend());
  const byItem = async () => Object.fromEntries((await trend()).map((c) => [c.item, c]));
  before(async () => {
    const executablePath = chromiumPath();
    sim = await startSimulator('D100=3\n');
    serve = await startServe(sim.path, [], ['D0:4', 'M0:8', '32CV200', 'D100@s16']);
    const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', `--user-data-dir=${mkdtempSync(join(tmpdir(), 'talmo-chromium-'))}`];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    browser = await puppeteer.launch({ executablePath, headless: true, args, defaultViewport: { width: 1280, height: 900 } });
    page = await browser.newPage();
    await page.goto(`${serve.url}/`);
    await page.waitForFunction(() => document.querySelector('#live').className === 'live-on', { timeout: WAIT_MS });
  });
  after(async () => {
    if (browser) await browser.close();
    if (serve) await stop(serve.proc);
    if (sim) await stop(sim.proc);
  });

  test('the trend: a series per element, a scale per item, bits as steps on their own bands, a local time axis', async () => {
    // D0:4 is ticked by default; the others are ticked here.
    for (const i of [1, 2, 3]) await page.click(`#items tbody tr[data-index="${i}"] .pick`);
    await page.waitForFunction(() => window.talmoTrend().length === 4 && window.talmoTrend().every((c) => c.yRange && c.rows > 2),
      { timeout: WAIT_MS });
    const c = await byItem();
    assert.deepEqual(c['D0:4'].labels, ['time', 'D0:4 [0]', 'D0:4 [1]', 'D0:4 [2]', 'D0:4 [3]']);
    assert.deepEqual(c['M0:8'].labels, ['time', ...Array.from({ length: 8 }, (_, k) => `M0:8 [${k}]`)]);
    assert.deepEqual(c['32CV200'].labels, ['time', '32CV200']);
    assert.equal(c['M0:8'].bits, true);
    assert.equal(c['M0:8'].stepPlot, true);
    assert.equal(c['D0:4'].stepPlot, false);
    // Eight bands of 1.5 for the bits; D100 (3 all along) on a scale of its
    // own, not the moving words' one.
    assert.ok(c['M0:8'].yRange[0] < 0 && c['M0:8'].yRange[1] > 7 * 1.5 && c['M0:8'].yRange[1] < 13, JSON.stringify(c['M0:8'].yRange));
    const d100 = c['D100@s16'].yRange;
    assert.ok(d100[0] <= 3 && d100[1] >= 3 && d100[1] - d100[0] < 10, JSON.stringify(d100));
    // The moving words' scale follows them, D100's stays.
    await page.waitForFunction(() => window.talmoTrend().find((x) => x.item === 'D0:4').yRange[1] > 20, { timeout: WAIT_MS });
    assert.deepEqual((await byItem())['D100@s16'].yRange, d100);
    // Time on x: the live window, a minute ending now, labelled in local time.
    const now = await page.evaluate(() => Date.now());
    for (const one of Object.values(c)) {
      assert.equal(one.xAxisIsTime, true);
      assert.ok(Math.abs(one.xRange[1] - now) < 5000 && Math.abs(one.xRange[1] - one.xRange[0] - 60000) < 1000, JSON.stringify(one.xRange));
    }
    const labels = await page.$$eval('#trend .dygraph-axis-label-x', (els) => els.map((e) => e.textContent));
    assert.ok(labels.length > 0 && labels.every((t) => /^\d\d:\d\d(:\d\d)?$/.test(t)), JSON.stringify(labels));
    // Hover: the read-out names the time and each series' value.
    const plot = await page.$('.chart[data-item="32CV200"] .plot');
    await plot.evaluate((el) => el.scrollIntoView({ block: 'center' }));
    const box = await plot.boundingBox();
    await page.mouse.move(box.x + box.width - 20, box.y + box.height / 2);
    await page.waitForFunction(() => /\d\d:\d\d:\d\d\.\d{3} {2}32CV200: \d+/.test(document.querySelector('.chart[data-item="32CV200"] .chart-legend').textContent),
      { timeout: WAIT_MS });
    await shot('trend');
  });

  test('the ticked items, the window and the history survive a reload', async () => {
    await page.select('#window', '300');
    await page.waitForFunction(() => window.talmoTrend().length === 4 && window.talmoTrend()[0].rows > 10, { timeout: WAIT_MS });
    const kept = await until('points kept', async () => {
      const h = await json(`${serve.url}/api/history?item=${encodeURIComponent('D0:4')}`);
      return h.body.points?.length > 10 && h;
    });
    assert.equal(kept.status, 200);
    assert.equal(kept.body.elements, 4);
    // A point is the time and the four numbers, or the time and null (a gap).
    assert.ok(kept.body.points.length > 10, JSON.stringify(kept.body).slice(0, 300));
    for (const p of kept.body.points) assert.ok(typeof p[0] === 'number' && (p.length === 5 || (p.length === 2 && p[1] === null)), JSON.stringify(p));
    assert.ok(kept.body.points.some((p) => p.length === 5));
    const since = kept.body.points.at(-3)[0];
    const later = await json(`${serve.url}/api/history?item=D0:4&since=${since}`);
    assert.ok(later.body.points.length >= 2 && later.body.points.every((p) => p[0] > since));
    for (const [url, status] of [['/api/history', 400], ['/api/history?item=D9', 404], ['/api/history?item=D0:4&since=soon', 400]]) {
      assert.equal((await json(`${serve.url}${url}`)).status, status, url);
    }
    await page.reload();
    // Drawn from the server's history before many live points came.
    await page.waitForFunction(() => window.talmoTrend().length === 4 && window.talmoTrend().every((c) => c.history > 10 && c.xRange),
      { timeout: WAIT_MS });
    const c = await byItem();
    assert.deepEqual(Object.keys(c).sort(), ['32CV200', 'D0:4', 'D100@s16', 'M0:8']);
    assert.equal(await page.$eval('#window', (s) => s.value), '300');
    assert.ok(Math.abs(c['D0:4'].xRange[1] - c['D0:4'].xRange[0] - 300000) < 1000);
    assert.deepEqual(await page.$$eval('#items .pick', (b) => b.map((x) => x.checked)), [true, true, true, true]);
  });

  test('the trace shows each exchange once, newest first, with its time', async () => {
    await page.reload();
    await page.waitForFunction(() => document.querySelectorAll('#trace tbody tr').length > 40, { timeout: WAIT_MS });
    await new Promise((r) => setTimeout(r, 1000)); // more events on top of the first answer
    const ns = await page.$$eval('#trace tbody tr', (trs) => trs.map((tr) => Number(tr.dataset.n)));
    assert.equal(new Set(ns).size, ns.length, 'no exchange twice');
    assert.deepEqual(ns, [...ns].sort((a, b) => b - a), 'newest first');
    const times = await page.$$eval('#trace tbody td.time', (tds) => tds.map((t) => [t.textContent, t.title]));
    assert.ok(times.every(([t, iso]) => /^\d\d:\d\d:\d\d\.\d{3}$/.test(t) && /(Z|[+-]\d\d:\d\d)$/.test(iso)), JSON.stringify(times.slice(0, 3)));
  });

  test('no sideways scroll at 390 and 768 px', async () => {
    for (const width of [390, 768]) {
      await page.setViewport({ width, height: 900 });
      await page.waitForFunction(() => document.querySelectorAll('#trace tbody tr').length > 0, { timeout: WAIT_MS });
      const over = await page.evaluate(() => {
        const page = document.documentElement.scrollWidth - document.documentElement.clientWidth;
        const boxes = Array.from(document.querySelectorAll('.scroll')).map((d) => d.scrollWidth - d.clientWidth);
        return [page, ...boxes];
      });
      assert.ok(over.every((x) => x <= 0), `${width} px: ${JSON.stringify(over)}`);
      await shot(`panel-${width}`);
    }
    await page.setViewport({ width: 1280, height: 900 });
  });

  test('banners: the PLC stopped, then the server; states worded apart, gaps in the trend', async () => {
    const gapsBefore = (await byItem())['D0:4'].gapRows;
    await stop(sim.proc);
    await page.waitForFunction(() => !document.querySelector('#banner').hidden, { timeout: WAIT_MS });
    const plc = await page.$eval('#banner', (b) => [b.dataset.state, b.textContent]);
    assert.ok(['port gone', 'no cycle completes'].includes(plc[0]), plc[0]);
    assert.match(plc[1], /since \d\d:\d\d:\d\d \(UTC[+-]\d\d:\d\d\)/);
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#items .status span')).every((s) => s.textContent === 'stale'),
      { timeout: WAIT_MS });
    assert.match(await page.$eval('#counters dd[data-key="cycle"]', (d) => `${d.className} ${d.textContent}`), /^not-live .*not live/);
    await page.waitForFunction((g) => window.talmoTrend().find((c) => c.item === 'D0:4').gapRows > g, { timeout: WAIT_MS }, gapsBefore);
    const colours = await page.$$eval('#items .status span, #stations .state span', (s) => s.map((x) => [x.textContent, getComputedStyle(x).backgroundColor]));
    await shot('panel-plc-stopped');

    await stop(serve.proc);
    await page.waitForFunction(() => document.querySelector('#banner').dataset.state === 'server gone', { timeout: WAIT_MS });
    assert.match(await page.$eval('#banner', (b) => b.textContent), /Server gone.*since \d\d:\d\d:\d\d/);
    const gone = await page.$$eval('#items .status span', (s) => s.map((x) => [x.textContent, getComputedStyle(x).backgroundColor]));
    assert.ok(gone.every(([t]) => t === 'server gone'));
    // One colour per word.
    const byWord = new Map();
    for (const [word, colour] of [...colours, ...gone]) {
      assert.equal(byWord.get(word) ?? colour, colour, word);
      byWord.set(word, colour);
    }
    assert.equal(new Set(byWord.values()).size, byWord.size, JSON.stringify([...byWord]));
    await shot('panel-server-stopped');
  });
});

describe('the Host header', () => {
  test('only the listen address, localhost and --allow-host names are answered; others get 421', async () => {
    const sim = await startSimulator('');
    const serve = await startServe(sim.path, ['--allow-host', 'panel.plant.lan'], ['D0:2']);
    try {
      const { port } = new URL(serve.url);
      // The status line of one request with that Host.
      const ask = (host) => new Promise((resolve, reject) => {
        const socket = net.connect(Number(port), '127.0.0.1');
        let got = '';
        socket.on('data', (c) => { got += c; if (got.includes('\r\n')) { socket.destroy(); resolve(got.split('\r\n')[0]); } });
        socket.on('error', reject);
        socket.write(`GET /api/values HTTP/1.1\r\nHost: ${host}\r\n\r\n`);
      });
      for (const [host, line] of [[`127.0.0.1:${port}`, /^HTTP\/1\.1 200/], [`localhost:${port}`, /^HTTP\/1\.1 200/],
        [`panel.plant.lan:${port}`, /^HTTP\/1\.1 200/], [`rebound.example:${port}`, /^HTTP\/1\.1 421/],
        [`127.0.0.1.rebound.example:${port}`, /^HTTP\/1\.1 421/]]) {
        assert.match(await ask(host), line, host);
      }
      // A browser told that another name is 127.0.0.1 gets nothing of the panel.
      const executablePath = chromiumPath();
      const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', `--user-data-dir=${mkdtempSync(join(tmpdir(), 'talmo-chromium-'))}`,
        '--host-resolver-rules=MAP rebound.example 127.0.0.1'];
      if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
      const browser = await puppeteer.launch({ executablePath, headless: true, args });
      try {
        const page = await browser.newPage();
        const r = await page.goto(`http://rebound.example:${port}/api/values`);
        assert.equal(r.status(), 421);
        assert.match(await page.content(), /is not a name of this panel/);
        assert.doesNotMatch(await page.content(), /"items"/);
      } finally {
        await browser.close();
      }
    } finally {
      await stop(serve.proc);
      await stop(sim.proc);
    }
  });
});
