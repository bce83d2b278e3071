// Real-browser test of the page's views for a person (see harness.mjs):
// paging with the total from /dsu/count, a row click that verifies, replace
// and delete with the service's answers, a failing service, and the picture
// of a tree too large to draw whole.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { API, openPage, sha } from './harness.mjs';
import { signedProofAnswer } from './proof-fixture.mjs';

// Made without the page, in creation (leaf) order; p4 has a long body.
const MADE = Array.from({ length: 5 }, (_, k) => ({
  header: {
    id: `p${k}`, creation_date_time: `2026-01-01T00:00:0${k}Z`,
    schema_id: { namespace: 'omh', name: 'heart-rate', version: { major: 1, minor: 2 } },
    acquisition_provenance: { source_name: 'watch', modality: 'sensed' },
    additional_properties: { sequence_id: k },
  },
  body: k === 4 ? { note: 'x'.repeat(100) } : { bpm: 60 + k },
}));
const SECTION = (h) => `section[aria-labelledby="${h}"]`;
const leafHex = (id, seq) => sha(Buffer.from(`{"header":{"id":"${id}","additional_properties":{"sequence_id":${seq}}}}`)).toString('hex');
const CORS = { 'Access-Control-Allow-Origin': '*' };

describe('browser client page, the views for a person', () => {
  let s;
  let page;
  const list = () => s.run('list-btn', 'list-status');
  const ids = async () => (await s.rows()).map((r) => r[0]);
  const disabled = (id) => page.$eval(`#${id}`, (b) => b.disabled);
  // Answers requests for one path with the given handler (a status to fulfil
  // with, or 'abort'), leaving the CORS preflight to the service.
  async function stub(pathname, answer, fn) {
    const match = (url) => url.pathname === pathname;
    await page.route(match, (route) => {
      if (route.request().method() === 'OPTIONS') return route.continue();
      if (answer === 'abort') return route.abort('connectionrefused');
      return route.fulfill({ status: answer.status, headers: { ...CORS, ...(answer.headers || {}) }, body: answer.body ?? '' });
    });
    try {
      return await fn();
    } finally {
      await page.unroute(match);
    }
  }

  before(async () => {
    s = await openPage('browser-pages.png');
    page = s.page;
    for (const p of MADE) {
      const res = await fetch(`${API}/dsu/dataPoints`, { method: 'POST', body: JSON.stringify(p) });
      assert.equal(res.status, 201);
    }
    assert.equal((await fetch(`${API}/dsu/merkle`)).status, 200);
  });
  after(() => s?.close());

  test('lists a page at a time, with the total from /dsu/count and the bodies in short', async () => {
    await s.setValue('limit', '2');
    let st = await list();
    assert.equal(st.state, 'ok', st.text);
    assert.deepEqual(await ids(), ['p0', 'p1']);
    assert.equal(await s.text('total-count'), '5');
    assert.equal(await s.text('row-count'), '1–2');
    assert.equal(await disabled('prev-btn'), true);
    for (const [button, want, rows, prevOff, nextOff] of [
      ['next-btn', '3–4', ['p2', 'p3'], false, false],
      ['next-btn', '5–5', ['p4'], false, true],
      ['prev-btn', '3–4', ['p2', 'p3'], false, false],
      ['prev-btn', '1–2', ['p0', 'p1'], true, false],
    ]) {
      st = await s.run(button, 'list-status');
      assert.equal(st.state, 'ok', st.text);
      assert.equal(await s.text('row-count'), want);
      assert.deepEqual(await ids(), rows);
      assert.deepEqual([await disabled('prev-btn'), await disabled('next-btn')], [prevOff, nextOff]);
    }
    // A blank page size is the default page; the page refuses sizes it would not draw.
    await s.setValue('limit', '');
    assert.equal((await list()).state, 'ok');
    assert.equal(await page.inputValue('#limit'), '20');
    assert.equal((await s.rows()).length, 5);
    const long = await page.$eval('#points tbody tr:last-child td:nth-child(5)', (td) => ({ text: td.textContent, title: td.title }));
    assert.equal(long.title, JSON.stringify(MADE[4].body));
    assert.ok(long.text.length === 40 && long.text.endsWith('…'), long.text);
    assert.equal((await s.rows())[1][4], '{"bpm":61}');
    await s.shoot('browser-list.png', SECTION('list-h'));
    for (const bad of ['0', '5000', 'ten']) {
      await s.setValue('limit', bad);
      st = await list();
      assert.equal(st.state, 'error');
      assert.match(await s.text('list-error'), /limit must be a whole number from 1 to 1000/);
    }
    await s.setValue('limit', '20');
    assert.equal((await list()).state, 'ok');
  });

  test('a click on a row verifies that record and names every leaf', async () => {
    let st = await s.run(null, 'verify-status', () => page.click('#points tbody tr:nth-child(2)'));
    assert.equal(st.state, 'error');
    assert.match(st.text, /no verifier key is pinned/);
    assert.equal(await s.text('v-verdict'), 'NOT verified');

    await s.setValue('v-key', s.vkey);
    st = await s.run(null, 'verify-status', () => page.click('#points tbody tr:nth-child(4)'));
    assert.equal(st.state, 'ok', st.text);
    assert.equal(await s.text('v-verdict'), 'verified');
    assert.equal(await page.inputValue('#v-id'), 'p3');
    assert.equal(await page.inputValue('#v-seq'), '3');
    assert.equal(await s.text('v-index'), '3');
    assert.deepEqual(await page.$$eval('#points tbody tr.selected', (trs) => trs.map((tr) => tr.cells[0].textContent)), ['p3']);
    const leafTitles = await page.$$eval('#tree-picture g.node[data-level="0"] title', (ts) => ts.map((t) => t.textContent.split('\n')[0]));
    assert.deepEqual(leafTitles, MADE.map((p) => `${p.header.id} #${p.header.additional_properties.sequence_id}`));
    assert.deepEqual(await page.$$eval('#tree-picture text.leaf-name', (ts) => ts.map((t) => t.textContent)),
      ['p0#0', 'p1#1', 'p2#2', 'p3#3', 'p4#4']);
    assert.equal(await s.text('tree-picture').then((t) => t.startsWith('5 leaves, drawn whole, with the path from p3 #3 to the root.')), true);
    await s.shoot('browser-row-verify.png', SECTION('verify-h'));

    // Without the list, only the proof's own leaf can be named.
    await stub('/dsu/dataPoints', 'abort', async () => {
      st = await s.run(null, 'verify-status', () => page.click('#points tbody tr:nth-child(1)'));
    });
    assert.equal(st.state, 'ok', st.text);
    assert.deepEqual(await page.$$eval('#tree-picture text.leaf-name', (ts) => ts.map((t) => t.textContent)), ['p0#0']);
    assert.match(await s.text('tree-picture'), /Only this record's leaf is named: the data points could not be listed/);
  });

  test('replaces a record picked in the list, keeping the fields the form does not show', async () => {
    await page.click('#points tbody tr:nth-child(3) button.edit');
    assert.equal(await page.inputValue('#e-target'), 'p2');
    assert.equal(await page.inputValue('#e-seq'), '2');
    assert.equal(await page.inputValue('#e-schema'), 'heart-rate');
    assert.equal(await page.inputValue('#e-body'), '{"bpm":62}');
    const time = await page.inputValue('#e-time');
    assert.equal(Date.parse(time), Date.parse(MADE[2].header.creation_date_time));
    await s.setValue('e-seq', '22');
    await s.setValue('e-body', '{"bpm": 70}');
    const st = await s.run('replace-btn', 'edit-status');
    assert.equal(st.state, 'ok', st.text);
    assert.match(await s.text('e-answer'), /^201 Created: \{/);
    assert.equal(await s.text('e-advice'), '-');
    // The list shows the change; the service kept the other fields.
    const row = (await s.rows()).find((r) => r[0] === 'p2');
    assert.deepEqual([row[1], row[4]], ['22', '{"bpm":70}']);
    const stored = await (await fetch(`${API}/dsu/dataPoints/p2`)).json();
    assert.deepEqual(stored.header.schema_id, MADE[2].header.schema_id);
    const { source_name: source, modality } = stored.header.acquisition_provenance;
    assert.deepEqual({ source_name: source, modality }, MADE[2].header.acquisition_provenance);
    assert.equal(stored.header.user_id, 'test_id');
    assert.equal(Date.parse(stored.header.creation_date_time), Date.parse(time));
  });

  test('shows each refusal with what the person can do', async () => {
    await page.click('#points tbody tr:nth-child(2) button.edit');
    const replace = () => s.run('replace-btn', 'edit-status');
    // [what, answer to stub (none: the real service), action, status line, advice]
    const cases = [
      ['a creation time the service cannot read', null, async () => {
        await s.setValue('e-time', 'yesterday');
        const st = await replace();
        await s.setValue('e-time', MADE[1].header.creation_date_time);
        return st;
      }, '400 Bad Request', /creation time is RFC 3339/],
      ['a delete of an id that no record has', null, async () => {
        await s.setValue('e-target', 'no-such-id');
        page.once('dialog', (d) => d.accept());
        const st = await s.run('delete-btn', 'edit-status');
        await s.setValue('e-target', 'p1');
        return st;
      }, '500 Internal Server Error', /No data point of test_id has this header id/],
      ['another owner\'s record', { status: 401 }, replace, '401 Unauthorized', /belongs to another owner/],
      ['a duplicate key', { status: 409 }, replace, '409 Conflict', /already holds a record with this key/],
      ['a record too large', { status: 413 }, replace, '413 Content Too Large', /Shorten the body/],
      // Retry-After is not exposed to other origins: the page cannot read it.
      ['a busy service', { status: 503, headers: { 'Retry-After': '7' } }, replace, '503 Service Unavailable', /Wait a second or two/],
      ['no answer', 'abort', replace, 'no answer', /Check the API address and that pm-server runs/],
    ];
    for (const [what, answer, act, line, advice] of cases) {
      const st = answer ? await stub('/dsu/dataPoints/p1', answer, act) : await act();
      assert.equal(st.state, 'error', what);
      assert.equal(await s.text('e-answer'), line, what);
      assert.match(await s.text('e-advice'), advice, what);
      if (answer?.status === 401) await s.shoot('browser-refusal.png', SECTION('edit-h'));
    }
    // A create refused shows its answer the same way; nothing is stored.
    await s.setValue('c-id', 'p9');
    await s.setValue('c-time', '2026-13-01T00:00:00Z');
    const st = await s.run('create-btn', 'create-status');
    assert.equal(st.text, 'create refused: 400 Bad Request');
    assert.equal(await s.text('c-answer'), '400 Bad Request');
    assert.match(await s.text('c-advice'), /creation time is RFC 3339/);
    assert.equal(await (await fetch(`${API}/dsu/count`)).text(), '5');
  });

  test('deletes a record after the person confirms it', async () => {
    await page.click('#points tbody tr:nth-child(5) button.edit');
    assert.equal(await page.inputValue('#e-target'), 'p4');
    page.once('dialog', (d) => d.dismiss());
    let st = await s.run('delete-btn', 'edit-status');
    assert.equal(st.text, 'not deleted');
    assert.equal(await (await fetch(`${API}/dsu/count`)).text(), '5');
    page.once('dialog', (d) => d.accept());
    st = await s.run('delete-btn', 'edit-status');
    assert.equal(st.state, 'ok', st.text);
    assert.equal(await s.text('e-answer'), '200 OK: {"message":"Deleted successfully!","status":200}');
    assert.equal(await s.text('total-count'), '4');
    assert.deepEqual(await ids(), ['p0', 'p1', 'p2', 'p3']);
  });

  test('a failing service clears the table and its error stands in the table\'s place', async () => {
    for (const [pathname, answer, message] of [
      ['/dsu/dataPoints', { status: 500 }, /^the list answered 500\. The service or its database failed/],
      ['/dsu/count', { status: 503 }, /^the count answered 503\. The service is busy/],
      ['/dsu/dataPoints', 'abort', /no answer .*Check the API address and that pm-server runs/],
    ]) {
      assert.equal((await list()).state, 'ok');
      assert.equal((await s.rows()).length, 4);
      const st = await stub(pathname, answer, list);
      assert.equal(st.state, 'error');
      assert.equal((await s.rows()).length, 0);
      assert.equal(await page.isVisible('#points'), false);
      assert.equal(await page.isVisible('#list-error'), true);
      assert.match(await s.text('list-error'), message);
      assert.equal(await s.text('total-count'), '-');
      if (answer.status) await s.shoot('browser-list-error.png', SECTION('list-h'));
    }
    assert.equal((await list()).state, 'ok');
    assert.equal(await page.isVisible('#list-error'), false);
    assert.equal((await s.rows()).length, 4);
    assert.deepEqual(s.pageErrors, []);
  });

  test('a tree of 100 000 leaves: the message laid out whole, and the path alone drawn', async () => {
    const key = readFileSync(s.keyFile, 'utf8');
    await s.setValue('v-id', 'p0');
    await s.setValue('v-seq', '0');
    const st = await stub('/dsu/merkle_proof/' + leafHex('p0', 0), { status: 200, body: signedProofAnswer(key, leafHex('p0', 0), 54321, 100000) },
      () => s.run('verify-btn', 'verify-status'));
    assert.equal(st.state, 'ok', st.text);
    assert.equal(await s.text('v-size'), '100000');
    const note = await page.$eval('#tree-picture .picture-note', (p) => {
      const box = p.getBoundingClientRect();
      const section = p.closest('section').getBoundingClientRect();
      return { text: p.textContent, fits: p.scrollWidth <= p.clientWidth && box.right <= section.right, size: getComputedStyle(p).fontSize };
    });
    assert.equal(note.text, '100,000 leaves: too many to draw whole, so the path alone is drawn: 17 levels from the leaf of p0 #0 up to the root.');
    assert.deepEqual([note.fits, note.size], [true, '13px']);
    // Every label inside the picture, in type of normal size.
    const labels = await page.$$eval('#tree-picture svg.path-alone text', (ts) => ts.map((t) => {
      const b = t.getBBox();
      const vb = t.ownerSVGElement.viewBox.baseVal;
      return { text: t.textContent, inside: b.x >= 0 && b.x + b.width <= vb.width, height: t.getBoundingClientRect().height };
    }));
    assert.equal(labels.filter((l) => l.text.startsWith('level ')).length, 17);
    for (const l of labels) assert.ok(l.inside && l.height < 16, JSON.stringify(l));
    assert.ok(labels.some((l) => l.text === 'p0 #0'));
    await s.shoot('browser-large-tree.png', SECTION('verify-h'));
  });

  test('a tree of 64 leaves is drawn whole; leaves the list does not match stay unnamed', async () => {
    const key = readFileSync(s.keyFile, 'utf8');
    const st = await stub('/dsu/merkle_proof/' + leafHex('p0', 0), { status: 200, body: signedProofAnswer(key, leafHex('p0', 0), 37, 64) },
      () => s.run('verify-btn', 'verify-status'));
    assert.equal(st.state, 'ok', st.text);
    assert.equal(await page.$$eval('#tree-picture svg.whole g.node', (gs) => gs.length), 64 + 32 + 16 + 8 + 4 + 2 + 1);
    assert.match(await s.text('tree-picture'), /^64 leaves, drawn whole, with the path from p0 #0 to the root\. Only this record's leaf is named: the data points listed now do not make the signed tree/);
    const names = await page.$$eval('#tree-picture text.leaf-name', (ts) => ts.map((t) => ({ text: t.textContent, box: t.getBoundingClientRect() })));
    assert.deepEqual(names.map((n) => n.text), ['p0 #0']);
    const svg = await page.$eval('#tree-picture svg', (e) => e.getBoundingClientRect());
    assert.ok(names[0].box.bottom <= svg.bottom && names[0].box.height > names[0].box.width, JSON.stringify(names[0].box));
    await s.shoot('browser-64-tree.png', SECTION('verify-h'));
  });
});
