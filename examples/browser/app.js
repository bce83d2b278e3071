// Browser client for pm-server: list data points a page at a time, verify
// one, compute leaf hashes, ask the tree, rebuild it and check the root
// computed here. Writes are in edit.js.

import { leafText, leafHash, parseInt64, toHex } from './leaf.js';
import { merkleLevels, merkleRoot, leafOrder } from './tree.js';
import { parseJson, stringifyJson } from './bigjson.js';
import { parseVerifierKey, verifyAnswer } from './verify.js';
import { drawProof, cut, formatCount, MAX_DRAWN_LEAVES } from './picture.js';
import { $, request, action, seqText } from './page.js';
import { editRecord, setUpEditing } from './edit.js';

const DEFAULT_LIMIT = 20;
const MAX_LIMIT = 1000;

function cell(text, mono, title, className) {
  const td = document.createElement('td');
  td.textContent = text;
  if (mono || className) td.className = className ?? 'mono';
  if (title) td.title = title;
  return td;
}

// A whole number from a paging field; blank gives the default.
function pagingValue(id, min, max, fallback) {
  const raw = $(id).value.trim();
  if (raw === '') {
    $(id).value = String(fallback);
    return fallback;
  }
  if (!/^[0-9]+$/.test(raw) || Number(raw) < min || Number(raw) > max) {
    throw new Error(`${id} must be a whole number from ${min} to ${max}, not ${JSON.stringify(raw)}`);
  }
  return Number(raw);
}

function listFailure(what, status, text) {
  const why = status === 503 ? 'The service is busy: list again in a second or two.'
    : status >= 500 ? 'The service or its database failed: list again in a moment, or ask the operator.' : '';
  return `the ${what} answered ${status}${text ? ': ' + text : ''}. ${why}`.trim();
}

// The number of data points. A page of another origin cannot read the
// list's X-Total-Count, so it asks /dsu/count (404: none).
async function countPoints() {
  const { res, text } = await request('GET', '/dsu/count');
  if (res.status === 404) return 0;
  if (res.status !== 200) throw new Error(listFailure('count', res.status, text));
  return Number(text);
}

function clearTable(error) {
  $('points').tBodies[0].replaceChildren();
  $('points').hidden = error !== null;
  $('list-error').hidden = error === null;
  $('list-error').textContent = error ?? '';
  $('prev-btn').disabled = true;
  $('next-btn').disabled = true;
}

function pointRow(p, hash) {
  const h = p.header || {};
  const seq = h.additional_properties ? h.additional_properties.sequence_id : undefined;
  const body = stringifyJson(p.body ?? null);
  const tr = document.createElement('tr');
  tr.tabIndex = 0;
  tr.title = 'verify this record';
  tr.append(cell(h.id ?? ''), cell(seqText(seq), true), cell(h.creation_date_time ?? '', false, null, 'nowrap'), cell(h.schema_id?.name ?? ''),
    cell(cut(body, 40), true, cut(body, 2000)), cell(hash, true));
  const edit = document.createElement('button');
  edit.type = 'button';
  edit.className = 'edit';
  edit.textContent = 'edit';
  edit.addEventListener('click', (ev) => {
    ev.stopPropagation();
    editRecord(p);
    $('edit-h').scrollIntoView({ block: 'start' });
  });
  const td = document.createElement('td');
  td.append(edit);
  tr.append(td);
  const pick = () => verifyRecord(tr, h.id ?? '', seq ?? 0);
  tr.addEventListener('click', pick);
  tr.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && ev.target === tr) pick();
  });
  return tr;
}

async function listPoints() {
  try {
    const offset = pagingValue('offset', 0, Number.MAX_SAFE_INTEGER, 0);
    const limit = pagingValue('limit', 1, MAX_LIMIT, DEFAULT_LIMIT);
    const total = await countPoints();
    const { res, text } = await request('GET', `/dsu/dataPoints?offset=${offset}&limit=${limit}`);
    if (res.status !== 200) throw new Error(listFailure('list', res.status, text));
    const points = parseJson(text);
    const rows = [];
    for (const p of points) {
      const h = p.header || {};
      let hash;
      try {
        hash = toHex(await leafHash(h.id ?? '', h.additional_properties?.sequence_id ?? 0));
      } catch (e) {
        hash = `(${e.message})`;
      }
      rows.push(pointRow(p, hash));
    }
    clearTable(null);
    $('points').tBodies[0].append(...rows);
    $('total-count').textContent = formatCount(total);
    $('row-count').textContent = points.length ? `${formatCount(offset + 1)}–${formatCount(offset + points.length)}` : 'none';
    $('prev-btn').disabled = offset === 0;
    $('next-btn').disabled = offset + points.length >= total;
    if (points.length === 0) return total ? `no data points from offset ${offset} on (${formatCount(total)} in all)` : 'no data points';
    return `${points.length} data point(s)`;
  } catch (e) {
    // The old rows would pass for the answer: the error stands in their place.
    clearTable(e.message);
    for (const k of ['total-count', 'row-count']) $(k).textContent = '-';
    throw e;
  }
}

// Moves the offset by pages (-1 or 1) and lists.
function turnPage(by) {
  try {
    const limit = pagingValue('limit', 1, MAX_LIMIT, DEFAULT_LIMIT);
    $('offset').value = String(Math.max(0, pagingValue('offset', 0, Number.MAX_SAFE_INTEGER, 0) + by * limit));
  } catch (e) {
    clearTable(e.message);
    throw e;
  }
  return listPoints();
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

// Every data point in leaf order with its leaf hash; limit bounds the list.
async function leaves(limit) {
  const list = await request('GET', limit === undefined ? '/dsu/dataPoints' : `/dsu/dataPoints?limit=${limit}`);
  if (list.res.status !== 200) throw new Error(`the list answered ${list.res.status}`);
  const points = leafOrder(parseJson(list.text));
  const hashes = [];
  for (const p of points) hashes.push(await leafHash(p.header.id ?? '', p.header.additional_properties?.sequence_id ?? 0));
  return { points, hashes };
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
  const { points, hashes } = await leaves();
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

// Names for every leaf of a small signed tree, trusted only when the data
// points listed now make exactly the signed root.
async function leafNames(head) {
  const unnamed = { records: null, levels: null };
  try {
    const { points, hashes } = await leaves(head.size + 1);
    if (points.length === head.size) {
      const levels = await merkleLevels(hashes);
      if (toHex(levels[levels.length - 1][0]) === toHex(head.root)) {
        const records = points.map((p) => ({ id: p.header.id ?? '', seq: seqText(p.header.additional_properties?.sequence_id ?? 0) }));
        return { records, levels, note: '' };
      }
    }
    return { ...unnamed, note: 'Only this record\'s leaf is named: the data points listed now do not make the signed tree (rebuild it).' };
  } catch (e) {
    return { ...unnamed, note: `Only this record's leaf is named: the data points could not be listed (${e.message}).` };
  }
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
  if ($('v-key').value.trim() === '') {
    throw fail('no verifier key is pinned: paste the key the operator published, or fetch the service\'s key above');
  }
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
  if (res.status === 404) throw fail('the service has no such leaf in the tree it serves (404): rebuild the tree if the record is new or changed');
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
  const named = v.head.size <= MAX_DRAWN_LEAVES ? await leafNames(v.head) : {};
  $('tree-picture').append(drawProof(document, { size: v.head.size, steps: v.steps, leaf: { id, seq: seqText(seq) }, ...named }));
  return `leaf ${v.index} of ${v.head.size}, signed by ${key.name}`;
}

// A click on a listed row verifies that record.
function verifyRecord(tr, id, seq) {
  for (const r of $('points').tBodies[0].rows) r.classList.toggle('selected', r === tr);
  $('v-id').value = id;
  $('v-seq').value = seqText(seq);
  $('verify-h').scrollIntoView({ block: 'start' });
  return action($('verify-status'), verifyPoint);
}

const listAction = () => action($('list-status'), listPoints);
$('key-btn').addEventListener('click', () => action($('key-status'), fetchKey));
$('verify-btn').addEventListener('click', () => action($('verify-status'), verifyPoint));
$('list-btn').addEventListener('click', listAction);
$('prev-btn').addEventListener('click', () => action($('list-status'), () => turnPage(-1)));
$('next-btn').addEventListener('click', () => action($('list-status'), () => turnPage(1)));
$('leaf-btn').addEventListener('click', () => action($('leaf-status'), computeLeaf));
$('query-btn').addEventListener('click', () => action($('query-status'), queryHash));
$('rebuild-btn').addEventListener('click', () => action($('rebuild-status'), rebuildTree));
setUpEditing(listAction);
document.body.dataset.ready = 'true';
