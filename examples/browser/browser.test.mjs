// Real-browser test of the client page against a real pm-server and FerretDB.
//
// Starts its own FerretDB and pm-server (port 22132: run it under
// `flock /tmp/pm-port-22132.lock`, as run-test.sh does), serves this folder
// from a second origin, and drives the page in headless Chromium through
// playwright-core. Stops everything it started, also on failure.
//
// Environment:
//   PM_SERVER_BINARY   pm-server (default /work/main/build/release/pm-server)
//   PM_VERIFY_BINARY   pm-verify, which makes the signing key (default: beside pm-server)
//   PM_FERRETDB        FerretDB (default /work/main/.tools/bin/ferretdb)
//   PM_CHROMIUM        Chromium (default: chromium on PATH)
//   PM_TEST_OUTPUT_DIR screenshots (default test-output/ beside this file)
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash, createPublicKey, verify as verifySignature } from 'node:crypto';
import { mkdtempSync, rmSync, mkdirSync, readFileSync, existsSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { instantMillis } from './tree.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(HERE, '../..');
const API_PORT = 22132;
const API = `http://127.0.0.1:${API_PORT}`;
const SERVER_BIN = process.env.PM_SERVER_BINARY || path.join(REPO, 'build/release/pm-server');
const VERIFY_BIN = process.env.PM_VERIFY_BINARY || path.join(path.dirname(SERVER_BIN), 'pm-verify');
const FERRETDB_BIN = process.env.PM_FERRETDB || path.join(REPO, '.tools/bin/ferretdb');
const OUTPUT_DIR = process.env.PM_TEST_OUTPUT_DIR || path.join(HERE, 'test-output');
const CHROMIUM_FLAGS = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

function findChromium() {
  if (process.env.PM_CHROMIUM) return process.env.PM_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch { /* try the next name */ }
  }
  throw new Error('no chromium on PATH (set PM_CHROMIUM)');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sha = (...parts) => {
  const h = createHash('sha256');
  for (const p of parts) h.update(p);
  return h.digest();
};

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const sock = net.connect({ port, host: '127.0.0.1' });
    sock.once('connect', () => { sock.destroy(); resolve(true); });
    sock.once('error', () => resolve(false));
  });
}

// Children this test started; killed on every way out.
const children = new Set();
function start(name, bin, args, env) {
  const child = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = [];
  const err = [];
  child.stdout.on('data', (b) => out.push(b));
  child.stderr.on('data', (b) => err.push(b));
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => {
    children.delete(child);
    resolve({ code, signal });
  }));
  child.once('error', (e) => err.push(Buffer.from(`spawn ${bin}: ${e.message}\n`)));
  child.stdoutText = () => Buffer.concat(out).toString('utf8');
  child.stderrText = () => Buffer.concat(err).toString('utf8');
  child.label = name;
  children.add(child);
  return child;
}
process.on('exit', () => {
  for (const c of children) c.kill('SIGKILL');
});

async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const done = await Promise.race([child.exited, sleep(5000).then(() => null)]);
  if (done === null) {
    child.kill('SIGKILL');
    await child.exited;
  }
}

async function waitFor(what, cond, child, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (child && (child.exitCode !== null || child.signalCode !== null)) {
      throw new Error(`${child.label} ended (${child.exitCode ?? child.signalCode}) while waiting for ${what}:\n${child.stderrText()}\n${child.stdoutText()}`);
    }
    if (await cond()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// A static server for this folder's page files only, on its own origin.
function startStatic(port) {
  const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };
  const allowed = new Set(['index.html', 'app.js', 'leaf.js', 'tree.js', 'bigjson.js', 'verify.js']);
  const server = createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    if (!allowed.has(name)) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not here');
      return;
    }
    res.writeHead(200, { 'Content-Type': types[path.extname(name)], 'Cache-Control': 'no-store' });
    res.end(readFileSync(path.join(HERE, name)));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

// The leaf hashes pm-server printed: each leaf text line, then "hash: ",
// then 32 hex bytes separated by blanks.
function printedLeafHashes(stdout) {
  const lines = stdout.split('\n');
  const found = [];
  for (let i = 0; i + 2 < lines.length; i++) {
    if (lines[i + 1] === 'hash: ' && /^([0-9a-f]{2} ){31}[0-9a-f]{2}$/.test(lines[i + 2]) && lines[i].startsWith('{"header":')) {
      found.push({ text: lines[i], hash: lines[i + 2].replaceAll(' ', '') });
    }
  }
  return found;
}

// The root a rebuild printed: "New root: " and then the hash as blank-separated bytes.
function printedNewRoots(stdout) {
  const lines = stdout.split('\n');
  const roots = [];
  for (let i = 0; i + 1 < lines.length; i++) {
    if (lines[i] === 'New root: ' && /^([0-9a-f]{2} ){31}[0-9a-f]{2}$/.test(lines[i + 1])) roots.push(lines[i + 1].replaceAll(' ', ''));
  }
  return roots;
}

// The data points the page creates. Listed (insertion) order differs from
// leaf order (creation time): "old" comes first as a leaf.
const POINTS = [
  { id: 'browser-a1', seq: '3', schema: 'step-count', time: '', body: '{"steps": 1200, "note": "walk"}' },
  { id: 'x<y&z "q" \\ é\u2028\u007f', seq: '9223372036854775807', schema: 'heart-rate', time: '2001-02-03T04:05:06.789+01:00', body: '{"bpm": 61.5}' },
  { id: 'lone \ud800 surrogate', seq: '-1', schema: 'heart-rate', time: '2030-01-01T00:00:00Z', body: '[1, 2]' },
];
const LEAF_ORDER = [1, 0, 2];

describe('browser client page', () => {
  let tmp;
  let ferret;
  let server;
  let staticServer;
  let browser;
  let page;
  let pageErrors = [];
  let keyFile;
  let vkey;

  // Clicks a button and waits for its status line to report one more run.
  async function run(button, status) {
    const before = await page.$eval(`#${status}`, (el) => Number(el.dataset.runs || 0));
    await page.click(`#${button}`);
    await page.waitForFunction(([id, n]) => Number(document.getElementById(id).dataset.runs || 0) > n, [status, before], { timeout: 30000 });
    return page.$eval(`#${status}`, (el) => ({ state: el.dataset.state, text: el.textContent }));
  }
  const text = (id) => page.$eval(`#${id}`, (el) => el.textContent);
  // Sets a field's value from inside the page, so that any JS string (a lone
  // surrogate included) reaches it unchanged.
  const setValue = (id, value) => page.$eval(`#${id}`, (el, v) => { el.value = v; }, value);

  async function computeLeaf(point) {
    await setValue('l-id', point.id);
    await setValue('l-seq', point.seq);
    const st = await run('leaf-btn', 'leaf-status');
    assert.equal(st.state, 'ok', st.text);
    return { text: await text('leaf-text'), hash: await text('leaf-hash') };
  }

  async function ask(hex) {
    await setValue('q-hash', hex);
    const st = await run('query-btn', 'query-status');
    return { status: st, answer: await text('query-result') };
  }

  before(async () => {
    for (const [what, p] of [['pm-server', SERVER_BIN], ['FerretDB', FERRETDB_BIN], ['pm-verify', VERIFY_BIN]]) {
      if (!existsSync(p) || !statSync(p).isFile()) throw new Error(`${what} binary not found at ${p}`);
    }
    const chromiumPath = findChromium();
    tmp = mkdtempSync(path.join(os.tmpdir(), 'pm-browser-'));

    const dbPort = await freePort();
    ferret = start('FerretDB', FERRETDB_BIN, [
      '--handler=sqlite', `--sqlite-url=file:${tmp}/`, `--state-dir=${tmp}`,
      `--listen-addr=127.0.0.1:${dbPort}`, '--telemetry=disable', '--debug-addr=-', '--log-level=error',
    ]);
    await waitFor('FerretDB to listen', () => canConnect(dbPort), ferret, 30000);

    // The port is shared: wait until whoever holds it lets it go.
    await waitFor(`port ${API_PORT} to be free`, async () => !(await canConnect(API_PORT)), null, 300000);
    keyFile = path.join(tmp, 'signing.key');
    vkey = execFileSync(VERIFY_BIN, ['keygen', 'browser.test/pm', keyFile], { encoding: 'utf8' }).trim();
    server = start('pm-server', SERVER_BIN, [], {
      PM_MONGODB_URI: `mongodb://127.0.0.1:${dbPort}/`, TERM: 'dumb', PM_SIGNING_KEY: keyFile,
      // The log's checkpoint goes with the throwaway database, not into the checkout.
      PM_STATE_DIR: tmp,
    });
    await waitFor('pm-server to listen', async () => server.stderrText().includes('Server running at') && canConnect(API_PORT), server, 30000);
    await sleep(200);
    if (server.exitCode !== null) throw new Error(`pm-server ended at once (port ${API_PORT} taken?):\n${server.stderrText()}`);
    // A fresh database: nothing stored yet, so this is our server.
    const count = await fetch(`${API}/dsu/count`);
    assert.equal(count.status, 404, 'expected an empty database behind the pm-server we started');

    staticServer = await startStatic(await freePort());
    const pageUrl = `http://127.0.0.1:${staticServer.address().port}/index.html`;

    browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: CHROMIUM_FLAGS });
    page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
    page.on('pageerror', (e) => pageErrors.push(e.message));
    await page.goto(pageUrl);
    await page.waitForSelector('body[data-ready="true"]');
    assert.equal(await page.inputValue('#api'), API);
  });

  after(async () => {
    try {
      if (page) {
        mkdirSync(OUTPUT_DIR, { recursive: true });
        const shot = path.join(OUTPUT_DIR, 'browser-client.png');
        await page.screenshot({ path: shot, fullPage: true });
        console.log(`screenshot: ${shot}`);
      }
    } catch (e) {
      console.log(`no screenshot: ${e.message}`);
    }
    if (browser) await browser.close().catch(() => {});
    if (staticServer) await new Promise((r) => staticServer.close(r));
    await stop(server);
    await stop(ferret);
    if (tmp) rmSync(tmp, { recursive: true, force: true });
  });

  test('creates data points through the form and lists them with exact sequence numbers', async () => {
    for (const p of POINTS) {
      await setValue('c-id', p.id);
      await setValue('c-seq', p.seq);
      await setValue('c-schema', p.schema);
      await setValue('c-time', p.time);
      await setValue('c-body', p.body);
      const st = await run('create-btn', 'create-status');
      assert.equal(st.state, 'ok', st.text);
      assert.match(st.text, /^created .* \(sequence -?\d+, object id [0-9a-f]{24}\)$/s);
      assert.ok(st.text.includes(`(sequence ${p.seq},`), st.text);
    }
    // What the service stored, read without the page: ids and all 64 bits.
    const raw = await (await fetch(`${API}/dsu/dataPoints`)).text();
    assert.ok(raw.includes('"sequence_id":9223372036854775807,'), raw);
    assert.ok(raw.includes('"sequence_id":-1,'), raw);
    assert.ok(raw.includes('"id":"x\\u003cy\\u0026z \\"q\\" \\\\ é\\u2028\u007f"'), raw);
    assert.ok(raw.includes('"id":"lone \ufffd surrogate"'), raw);

    const st = await run('list-btn', 'list-status');
    assert.equal(st.state, 'ok', st.text);
    const rows = await page.$$eval('#points tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    assert.equal(rows.length, 3);
    assert.deepEqual(rows.map((r) => r[0]), ['browser-a1', POINTS[1].id, 'lone \ufffd surrogate']);
    assert.deepEqual(rows.map((r) => r[1]), ['3', '9223372036854775807', '-1']);
    // Shown in the service's local zone; the same instant as given.
    assert.equal(instantMillis(rows[1][2]), Date.parse(POINTS[1].time), rows[1][2]);
    assert.equal(instantMillis(rows[2][2]), Date.parse(POINTS[2].time), rows[2][2]);
    const made = instantMillis(rows[0][2]);
    assert.ok(Math.abs(made - Date.now()) < 120000, `"now" default: ${rows[0][2]}`);
    for (const r of rows) assert.match(r[3], /^[0-9a-f]{64}$/);

    // Paging goes through to the service.
    await setValue('offset', '1');
    await setValue('limit', '1');
    assert.equal((await run('list-btn', 'list-status')).state, 'ok');
    const paged = await page.$$eval('#points tbody tr', (trs) => trs.map((tr) => tr.cells[0].textContent));
    assert.deepEqual(paged, [POINTS[1].id]);
    await setValue('offset', '');
    await setValue('limit', '');
    assert.equal((await run('list-btn', 'list-status')).state, 'ok');
  });

  test('the page cannot read X-Total-Count, which the service does send', async () => {
    assert.equal(await text('total-count'), 'not readable from this origin');
    const direct = await fetch(`${API}/dsu/dataPoints`, { headers: { Origin: 'http://elsewhere.example' } });
    assert.equal(direct.headers.get('x-total-count'), '3');
    assert.equal(direct.headers.get('access-control-allow-origin'), '*');
    assert.equal(direct.headers.get('access-control-expose-headers'), null);
  });

  test('leaf text and hash computed in the page equal what pm-server printed on a rebuild', async () => {
    const mark = server.stdoutText().length;
    const st = await run('rebuild-btn', 'rebuild-status');
    assert.equal(st.state, 'ok', st.text);
    assert.equal(await text('rebuild-answer'), '200 "Success!"');
    let printed = [];
    await waitFor('the leaf lines on standard output', async () => {
      printed = printedLeafHashes(server.stdoutText().slice(mark));
      return printed.length >= 3;
    }, server, 10000);
    assert.equal(printed.length, 3, JSON.stringify(printed));
    for (let k = 0; k < 3; k++) {
      const p = POINTS[LEAF_ORDER[k]];
      const mine = await computeLeaf(p);
      assert.equal(mine.text, printed[k].text, `leaf text of ${JSON.stringify(p.id)}`);
      assert.equal(mine.hash, printed[k].hash, `leaf hash of ${JSON.stringify(p.id)}`);
      assert.equal(mine.hash, sha(Buffer.from(printed[k].text, 'utf8')).toString('hex'));
    }
    // The id with escapes, byte for byte.
    assert.equal(printed[0].text,
      '{"header":{"id":"x\\u003cy\\u0026z \\"q\\" \\\\ é\\u2028\u007f","additional_properties":{"sequence_id":9223372036854775807}}}');
  });

  test('the tree query says found for a leaf hash and not found for another hash', async () => {
    // The same id with another sequence number is not a leaf.
    const other = await computeLeaf({ id: POINTS[0].id, seq: '4' });
    let r = await ask(other.hash);
    assert.equal(r.status.state, 'ok', r.status.text);
    assert.equal(r.answer, 'not found');

    r = await ask('zz');
    assert.equal(r.status.state, 'error');
    assert.equal(r.answer, 'refused (400)');

    const leaf = await computeLeaf(POINTS[0]);
    assert.notEqual(other.hash, leaf.hash);
    r = await ask(leaf.hash.slice(0, 62));
    assert.equal(r.answer, 'not found');
    r = await ask(leaf.hash.toUpperCase());
    assert.equal(r.answer, 'found');
    // The leaf hash button fills in the hash to look up.
    await computeLeaf(POINTS[0]);
    assert.equal(await page.inputValue('#q-hash'), leaf.hash);
    const st = await run('query-btn', 'query-status');
    assert.equal(st.state, 'ok', st.text);
    assert.equal(await text('query-result'), 'found');
  });

  test('the root computed in the page is the root the service built, and is found', async () => {
    const mark = server.stdoutText().length;
    const st = await run('rebuild-btn', 'rebuild-status');
    assert.equal(st.state, 'ok', st.text);
    const root = await text('root-hash');
    assert.match(root, /^[0-9a-f]{64}$/);
    assert.equal(await text('root-leaves'), '3');
    assert.equal(await text('root-check'), 'found');

    let roots = [];
    await waitFor('the new root on standard output', async () => {
      roots = printedNewRoots(server.stdoutText().slice(mark));
      return roots.length > 0;
    }, server, 10000);
    assert.equal(root, roots[0]);

    // Recomputed here from the leaf hashes the service printed: three leaves,
    // the third under a single-child node.
    const leaves = printedLeafHashes(server.stdoutText().slice(mark)).slice(0, 3).map((l) => Buffer.from(l.hash, 'hex'));
    assert.equal(leaves.length, 3);
    assert.equal(root, sha(sha(leaves[0], leaves[1]), sha(leaves[2])).toString('hex'));

    const direct = await fetch(`${API}/dsu/merkle/${root}`);
    assert.equal(direct.status, 200);
    assert.equal(await direct.text(), JSON.stringify(root));
    assert.deepEqual(pageErrors, []);
  });

  // The signed head, checked here with node:crypto, not with the page's code.
  async function headFromService() {
    const note = await (await fetch(`${API}/dsu/merkle_head`)).text();
    // The Base64 key may hold '+' itself: split at the first two only.
    const [, name, key64] = /^([^+]+)\+[0-9a-f]{8}\+(.+)$/.exec(vkey);
    const pub = Buffer.from(key64, 'base64').subarray(1);
    const split = note.lastIndexOf('\n\n');
    const text = note.slice(0, split + 1);
    const sig = Buffer.from(note.slice(split + 2).trim().split(' ')[2], 'base64').subarray(4);
    const key = createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: pub.toString('base64url') }, format: 'jwk' });
    assert.ok(verifySignature(null, Buffer.from(text, 'utf8'), key, sig), 'the service head does not verify in node');
    const lines = text.split('\n');
    assert.equal(lines[0], `${name} state`);
    return { size: Number(lines[2]), root: Buffer.from(lines[3], 'base64').toString('hex') };
  }

  async function verifyInPage(point) {
    await setValue('v-id', point.id);
    await setValue('v-seq', point.seq);
    const st = await run('verify-btn', 'verify-status');
    return { status: st, verdict: await text('v-verdict') };
  }

  test('verifies every data point end to end and draws the tree with its proof path', async () => {
    const st = await run('key-btn', 'key-status');
    assert.equal(st.state, 'ok', st.text);
    assert.equal(await page.inputValue('#v-key'), vkey);
    const head = await headFromService();
    assert.equal(head.size, 3);
    for (let k = 0; k < 3; k++) {
      const p = POINTS[LEAF_ORDER[k]];
      const r = await verifyInPage(p);
      assert.equal(r.status.state, 'ok', r.status.text);
      assert.equal(r.verdict, 'verified');
      assert.equal(await text('v-index'), String(k));
      assert.equal(await text('v-size'), '3');
      assert.equal(await text('v-root'), head.root);
      assert.equal(await text('v-origin'), 'browser.test/pm');
      // The picture: 3 leaves, 2 nodes above them, the root; the leaf, one
      // node per level above it on the way up, and one marked sibling per
      // path hash of the service's answer.
      const proof = JSON.parse(await (await fetch(`${API}/dsu/merkle_proof/${await text('v-leaf')}`)).text());
      const drawn = await page.$$eval('#tree-picture svg g.node', (gs) => gs.map((g) => ({
        kind: g.getAttribute('class').split(' ')[1], level: g.dataset.level, index: g.dataset.index,
      })));
      assert.equal(drawn.length, 3 + 2 + 1);
      assert.deepEqual(drawn.filter((d) => d.kind === 'leaf'), [{ kind: 'leaf', level: '0', index: String(k) }]);
      assert.equal(drawn.filter((d) => d.kind === 'fold').length, 2);
      assert.equal(drawn.filter((d) => d.kind === 'sibling').length, proof.path.length);
      assert.equal(await page.$$eval('#tree-picture svg line.edge.path', (ls) => ls.length), 2);
      const rootTitle = await page.$eval('#tree-picture svg g.node.fold[data-level="2"] title', (t) => t.textContent);
      assert.equal(rootTitle, head.root);
    }
    mkdirSync(OUTPUT_DIR, { recursive: true });
    await page.locator('section[aria-labelledby="verify-h"]').screenshot({ path: path.join(OUTPUT_DIR, 'browser-verify.png') });
  });

  test('refuses another key, an unknown record and a changed proof', async () => {
    const otherKey = execFileSync(VERIFY_BIN, ['keygen', 'browser.test/pm', path.join(tmp, 'other.key')], { encoding: 'utf8' }).trim();
    await setValue('v-key', otherKey);
    let r = await verifyInPage(POINTS[0]);
    assert.equal(r.status.state, 'error');
    assert.equal(r.verdict, 'NOT verified');
    assert.match(r.status.text, /no signature by browser\.test\/pm/);

    await setValue('v-key', vkey);
    r = await verifyInPage({ id: POINTS[0].id, seq: '4' });
    assert.equal(r.verdict, 'NOT verified');
    assert.match(r.status.text, /404/);

    // The service's answer with one path hash changed on its way to the page.
    await page.route('**/dsu/merkle_proof/**', async (route) => {
      const res = await route.fetch();
      const answer = JSON.parse(await res.text());
      const h = answer.path[0];
      answer.path[0] = h.slice(0, -1) + (h.endsWith('0') ? '1' : '0');
      await route.fulfill({ response: res, body: JSON.stringify(answer) });
    });
    r = await verifyInPage(POINTS[0]);
    await page.unroute('**/dsu/merkle_proof/**');
    assert.equal(r.verdict, 'NOT verified');
    assert.match(r.status.text, /does not lead to the signed root/);
    assert.equal(await page.$$eval('#tree-picture svg', (s) => s.length), 0);

    r = await verifyInPage(POINTS[0]);
    assert.equal(r.verdict, 'verified', r.status.text);
    assert.deepEqual(pageErrors, []);
  });
});
