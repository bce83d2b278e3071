// Unit tests of verify.js under Node's WebCrypto: published signed-note
// vectors, the fold over the a1, a2, a3 tree, and refusals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseVerifierKey, openNote, parseHead, fold, fromHex, fromBase64 } from './verify.js';
import { leafHash, toHex } from './leaf.js';

// golang.org/x/mod/sumdb/note's TestSign key and note.
const PETER = 'PeterNeumann+c74f20a3+ARpc2QcUPDhMQegwxbzhKqiBfsVkmqq/LDE4izWy10TW';
const PETER_NOTE = 'If you think cryptography is the answer to your problem,\n' +
  "then you don't know what your problem is.\n\n" +
  '\u2014 PeterNeumann x08go/ZJkuBS9UG/SffcvIAQxVBtiFupLLr8pAcElZInNIuGUgYN1FFYC2pZSNXgKvqfqdngotpRZb6KE6RyyBwJnAM=\n';

const L1 = '434eba9fd19e21eb21903ca99a2fc2dc3d13a7301aa8e93217b04d66f9794943';
const L2 = 'e24658bf64ccc418c7b4864eab898a626018486452c74f2ee8013d0e986e20b9';
const L3 = '2e65d7d0b54b1064c0474415a65ac6db9437e0e49899223e8bfbec4c34bffbb7';
const N12 = 'c2982d47614af00b1ca4a6963377b5f1effe653970e906de42a30618c075e004';
const N3 = '2c7a826db8007e14e109c64436584cc271fb69087ad49061d38e2efa30363de0';
const ROOT3 = '963e969b9ffdf77d59facd0e79457c8d8aacfdf97acb131752912973104ff641';

test('opens the published note, and refuses every changed byte of it', async () => {
  const key = await parseVerifierKey(PETER);
  assert.equal(key.name, 'PeterNeumann');
  assert.equal(key.id, 0xc74f20a3);
  assert.equal(await openNote(PETER_NOTE, key), PETER_NOTE.slice(0, PETER_NOTE.lastIndexOf('\n\n') + 1));
  for (let i = 0; i < PETER_NOTE.length; i++) {
    const c = PETER_NOTE.charCodeAt(i);
    const changed = PETER_NOTE.slice(0, i) + String.fromCharCode(c ^ 1) + PETER_NOTE.slice(i + 1);
    await assert.rejects(openNote(changed, key), undefined, `char ${i}`);
  }
});

test('refuses keys whose ID does not match and notes by other keys', async () => {
  await assert.rejects(parseVerifierKey(PETER.replace('c74f20a3', 'c74f20a4')));
  await assert.rejects(parseVerifierKey(PETER.replace('PeterNeumann', 'PeterNeumanm')));
  await assert.rejects(parseVerifierKey('PeterNeumann+c74f20a3'));
  const other = await parseVerifierKey('example.com/foo+530d903a+AekyeRrm56hApGFkyQR4ZCbV54Id2LKaANYcrnKv3U2k');
  await assert.rejects(openNote(PETER_NOTE, other), /no signature by example.com\/foo/);
});

test('folds the proofs of the three-leaf tree and refuses wrong shapes', async () => {
  const cases = [
    { id: 'a1', seq: 1, index: 0, path: [L2, N3] },
    { id: 'a2', seq: 2, index: 1, path: [L1, N3] },
    { id: 'a3', seq: 3, index: 2, path: [N12] },
  ];
  for (const c of cases) {
    const leaf = await leafHash(c.id, c.seq);
    const { root, steps } = await fold(leaf, c.index, 3, c.path.map(fromHex));
    assert.equal(toHex(root), ROOT3, c.id);
    assert.equal(steps.length, 3);  // leaf, level 1, root
    await assert.rejects(fold(leaf, c.index, 3, [...c.path, N12].map(fromHex)), /too many/);
    await assert.rejects(fold(leaf, c.index, 3, c.path.slice(1).map(fromHex)));
    const other = await fold(leaf, (c.index + 1) % 3, 3, c.path.map(fromHex)).catch(() => null);
    assert.ok(other === null || toHex(other.root) !== ROOT3, c.id);
  }
  await assert.rejects(fold(await leafHash('a1', 1), 3, 3, []), /not in 0\.\.2/);
  const one = await fold(fromHex(L1), 0, 1, []);
  assert.equal(toHex(one.root), toHex(new Uint8Array(await crypto.subtle.digest('SHA-256', fromHex(L1)))));
});

test('reads the state note text and refuses what the service never writes', () => {
  const root = Buffer.from(ROOT3, 'hex').toString('base64');
  const text = `localhost/pm state\npm-merkle-sha256-v1\n3\n${root}\n2026-01-02T03:04:05Z\n`;
  const h = parseHead(text);
  assert.equal(h.origin, 'localhost/pm');
  assert.equal(h.size, 3);
  assert.equal(toHex(h.root), ROOT3);
  for (const bad of [
    `localhost/pm\n3\n${root}\n`,
    text.replace('\n3\n', '\n03\n'),
    text.replace('pm-merkle-sha256-v1', 'rfc6962'),
    text.replace('Z\n', '+01:00\n'),
  ]) assert.throws(() => parseHead(bad), undefined, bad);
  assert.throws(() => fromBase64('Zh=='));
  assert.throws(() => fromHex('ABCD'));
});
