// Unit tests of picture.js in Node, on a minimal stand-in for the DOM: the
// whole tree up to 64 leaves, the path alone beyond, the caption whole.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { drawProof, recordName, MAX_DRAWN_LEAVES } from './picture.js';
import { fold } from './verify.js';
import { leafHash, toHex } from './leaf.js';
import { merkleLevels } from './tree.js';
import { randomPath } from './proof-fixture.mjs';

class El {
  constructor(name) {
    this.name = name;
    this.attrs = {};
    this.children = [];
    this.text = '';
  }
  setAttribute(k, v) { this.attrs[k] = String(v); }
  append(...c) { this.children.push(...c); }
  set textContent(t) { this.text = t; }
  get textContent() { return this.text + this.children.map((c) => c.textContent).join(''); }
  set className(c) { this.attrs.class = c; }
  all(pred) { return [this, ...this.children.flatMap((c) => c.all(pred))].filter(pred); }
}
const doc = { createElement: (n) => new El(n), createElementNS: (_, n) => new El(n) };
const nodes = (box) => box.all((e) => e.name === 'g').map((g) => ({
  kind: g.attrs.class.split(' ')[1], level: Number(g.attrs['data-level']), index: Number(g.attrs['data-index']),
}));
const leafNames = (box) => box.all((e) => e.attrs.class === 'leaf-name').map((t) => t.textContent);

async function proofSteps(index, size) {
  const leaf = await leafHash('a1', 3n);
  const { path } = randomPath(Buffer.from(leaf), index, size);
  return { leaf, steps: (await fold(leaf, index, size, path.map((p) => new Uint8Array(p)))).steps };
}

test('a tree beyond 64 leaves: the whole caption in HTML, and the path alone', async () => {
  const { steps } = await proofSteps(54321, 100000);
  const box = drawProof(doc, { size: 100000, steps, leaf: { id: 'a1', seq: '3' } });
  const [caption] = box.children;
  assert.equal(caption.name, 'p');
  assert.equal(caption.textContent,
    '100,000 leaves: too many to draw whole, so the path alone is drawn: 17 levels from the leaf of a1 #3 up to the root.');
  const svg = box.all((e) => e.name === 'svg')[0];
  assert.equal(svg.attrs.class, 'path-alone');
  assert.equal(svg.all((e) => e.name === 'text' && e.textContent.includes('leaves:')).length, 0);
  const drawn = nodes(box);
  assert.deepEqual(drawn.filter((d) => d.kind === 'leaf'), [{ kind: 'leaf', level: 0, index: 54321 }]);
  assert.equal(drawn.filter((d) => d.kind === 'fold').length, 17);
  assert.equal(drawn.filter((d) => d.kind === 'sibling').length, steps.filter((s) => s.sibling).length);
  // The leaf is named; the top sibling covers the leaves the other side of the root.
  assert.ok(box.all((e) => e.name === 'text' && e.text === 'a1 #3').length === 1);
  const texts = svg.all((e) => e.name === 'text').map((t) => t.text);
  assert.ok(texts.some((t) => t.endsWith('· leaves 65,536–99,999')), texts.join('\n'));
  assert.ok(texts.includes('root'));
});

test('whole trees up to 64 leaves, every leaf named when the names are known', async () => {
  for (const [size, index] of [[1, 0], [3, 2], [64, 37], [MAX_DRAWN_LEAVES + 1, 5]]) {
    const { leaf, steps } = await proofSteps(index, size);
    const records = Array.from({ length: size }, (_, k) => ({ id: `r${k}`, seq: String(k) }));
    const names = records.map(recordName);
    const leaves = Array.from({ length: size }, (_, k) => (k === index ? leaf : new Uint8Array(32).fill(k)));
    const levels = await merkleLevels(leaves);
    const named = drawProof(doc, { size, steps, leaf: records[index], records, levels });
    const alone = drawProof(doc, { size, steps, leaf: records[index], note: 'Only this leaf is named.' });
    if (size > MAX_DRAWN_LEAVES) {
      assert.match(named.children[0].textContent, /^65 leaves: too many to draw whole/);
      assert.equal(leafNames(named).length, 0);
      continue;
    }
    let widths = [size];
    while (widths.at(-1) > 1 || widths.length === 1) widths.push(Math.ceil(widths.at(-1) / 2));
    const drawn = nodes(named);
    assert.equal(drawn.length, widths.reduce((a, b) => a + b), `size ${size}`);
    assert.deepEqual(drawn.filter((d) => d.kind === 'leaf'), [{ kind: 'leaf', level: 0, index }]);
    assert.equal(drawn.filter((d) => d.kind === 'fold').length, widths.length - 1);
    assert.equal(leafNames(named).length, size);
    assert.equal(leafNames(alone).length, 1);
    assert.equal(leafNames(alone)[0].replace(/[ #]/g, ''), names[index].replace(/[ #]/g, ''));
    assert.equal(alone.children[0].textContent,
      `${size} leaves, drawn whole, with the path from ${names[index]} to the root. Only this leaf is named.`);
    // With the levels known, every node carries its hash.
    const titles = named.all((e) => e.name === 'title').map((t) => t.text);
    assert.equal(titles.length, drawn.length);
    assert.ok(titles.includes(`${names[index]}\n${toHex(leaf)}`));
  }
});
