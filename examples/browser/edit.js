// Writing data points from the page: create, replace and delete, each with
// the service's answer and, for a refusal, what the person can do.

import { parseInt64 } from './leaf.js';
import { parseJson, stringifyJson } from './bigjson.js';
import { statusLine, advice } from './answers.js';
import { cut } from './picture.js';
import { $, request, action, seqText, NoAnswer } from './page.js';

// The listed record that "edit" picked; a replace keeps its fields that the
// form does not show (a replace stores the whole record, no merge).
let editing = null;

// The record's JSON text from a form. base: the stored record whose other
// fields stay, or null. Written from parsed values so that the sequence
// number and the body's integers keep all their digits.
function recordJson(prefix, base) {
  const seq = parseInt64($(`${prefix}-seq`).value);
  let body;
  try {
    body = parseJson($(`${prefix}-body`).value.trim() || 'null');
  } catch (e) {
    throw new Error(`body is not JSON: ${e.message}`);
  }
  const h = base ? { ...base.header } : {};
  h.id = $(`${prefix}-id`).value;
  h.creation_date_time = $(`${prefix}-time`).value.trim() || new Date().toISOString();
  h.schema_id = { ...(h.schema_id || {}), name: $(`${prefix}-schema`).value };
  h.additional_properties = { ...(h.additional_properties || {}), sequence_id: seq };
  return stringifyJson({ header: h, body });
}

// Shows an answer in the <prefix>-answer and <prefix>-advice fields; gives
// whether it was the success status.
function show(prefix, op, res, text, want) {
  $(`${prefix}-answer`).textContent = statusLine(res.status) + (text ? `: ${cut(text, 300)}` : '');
  const ok = res.status === want;
  $(`${prefix}-advice`).textContent = ok ? '-' : advice(op, res.status, res.headers.get('Retry-After'));
  return ok;
}

function reset(prefix) {
  for (const k of ['answer', 'advice']) $(`${prefix}-${k}`).textContent = '-';
}

// Runs a write; a missing answer is shown in the answer fields too.
async function write(prefix, method, path, body) {
  try {
    return await request(method, path, body);
  } catch (e) {
    if (e instanceof NoAnswer) {
      $(`${prefix}-answer`).textContent = 'no answer';
      $(`${prefix}-advice`).textContent = 'Check the API address and that pm-server runs, then try again.';
    }
    throw e;
  }
}

async function createPoint() {
  reset('c');
  const json = recordJson('c', null);
  const { res, text } = await write('c', 'POST', '/dsu/dataPoints', json);
  if (!show('c', 'create', res, text, 201)) throw new Error(`create refused: ${statusLine(res.status)}`);
  const made = parseJson(text);
  return `created ${JSON.stringify(made.header.id)} (sequence ${seqText(made.header.additional_properties.sequence_id)}, object id ${made.id})`;
}

// Fills the replace form with a listed record.
export function editRecord(record) {
  editing = record;
  const h = record.header || {};
  $('e-target').value = h.id ?? '';
  $('e-id').value = h.id ?? '';
  $('e-seq').value = seqText(h.additional_properties?.sequence_id);
  $('e-schema').value = h.schema_id?.name ?? '';
  $('e-time').value = h.creation_date_time ?? '';
  $('e-body').value = stringifyJson(record.body ?? null);
  $('edit-status').dataset.state = '';
  $('edit-status').textContent = `editing ${JSON.stringify(h.id ?? '')}: change the fields, then Replace, or Delete`;
  reset('e');
}

function target() {
  const id = $('e-target').value;
  if (id === '') throw new Error('name the record to change: its header id (or "edit" in a row of the list)');
  return id;
}

async function replacePoint(onChanged) {
  reset('e');
  const id = target();
  const base = editing && editing.header?.id === id ? editing : null;
  const json = recordJson('e', base);
  const { res, text } = await write('e', 'PUT', '/dsu/dataPoints/' + encodeURIComponent(id), json);
  if (!show('e', 'replace', res, text, 201)) throw new Error(`replace refused: ${statusLine(res.status)}`);
  editing = null;
  await onChanged();
  return `replaced ${JSON.stringify(id)}; the list shows it now (rebuild the tree before verifying it)`;
}

async function deletePoint(onChanged) {
  reset('e');
  const id = target();
  // Header ids need not be unique: the service deletes the first of test_id.
  if (!window.confirm(`Delete the data point with header id ${JSON.stringify(id)}? If several share this id, the service deletes the first it finds.`)) {
    return 'not deleted';
  }
  const { res, text } = await write('e', 'DELETE', '/dsu/dataPoints/' + encodeURIComponent(id));
  if (!show('e', 'delete', res, text, 200)) throw new Error(`delete refused: ${statusLine(res.status)}`);
  editing = null;
  await onChanged();
  return `deleted ${JSON.stringify(id)}`;
}

// onChanged: called after a replace or delete that the service took.
export function setUpEditing(onChanged) {
  $('create-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    action($('create-status'), createPoint);
  });
  $('edit-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    action($('edit-status'), () => replacePoint(onChanged));
  });
  $('delete-btn').addEventListener('click', () => action($('edit-status'), () => deletePoint(onChanged)));
}
