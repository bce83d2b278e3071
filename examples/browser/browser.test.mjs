// Real-browser test of the client page against a real pm-server and FerretDB
// (see harness.mjs): create, list, leaf hashes, the tree, and verification.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createPublicKey, verify as verifySignature } from 'node:crypto';
import path from 'node:path';
import { instantMillis } from './tree.js';
import { API, VERIFY_BIN, openPage, waitFor, sha, printedLeafHashes, printedNewRoots } from './harness.mjs';

// The data points the page creates. Listed (insertion) order differs from
// leaf order (creation time): "old" comes first as a leaf.
const POINTS = [
  { id: 'browser-a1', seq: '3', schema: 'step-count', time: '', body: '{"steps": 1200, "note": "walk"}' },
  { id: 'x<y&z "q" \\ é\u2028\u007f', seq: '9223372036854775807', schema: 'heart-rate', time: '2001-02-03T04:05:06.789+01:00', body: '{"bpm": 61.5}' },
  { id: 'lone \ud800 surrogate', seq: '-1', schema: 'heart-rate', time: '2030-01-01T00:00:00Z', body: '[1, 2]' },
];
const LEAF_ORDER = [1, 0, 2];

describe('browser client page', () => {
  let s;
  let page;
  let server;
  const run = (...a) => s.run(...a);
  const text = (id) => s.text(id);
  const setValue = (id, v) => s.setValue(id, v);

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
    s = await openPage('browser-client.png');
    page = s.page;
    server = s.server;
  });
  after(() => s?.close());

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
    for (const r of rows) assert.match(r[5], /^[0-9a-f]{64}$/);
    assert.deepEqual(rows.map((r) => r[3]), POINTS.map((p) => p.schema));
    // The bodies as the service answers them, compact.
    assert.deepEqual(rows.map((r) => r[4]), JSON.parse(raw).map((p) => JSON.stringify(p.body)));
    assert.ok(rows[0][4].includes('"steps":1200'), rows[0][4]);

    // Paging goes through to the service.
    await setValue('offset', '1');
    await setValue('limit', '1');
    assert.equal((await run('list-btn', 'list-status')).state, 'ok');
    const paged = await page.$$eval('#points tbody tr', (trs) => trs.map((tr) => tr.cells[0].textContent));
    assert.deepEqual(paged, [POINTS[1].id]);
    await setValue('offset', '0');
    await setValue('limit', '20');
    assert.equal((await run('list-btn', 'list-status')).state, 'ok');
  });

  test('the page takes the total from /dsu/count: X-Total-Count is sent but hidden from other origins', async () => {
    assert.equal(await text('total-count'), '3');
    assert.equal(await text('row-count'), '1–3');
    assert.equal(await page.evaluate(async (api) => (await fetch(`${api}/dsu/dataPoints`)).headers.get('X-Total-Count'), API), null);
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
    assert.deepEqual(s.pageErrors, []);
  });

  // The signed head, checked here with node:crypto, not with the page's code.
  // Heads are over the change log's tree at its latest checkpoint, which
  // takes the creates within a second or so: asked until it holds them all.
  async function headFromService() {
    let note = '';
    for (const deadline = Date.now() + 30000; Date.now() < deadline;) {
      const res = await fetch(`${API}/dsu/merkle_head`);
      note = await res.text();
      if (res.status === 200 && note.split('\n')[2] === String(POINTS.length)) break;
      await new Promise((r) => setTimeout(r, 200));
    }
    // The Base64 key may hold '+' itself: split at the first two only.
    const [, name, key64] = /^([^+]+)\+[0-9a-f]{8}\+(.+)$/.exec(s.vkey);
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
    assert.equal(await page.inputValue('#v-key'), s.vkey);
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
      // Each leaf names its record, in leaf order.
      const leafTitles = await page.$$eval('#tree-picture svg g.node[data-level="0"] title', (ts) => ts.map((t) => t.textContent.split('\n')[0]));
      assert.deepEqual(leafTitles, LEAF_ORDER.map((j) => `${POINTS[j].id.replace('\ud800', '\ufffd')} #${POINTS[j].seq}`));
      assert.equal(await page.$$eval('#tree-picture text.leaf-name', (ts) => ts.length), 3);
    }
    await s.shoot('browser-verify.png', 'section[aria-labelledby="verify-h"]');
  });

  test('refuses another key, an unknown record and a changed proof', async () => {
    const otherKey = execFileSync(VERIFY_BIN, ['keygen', 'browser.test/pm', path.join(s.tmp, 'other.key')], { encoding: 'utf8' }).trim();
    await setValue('v-key', otherKey);
    let r = await verifyInPage(POINTS[0]);
    assert.equal(r.status.state, 'error');
    assert.equal(r.verdict, 'NOT verified');
    assert.match(r.status.text, /no signature by browser\.test\/pm/);

    await setValue('v-key', s.vkey);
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
    assert.deepEqual(s.pageErrors, []);
  });
});
