// What the browser tests share: their own FerretDB and pm-server (port
// 22132: run them under `flock /tmp/pm-port-22132.lock`, as run-test.sh
// does), this folder served from a second origin, and headless Chromium
// driven through playwright-core. Everything started is stopped, also on
// failure.
//
// Environment:
//   PM_SERVER_BINARY   pm-server (default build/release/pm-server in the repository)
//   PM_VERIFY_BINARY   pm-verify, which makes the signing key (default: beside pm-server)
//   PM_FERRETDB        FerretDB (default .tools/bin/ferretdb in the repository)
//   PM_CHROMIUM        Chromium (default: chromium on PATH)
//   PM_TEST_OUTPUT_DIR screenshots (default test-output/ beside this file)
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, rmSync, mkdirSync, readFileSync, existsSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const HERE = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(HERE, '../..');
export const API_PORT = 22132;
export const API = `http://127.0.0.1:${API_PORT}`;
const SERVER_BIN = process.env.PM_SERVER_BINARY || path.join(REPO, 'build/release/pm-server');
export const VERIFY_BIN = process.env.PM_VERIFY_BINARY || path.join(path.dirname(SERVER_BIN), 'pm-verify');
const FERRETDB_BIN = process.env.PM_FERRETDB || path.join(REPO, '.tools/bin/ferretdb');
export const OUTPUT_DIR = process.env.PM_TEST_OUTPUT_DIR || path.join(HERE, 'test-output');
const CHROMIUM_FLAGS = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export function findChromium() {
  if (process.env.PM_CHROMIUM) return process.env.PM_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch { /* try the next name */ }
  }
  throw new Error('no chromium on PATH (set PM_CHROMIUM)');
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const sha = (...parts) => {
  const h = createHash('sha256');
  for (const p of parts) h.update(p);
  return h.digest();
};

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function canConnect(port) {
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

export async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const done = await Promise.race([child.exited, sleep(5000).then(() => null)]);
  if (done === null) {
    child.kill('SIGKILL');
    await child.exited;
  }
}

export async function waitFor(what, cond, child, timeoutMs) {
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
export function startStatic(port) {
  const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };
  const allowed = new Set(['index.html', 'app.js', 'page.js', 'edit.js', 'answers.js', 'picture.js', 'leaf.js', 'tree.js',
    'bigjson.js', 'verify.js']);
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
export function printedLeafHashes(stdout) {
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
export function printedNewRoots(stdout) {
  const lines = stdout.split('\n');
  const roots = [];
  for (let i = 0; i + 1 < lines.length; i++) {
    if (lines[i] === 'New root: ' && /^([0-9a-f]{2} ){31}[0-9a-f]{2}$/.test(lines[i + 1])) roots.push(lines[i + 1].replaceAll(' ', ''));
  }
  return roots;
}

// Starts FerretDB, pm-server (with a signing key made by pm-verify) and the
// page in Chromium; gives the page and helpers to drive it. close() stops it
// all and saves a screenshot of the whole page as <shot>.
export async function openPage(shot) {
  for (const [what, p] of [['pm-server', SERVER_BIN], ['FerretDB', FERRETDB_BIN], ['pm-verify', VERIFY_BIN]]) {
    if (!existsSync(p) || !statSync(p).isFile()) throw new Error(`${what} binary not found at ${p}`);
  }
  const s = { pageErrors: [] };
  s.close = async () => {
    try {
      if (s.page && shot) await s.shoot(shot);
    } catch (e) {
      console.log(`no screenshot: ${e.message}`);
    }
    if (s.browser) await s.browser.close().catch(() => {});
    if (s.staticServer) await new Promise((r) => s.staticServer.close(r));
    await stop(s.server);
    await stop(s.ferret);
    if (s.tmp) rmSync(s.tmp, { recursive: true, force: true });
  };
  try {
    await startAll(s);
  } catch (e) {
    await s.close();
    throw e;
  }
  return s;
}

async function startAll(s) {
  const chromiumPath = findChromium();
  s.tmp = mkdtempSync(path.join(os.tmpdir(), 'pm-browser-'));

  const dbPort = await freePort();
  s.ferret = start('FerretDB', FERRETDB_BIN, [
    '--handler=sqlite', `--sqlite-url=file:${s.tmp}/`, `--state-dir=${s.tmp}`,
    `--listen-addr=127.0.0.1:${dbPort}`, '--telemetry=disable', '--debug-addr=-', '--log-level=error',
  ]);
  await waitFor('FerretDB to listen', () => canConnect(dbPort), s.ferret, 30000);

  // The port is shared: wait until whoever holds it lets it go.
  await waitFor(`port ${API_PORT} to be free`, async () => !(await canConnect(API_PORT)), null, 300000);
  s.keyFile = path.join(s.tmp, 'signing.key');
  s.vkey = execFileSync(VERIFY_BIN, ['keygen', 'browser.test/pm', s.keyFile], { encoding: 'utf8' }).trim();
  s.server = start('pm-server', SERVER_BIN, [], {
    PM_MONGODB_URI: `mongodb://127.0.0.1:${dbPort}/`, TERM: 'dumb', PM_SIGNING_KEY: s.keyFile,
    // The log's checkpoint goes with the throwaway database, not into the checkout.
    PM_STATE_DIR: s.tmp,
  });
  await waitFor('pm-server to listen', async () => s.server.stderrText().includes('Server running at') && canConnect(API_PORT), s.server, 30000);
  await sleep(200);
  if (s.server.exitCode !== null) throw new Error(`pm-server ended at once (port ${API_PORT} taken?):\n${s.server.stderrText()}`);
  // A fresh database: nothing stored yet, so this is our server.
  const count = await fetch(`${API}/dsu/count`);
  assert.equal(count.status, 404, 'expected an empty database behind the pm-server we started');

  s.staticServer = await startStatic(await freePort());
  const pageUrl = `http://127.0.0.1:${s.staticServer.address().port}/index.html`;

  s.browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: CHROMIUM_FLAGS });
  const page = await s.browser.newPage({ viewport: { width: 1200, height: 900 } });
  s.page = page;
  page.on('pageerror', (e) => s.pageErrors.push(e.message));
  await page.goto(pageUrl);
  await page.waitForSelector('body[data-ready="true"]');
  assert.equal(await page.inputValue('#api'), API);

  // Clicks (or runs click()) and waits for the status line to report one more run.
  s.run = async (button, status, click = () => page.click(`#${button}`)) => {
    const before = await page.$eval(`#${status}`, (el) => Number(el.dataset.runs || 0));
    await click();
    await page.waitForFunction(([id, n]) => Number(document.getElementById(id).dataset.runs || 0) > n, [status, before], { timeout: 30000 });
    return page.$eval(`#${status}`, (el) => ({ state: el.dataset.state, text: el.textContent }));
  };
  s.text = (id) => page.$eval(`#${id}`, (el) => el.textContent);
  // Sets a field's value from inside the page, so that any JS string (a lone
  // surrogate included) reaches it unchanged.
  s.setValue = (id, value) => page.$eval(`#${id}`, (el, v) => { el.value = v; }, value);
  s.rows = () => page.$$eval('#points tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  s.shoot = async (name, locator = null) => {
    mkdirSync(OUTPUT_DIR, { recursive: true });
    const file = path.join(OUTPUT_DIR, name);
    await (locator ? page.locator(locator).screenshot({ path: file }) : page.screenshot({ path: file, fullPage: true }));
    console.log(`screenshot: ${file}`);
  };
}
