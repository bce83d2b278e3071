// Test fixture: a proof answer as GET /dsu/merkle_proof gives it, for a tree
// of any size, signed with a key file of `pm-verify keygen`. The path hashes
// are random; the root is what they fold to, so the answer verifies. Lets a
// test show a tree of 100 000 leaves without storing them.
import { createHash, createPrivateKey, randomBytes, sign } from 'node:crypto';

const sha = (...parts) => {
  const h = createHash('sha256');
  for (const p of parts) h.update(p);
  return h.digest();
};

// The fold's shape (pm-merkle-sha256-v1), building the path on the way up.
export function randomPath(leaf, index, size) {
  let h = leaf;
  const path = [];
  if (size === 1) return { root: sha(h), path };
  for (let i = index, w = size; w > 1; i = Math.floor(i / 2), w = Math.ceil(w / 2)) {
    if (i % 2 === 0 && i === w - 1) {
      h = sha(h);
      continue;
    }
    const s = randomBytes(32);
    path.push(s);
    h = i % 2 === 1 ? sha(s, h) : sha(h, s);
  }
  return { root: h, path };
}

// keyText: "PRIVATE+KEY+<name>+<hex key ID>+<base64(0x01 ‖ seed)>".
export function signedProofAnswer(keyText, leafHex, index, size, time = '2026-01-02T03:04:05Z') {
  const [, name, idHex, material] = /^PRIVATE\+KEY\+([^+]+)\+([0-9a-f]{8})\+(.+)$/.exec(keyText.trim());
  const seed = Buffer.from(material, 'base64').subarray(1);
  const key = createPrivateKey({
    key: Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]), format: 'der', type: 'pkcs8',
  });
  const { root, path } = randomPath(Buffer.from(leafHex, 'hex'), index, size);
  const text = `${name} state\npm-merkle-sha256-v1\n${size}\n${root.toString('base64')}\n${time}\n`;
  const sig = Buffer.concat([Buffer.from(idHex, 'hex'), sign(null, Buffer.from(text), key)]);
  return JSON.stringify({
    tree_alg: 'pm-merkle-sha256-v1', leaf_hash: leafHex, leaf_index: index, tree_size: size,
    root: root.toString('hex'), path: path.map((p) => p.toString('hex')),
    head: `${text}\n\u2014 ${name} ${sig.toString('base64')}\n`,
  });
}
