// Browser client for pm-server: list and create data points, compute leaf
// hashes, ask the tree, rebuild it and check the root computed here.

import { leafText, leafHash, parseInt64, toHex } from './leaf.js';
import { merkleRoot, leafOrder } from './tree.js';
import { parseJson } from './bigjson.js';
import { parseVerifierKey, verifyAnswer, drawTree } from './verify.js';

const $ = (id) => document.getElementById(id);

function apiBase() {
  const raw = $('api').value.trim().replace(/\/+$/, '');
  if (!/^https?:\/\/[^/]+$/.test(raw)) throw new Error(`API address must look like http://host:port, not ${JSON.stringify(raw)}`);
  return raw;
}

async function request(method, path, body) {
  const url = apiBase() + path;
  const init = { method };
  if (body !== undefined) {
    init.body = body;
    init.headers = { 'Content-Type': 'application/json' };
  }
  let res;
  try {
    res = await fetch(url, init);
  } catch (e) {
    throw new Error(`${method} ${url}: no answer (service down, or blocked by the browser: ${e.message})`);
  }
  return { res, text: await res.text() };
}

// Runs one action for a status line. The status element carries data-state
// (busy, ok, error) and data-runs (finished runs), for people and for tests.
async function action(statusEl, fn) {
  statusEl.dataset.state = 'busy';
  statusEl.textContent = 'working…';
  try {
    const msg = await fn();
    statusEl.dataset.state = 'ok';
    statusEl.textContent = msg || 'done';
  } catch (e) {
    statusEl.dataset.state = 'error';
    statusEl.textContent = e.message;
  } finally {
    statusEl.dataset.runs = String(Number(statusEl.dataset.runs || 0) + 1);
  }
}

function seqText(v) {
  return typeof v === 'bigint' || typeof v === 'number' ? String(v) : '';
}

function cell(text, mono) {
  const td = document.createElement('td');
  td.textContent = text;
  if (mono) td.className = 'mono';
  return td;
}

async function listPoints() {
  const params = new URLSearchParams();
  if ($('offset').value.trim() !== '') params.set('offset', $('offset').value.trim());
  if ($('limit').value.trim() !== '') params.set('limit', $('limit').value.trim());
  const qs = params.toString();
  const { res, text } = await request('GET', '/dsu/dataPoints' + (qs ? '?' + qs : ''));
  if (res.status !== 200) throw new Error(`list answered ${res.status}: ${text}`);
  const points = parseJson(text);
  const total = res.headers.get('X-Total-Count');
  $('total-count').textContent = total === null ? 'not readable from this origin' : total;
  $('row-count').textContent = String(points.length);
  const tbody = $('points').tBodies[0];
  tbody.replaceChildren();
  for (const p of points) {
    const h = p.header || {};
    const seq = h.additional_properties ? h.additional_properties.sequence_id : undefined;
    const tr = document.createElement('tr');
    let hash = '';
    try {
      hash = toHex(await leafHash(h.id ?? '', seq ?? 0));
    } catch (e) {
      hash = `(${e.message})`;
    }
    tr.append(cell(h.id ?? ''), cell(seqText(seq), true), cell(h.creation_date_time ?? ''), cell(hash, true));
    tbody.append(tr);
  }
  return `${points.length} data point(s)`;
}

async function createPoint() {
  const id = $('c-id').value;
  const seq = parseInt64($('c-seq').value);
  const time = $('c-time').value.trim() || new Date().toISOString();
  let body;
  try {
    body = JSON.stringify(JSON.parse($('c-body').value || 'null'));
  } catch (e) {
    throw new Error(`body is not JSON: ${e.message}`);
  }
  // Written by hand so that the sequence number keeps all 64 bits.
  const json =
    `{"header":{"id":${JSON.stringify(id)},"creation_date_time":${JSON.stringify(time)},` +
    `"schema_id":{"name":${JSON.stringify($('c-schema').value)}},` +
    `"additional_properties":{"sequence_id":${seq.toString()}}},"body":${body}}`;
  const { res, text } = await request('POST', '/dsu/dataPoints', json);
  if (res.status !== 201) throw new Error(`create answered ${res.status}${text ? ': ' + text : ''}`);
  const made = parseJson(text);
  return `created ${JSON.stringify(made.header.id)} (sequence ${seqText(made.header.additional_properties.sequence_id)}, object id ${made.id})`;
}

async function computeLeaf() {
  const id = $('l-id').value;
  const seq = parseInt64($('l-seq').value);
  $('leaf-text').textContent = leafText(id, seq);
  const hex = toHex(await leafHash(id, seq));
  $('leaf-hash').textContent = hex;
  $('q-hash').value = hex;
  return 'computed';
}

// found: true, false, or null when the service did not answer the question
// (400 for text that is not hexadecimal; a 404 without the hash as its JSON
// body means there is no such endpoint).
async function inTree(hex) {
  const { res, text } = await request('GET', '/dsu/merkle/' + encodeURIComponent(hex));
  const echoed = text === JSON.stringify(hex);
  if (res.status === 200 && echoed) return { found: true, text };
  if (res.status === 404 && echoed) return { found: false, text };
  return { found: null, status: res.status, text };
}

function showVerdict(el, answer) {
  if (answer.found === null) {
    el.dataset.found = '';
    el.textContent = answer.status === 400 ? 'refused (400)' : `no answer (${answer.status} ${answer.text.slice(0, 40)})`;
  } else {
    el.dataset.found = String(answer.found);
    el.textContent = answer.found ? 'found' : 'not found';
  }
}

async function queryHash() {
  const hex = $('q-hash').value.trim();
  const answer = await inTree(hex);
  showVerdict($('query-result'), answer);
  if (answer.found === null) {
    throw new Error(answer.status === 400
      ? 'the service refused the question (400): not hexadecimal, or no tree could be built'
      : `unexpected answer ${answer.status}: ${answer.text.slice(0, 80)}`);
  }
  return `asked for ${hex || '(empty)'}`;
}

async function rebuildTree() {
  for (const k of ['rebuild-answer', 'root-leaves', 'root-hash', 'root-check']) $(k).textContent = '-';
  $('root-check').dataset.found = '';
  const rebuilt = await request('GET', '/dsu/merkle');
  $('rebuild-answer').textContent = `${rebuilt.res.status} ${rebuilt.text}`;
  if (rebuilt.res.status !== 200) {
    const why = rebuilt.res.status === 400 ? ': no data points, or the tree could not be stored' : '';
    throw new Error(`rebuild answered ${rebuilt.res.status}${why}`);
  }
  const list = await request('GET', '/dsu/dataPoints');
  if (list.res.status !== 200) throw new Error(`list answered ${list.res.status}`);
  const points = leafOrder(parseJson(list.text));
  const hashes = [];
  for (const p of points) {
    const h = p.header;
    hashes.push(await leafHash(h.id ?? '', h.additional_properties?.sequence_id ?? 0));
  }
  const root = toHex(await merkleRoot(hashes));
  $('root-leaves').textContent = String(points.length);
  $('root-hash').textContent = root;
  const answer = await inTree(root);
  showVerdict($('root-check'), answer);
  if (answer.found !== true) throw new Error('rebuilt, but the service does not confirm the root computed here');
  return 'rebuilt; the service confirms the root computed here';
}

async function fetchKey() {
  const { res, text } = await request('GET', '/dsu/merkle_key');
  if (res.status !== 200) throw new Error(`the key route answered ${res.status}${text ? ': ' + text : ''}`);
  await parseVerifierKey(text);
  $('v-key').value = text;
  return 'fetched; pin it: compare it with the key the operator published';
}

async function verifyPoint() {
  for (const k of ['v-leaf', 'v-index', 'v-size', 'v-root', 'v-time', 'v-origin']) $(k).textContent = '-';
  $('v-verdict').textContent = '-';
  $('v-verdict').dataset.found = '';
  $('tree-picture').replaceChildren();
  const fail = (msg) => {
    $('v-verdict').textContent = 'NOT verified';
    $('v-verdict').dataset.found = 'false';
    return new Error(msg);
  };
  let key;
  try {
    key = await parseVerifierKey($('v-key').value);
  } catch (e) {
    throw fail(e.message);
  }
  const id = $('v-id').value;
  const seq = parseInt64($('v-seq').value);
  const leaf = toHex(await leafHash(id, seq));
  $('v-leaf').textContent = leaf;
  const { res, text } = await request('GET', '/dsu/merkle_proof/' + leaf);
  if (res.status === 404) throw fail('the service has no such leaf in the tree it serves (404)');
  if (res.status !== 200) throw fail(`the proof route answered ${res.status}${text ? ': ' + text : ''}`);
  let v;
  try {
    v = await verifyAnswer(text, key, id, seq);
  } catch (e) {
    throw fail(e.message);
  }
  $('v-verdict').textContent = 'verified';
  $('v-verdict').dataset.found = 'true';
  $('v-index').textContent = String(v.index);
  $('v-size').textContent = String(v.head.size);
  $('v-root').textContent = toHex(v.head.root);
  $('v-time').textContent = v.head.time;
  $('v-origin').textContent = v.head.origin;
  $('tree-picture').append(drawTree(v.head.size, v.steps));
  return `leaf ${v.index} of ${v.head.size}, signed by ${key.name}`;
}

$('key-btn').addEventListener('click', () => action($('key-status'), fetchKey));
$('verify-btn').addEventListener('click', () => action($('verify-status'), verifyPoint));
$('list-btn').addEventListener('click', () => action($('list-status'), listPoints));
$('create-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  action($('create-status'), createPoint);
});
$('leaf-btn').addEventListener('click', () => action($('leaf-status'), computeLeaf));
$('query-btn').addEventListener('click', () => action($('query-status'), queryHash));
$('rebuild-btn').addEventListener('click', () => action($('rebuild-status'), rebuildTree));
document.body.dataset.ready = 'true';
