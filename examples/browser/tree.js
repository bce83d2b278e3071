// The root of pm-server's Merkle tree, computed from leaf hashes, and the
// order in which the service takes its data points as leaves.
//
// Shape: the leaves are taken two at a time from the front; a pair gets the
// parent SHA-256(left || right) (64 bytes in), and a node left over at the end
// of an odd level gets a single-child parent SHA-256(child) (32 bytes in), so
// it never moves up unchanged. Levels are built until one node is left: that
// is the root. A single leaf therefore gets a single-child root over it.

import { sha256 } from './leaf.js';

function concat(a, b) {
  const out = new Uint8Array(a.length + b.length);
  out.set(a, 0);
  out.set(b, a.length);
  return out;
}

// All levels, leaves first, root level last. Each level is a list of 32-byte
// hashes.
export async function merkleLevels(leafHashes) {
  if (leafHashes.length === 0) throw new Error('no data points: there is no tree');
  const levels = [leafHashes.map((h) => Uint8Array.from(h))];
  let level = levels[0];
  do {
    const next = [];
    for (let i = 0; i < level.length; i += 2) {
      next.push(await sha256(i + 1 < level.length ? concat(level[i], level[i + 1]) : level[i]));
    }
    levels.push(next);
    level = next;
  } while (level.length > 1);
  return levels;
}

export async function merkleRoot(leafHashes) {
  const levels = await merkleLevels(leafHashes);
  return levels[levels.length - 1][0];
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
function daysFromCivil(y, m, d) {
  y -= m <= 2 ? 1 : 0;
  const era = Math.floor(y / 400);
  const yoe = y - era * 400;
  const doy = Math.floor((153 * (m + (m > 2 ? -3 : 9)) + 2) / 5) + d - 1;
  const doe = yoe * 365 + Math.floor(yoe / 4) - Math.floor(yoe / 100) + doy;
  return era * 146097 + doe - 719468;
}

const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(Z|([+-])(\d{2}):(\d{2}))$/;

// Milliseconds since the Unix epoch of an RFC 3339 date-time as the service
// writes it, rounded down to the millisecond as the service stores it. Works
// for every four-digit year, the zero instant 0001-01-01T00:00:00Z included.
export function instantMillis(text) {
  const m = RFC3339.exec(text);
  if (!m) throw new Error(`not an RFC 3339 date-time: ${JSON.stringify(text)}`);
  const [, y, mo, d, h, mi, s, frac, zone, sign, oh, om] = m;
  let ms = daysFromCivil(+y, +mo, +d) * 86400000 + ((+h * 60 + +mi) * 60 + +s) * 1000;
  if (frac) ms += Number((frac + '00').slice(0, 3));
  if (zone !== 'Z') ms -= (sign === '-' ? -1 : 1) * (+oh * 60 + +om) * 60000;
  return ms;
}

// The data points in leaf order: creation time ascending; points with the
// same stored creation time keep the order they were given in (the list
// answers in insertion order).
export function leafOrder(points) {
  return points
    .map((p, i) => ({ p, i, t: instantMillis(p.header.creation_date_time) }))
    .sort((a, b) => a.t - b.t || a.i - b.i)
    .map((x) => x.p);
}
