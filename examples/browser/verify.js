// Checking a data point end to end in the page, trusting only a pinned
// verifier key: the leaf hash is computed here (leaf.js), the proof of
// GET /dsu/merkle_proof/<leaf> is folded here (pm-merkle-sha256-v1), and the
// size and root are taken only from the signed head, a C2SP signed note
// whose Ed25519 signature WebCrypto checks against the pinned key. The
// picture of the result is picture.js.

import { leafHash, sha256, toHex } from './leaf.js';

const EM_DASH_PREFIX = '\u2014 ';

function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

function equalBytes(a, b) {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

// Standard, padded, canonical Base64 only.
export function fromBase64(text) {
  if (!/^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/.test(text)) {
    throw new Error('not standard Base64');
  }
  const bytes = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  if (btoa(String.fromCharCode(...bytes)) !== text) throw new Error('not canonical Base64');
  return bytes;
}

export function fromHex(text) {
  if (!/^(?:[0-9a-f]{2})*$/.test(text)) throw new Error(`not lower-case hex: ${JSON.stringify(text.slice(0, 20))}`);
  return Uint8Array.from(text.match(/../g) || [], (h) => parseInt(h, 16));
}

function validKeyName(name) {
  return name !== '' && !/[\s+]/u.test(name);
}

// key ID = SHA-256(name ‖ 0x0A ‖ 0x01 ‖ public key)[:4], big-endian.
async function keyId(name, publicKey) {
  const h = await sha256(concat(new TextEncoder().encode(name), Uint8Array.of(0x0a, 0x01), publicKey));
  return ((h[0] << 24) | (h[1] << 16) | (h[2] << 8) | h[3]) >>> 0;
}

// "<name>+<hex key ID>+<base64(0x01 ‖ 32-byte Ed25519 public key)>"
export async function parseVerifierKey(vkey) {
  const m = /^([^+]+)\+([0-9a-fA-F]{8})\+(.+)$/.exec(vkey.trim());
  if (!m || !validKeyName(m[1])) throw new Error('the verifier key is not <name>+<hex key ID>+<base64 key>');
  const material = fromBase64(m[3]);
  if (material.length !== 33 || material[0] !== 0x01) throw new Error('the verifier key is not an Ed25519 key');
  const publicKey = material.slice(1);
  const id = parseInt(m[2], 16) >>> 0;
  if ((await keyId(m[1], publicKey)) !== id) throw new Error('the verifier key ID does not match its name and key');
  const cryptoKey = await crypto.subtle.importKey('raw', publicKey, { name: 'Ed25519' }, false, ['verify']);
  return { name: m[1], id, publicKey, cryptoKey };
}

// The text of a signed note when a signature by key verifies; C2SP rules:
// signatures of other keys are passed over, a bad one by this key refuses
// the note, and at least one must verify.
export async function openNote(note, key) {
  if (/[\u0000-\u0009\u000b-\u001f]/.test(note)) throw new Error('the note holds a control character');
  const split = note.lastIndexOf('\n\n');
  if (split < 0) throw new Error('the note has no blank line before its signatures');
  const text = note.slice(0, split + 1);
  const sigs = note.slice(split + 2);
  if (sigs === '' || !sigs.endsWith('\n')) throw new Error('the note has no signature line');
  let verified = false;
  for (const line of sigs.slice(0, -1).split('\n')) {
    if (!line.startsWith(EM_DASH_PREFIX)) throw new Error('a signature line does not start with an em dash');
    const [name, b64, ...rest] = line.slice(EM_DASH_PREFIX.length).split(' ');
    if (rest.length || !validKeyName(name) || !b64) throw new Error('a signature line is malformed');
    const sig = fromBase64(b64);
    if (sig.length < 5) throw new Error('a signature is too short');
    const id = ((sig[0] << 24) | (sig[1] << 16) | (sig[2] << 8) | sig[3]) >>> 0;
    if (name !== key.name || id !== key.id) continue;
    const ok = await crypto.subtle.verify('Ed25519', key.cryptoKey, sig.slice(4), new TextEncoder().encode(text));
    if (!ok) throw new Error(`the signature by ${key.name} does not verify`);
    verified = true;
  }
  if (!verified) throw new Error(`the head carries no signature by ${key.name}`);
  return text;
}

// "<origin> state", "pm-merkle-sha256-v1", size, base64 root, RFC 3339 UTC time.
export function parseHead(text) {
  const lines = text.slice(0, -1).split('\n');
  if (lines.length < 5 || !lines[0].endsWith(' state') || lines[1] !== 'pm-merkle-sha256-v1') {
    throw new Error('the signed text is not a pm-merkle-sha256-v1 state note');
  }
  if (!/^[1-9][0-9]*$/.test(lines[2])) throw new Error('the head has no tree size');
  const root = fromBase64(lines[3]);
  if (root.length !== 32) throw new Error('the head root is not 32 bytes');
  if (!/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z$/.test(lines[4])) throw new Error('the head time is not RFC 3339 UTC');
  return { origin: lines[0].slice(0, -' state'.length), size: Number(lines[2]), root, time: lines[4] };
}

// The fold of pm-merkle-sha256-v1. Gives the root and, per level from the
// leaf up, the index and hash of the node on the way and the sibling used
// (null for a single-child step), for drawing.
export async function fold(leaf, index, size, path) {
  if (!(index >= 0 && index < size)) throw new Error(`leaf index ${index} is not in 0..${size - 1}`);
  let h = leaf;
  const steps = [{ index, hash: h, sibling: null }];
  if (size === 1) {
    if (path.length !== 0) throw new Error('a one-leaf tree has an empty path');
    h = await sha256(h);
    steps.push({ index: 0, hash: h, sibling: null });
    return { root: h, steps };
  }
  let next = 0;
  const take = () => {
    if (next >= path.length) throw new Error('the path is too short');
    return path[next++];
  };
  for (let i = index, w = size; w > 1; i = Math.floor(i / 2), w = Math.ceil(w / 2)) {
    let sibling = null;
    if (i % 2 === 1) {
      sibling = { index: i - 1, hash: take() };
      h = await sha256(concat(sibling.hash, h));
    } else if (i === w - 1) {
      h = await sha256(h);
    } else {
      sibling = { index: i + 1, hash: take() };
      h = await sha256(concat(h, sibling.hash));
    }
    steps[steps.length - 1].sibling = sibling;
    steps.push({ index: Math.floor(i / 2), hash: h, sibling: null });
  }
  if (next !== path.length) throw new Error(`the path has ${path.length - next} hash(es) too many`);
  return { root: h, steps };
}

// Checks a proof answer (the JSON text) for the record (id, sequence).
export async function verifyAnswer(answerText, key, id, sequence) {
  const a = JSON.parse(answerText);
  if (a.tree_alg !== 'pm-merkle-sha256-v1') throw new Error(`unknown tree algorithm ${JSON.stringify(a.tree_alg)}`);
  const head = parseHead(await openNote(a.head, key));
  if (head.origin !== key.name) throw new Error(`the head's origin ${head.origin} is not the key's name ${key.name}`);
  const leaf = await leafHash(id, sequence);
  if (a.leaf_hash !== toHex(leaf)) throw new Error('the answer is for another leaf than this record');
  if (a.tree_size !== head.size || a.root !== toHex(head.root)) throw new Error('the answer does not repeat the signed size and root');
  if (!Number.isSafeInteger(a.leaf_index)) throw new Error('the answer has no leaf index');
  const folded = await fold(leaf, a.leaf_index, head.size, a.path.map(fromHex));
  if (!equalBytes(folded.root, head.root)) throw new Error('the path does not lead to the signed root');
  return { leaf, index: a.leaf_index, head, steps: folded.steps };
}
