// The picture of a verified proof: the whole tree with the path drawn in it
// while the tree is small, the path alone beyond that. Each function takes
// the document to build in, so that the unit tests can run it in Node.
//
// steps come from fold() in verify.js: per level from the leaf up, the index
// and hash of the node on the way and the sibling used (null for a
// single-child step). Node k of level l covers leaves k·2^l to
// min(n, (k+1)·2^l) − 1.

import { toHex } from './leaf.js';

export const MAX_DRAWN_LEAVES = 64;
const NS = 'http://www.w3.org/2000/svg';

export const formatCount = (n) => n.toLocaleString('en-US');

// How the picture names a record ({ id, seq }): its header id and sequence number.
export const recordName = (r) => `${r.id} #${r.seq}`;

// Text cut to max characters, the cut marked.
export function cut(text, max) {
  const chars = [...text];
  return chars.length <= max ? text : chars.slice(0, max - 1).join('') + '…';
}

function el(doc, name, attrs = {}, text = null) {
  const e = doc.createElementNS(NS, name);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  if (text !== null) e.textContent = text;
  return e;
}

function node(doc, kind, l, k, x, y, r, title) {
  const g = el(doc, 'g', { class: `node ${kind}`, 'data-level': l, 'data-index': k });
  g.append(el(doc, 'circle', { cx: x, cy: y, r }));
  if (title) g.append(el(doc, 'title', {}, title));
  return g;
}

const leafRange = (size, l, k) => [k * 2 ** l, Math.min(size, (k + 1) * 2 ** l) - 1];

// records: the record ({ id, seq }) of each leaf in leaf order, or null when
// only the proof's own leaf (leaf) is known. levels: every node's hash (merkleLevels), or
// null. The caption goes in HTML, where it wraps, never in the SVG.
export function drawProof(doc, { size, steps, leaf, records = null, levels = null, note = '', maxLeaves = MAX_DRAWN_LEAVES }) {
  const leafName = recordName(leaf);
  const box = doc.createElement('div');
  box.className = 'picture';
  const caption = doc.createElement('p');
  caption.className = 'picture-note';
  const whole = size <= maxLeaves;
  caption.textContent = whole
    ? `${formatCount(size)} leaves, drawn whole, with the path from ${leafName} to the root.${note ? ' ' + note : ''}`
    : `${formatCount(size)} leaves: too many to draw whole, so the path alone is drawn: ` +
      `${steps.length - 1} levels from the leaf of ${leafName} up to the root.`;
  box.append(caption, whole ? wholeTree(doc, size, steps, leaf, records, levels) : pathAlone(doc, size, steps, leafName));
  return box;
}

function wholeTree(doc, size, steps, leaf, records, levels) {
  const widths = [size];
  while (widths[widths.length - 1] > 1 || widths.length === 1) widths.push(Math.ceil(widths[widths.length - 1] / 2));
  const cell = Math.max(16, Math.min(96, 900 / size));
  const flat = cell >= 96;
  const rowH = 54;
  const labelH = flat ? 36 : 100;
  const width = size * cell;
  const treeH = widths.length * rowH;
  const svg = el(doc, 'svg', { viewBox: `0 0 ${width} ${treeH + labelH}`, width: Math.min(width, 1000), class: 'whole' });
  const pos = (l, k) => {
    const [a, b] = leafRange(size, l, k);
    return [((a + b + 1) / 2) * cell, treeH - rowH / 2 - l * rowH];
  };
  const onPath = new Map();
  const siblings = new Map();
  steps.forEach((s, l) => {
    onPath.set(`${l}:${s.index}`, s.hash);
    if (s.sibling) siblings.set(`${l}:${s.sibling.index}`, s.sibling.hash);
  });
  for (let l = 1; l < widths.length; l++) {
    for (let k = 0; k < widths[l]; k++) {
      const [x, y] = pos(l, k);
      for (const c of [2 * k, 2 * k + 1]) {
        if (c >= widths[l - 1]) continue;
        const [cx, cy] = pos(l - 1, c);
        const path = onPath.has(`${l}:${k}`) && onPath.has(`${l - 1}:${c}`);
        svg.append(el(doc, 'line', { x1: x, y1: y, x2: cx, y2: cy, class: path ? 'edge path' : 'edge' }));
      }
    }
  }
  const leafIndex = steps[0].index;
  for (let l = 0; l < widths.length; l++) {
    for (let k = 0; k < widths[l]; k++) {
      const [x, y] = pos(l, k);
      const key = `${l}:${k}`;
      const kind = l === 0 && onPath.has(key) ? 'leaf' : onPath.has(key) ? 'fold' : siblings.has(key) ? 'sibling' : 'other';
      const hash = onPath.get(key) || siblings.get(key) || (levels ? levels[l][k] : null);
      const record = l === 0 ? (records ? records[k] : k === leafIndex ? leaf : null) : null;
      const title = [record ? recordName(record) : null, hash ? toHex(hash) : null].filter(Boolean).join('\n');
      const g = node(doc, kind, l, k, x, y, Math.min(10, cell / 2.5), title);
      if (record) {
        const ly = treeH - rowH / 2 + 16;
        if (flat) {
          // Id over sequence number, each cut to the leaf's width.
          const t = el(doc, 'text', { x, y: ly + 4, class: 'leaf-name' });
          t.append(el(doc, 'tspan', { x, dy: 0 }, cut(record.id, 13)), el(doc, 'tspan', { x, dy: 12 }, cut(`#${record.seq}`, 13)));
          g.append(t);
        } else {
          const attrs = { x, y: ly, class: 'leaf-name', 'text-anchor': 'end', transform: `rotate(-90 ${x} ${ly})` };
          g.append(el(doc, 'text', attrs, cut(recordName(record), 15)));
        }
      } else if (l > 0 && hash && cell * 2 ** l >= 40 && (cell >= 30 || kind !== 'other')) {
        g.append(el(doc, 'text', { x, y: y + 22 }, toHex(hash).slice(0, 6)));
      }
      svg.append(g);
    }
  }
  return svg;
}

// One row per level, the root on top: the node on the way up in the middle,
// the sibling the service gave beside it, with the leaves it covers.
function pathAlone(doc, size, steps, leafName) {
  const rowH = 36;
  const cx = 400;
  const top = 24;
  const height = top + steps.length * rowH + 20;
  const width = 760;
  const svg = el(doc, 'svg', { viewBox: `0 0 ${width} ${height}`, width, class: 'path-alone' });
  const y = (l) => top + (steps.length - 1 - l) * rowH;
  steps.forEach((s, l) => {
    if (l + 1 < steps.length) {
      svg.append(el(doc, 'line', { x1: cx, y1: y(l + 1), x2: cx, y2: y(l), class: 'edge path' }));
      if (s.sibling) {
        const sx = s.sibling.index < s.index ? cx - 130 : cx + 130;
        svg.append(el(doc, 'line', { x1: cx, y1: y(l + 1), x2: sx, y2: y(l), class: 'edge' }));
      }
    }
  });
  steps.forEach((s, l) => {
    const last = l === steps.length - 1;
    svg.append(el(doc, 'text', { x: 8, y: y(l) + 4, 'text-anchor': 'start' }, last ? 'root' : `level ${l}`));
    const sibLeft = s.sibling && s.sibling.index < s.index;
    const g = node(doc, l === 0 ? 'leaf' : 'fold', l, s.index, cx, y(l), 8, (l === 0 ? leafName + '\n' : '') + toHex(s.hash));
    const side = sibLeft ? { x: cx + 14, 'text-anchor': 'start' } : { x: cx - 14, 'text-anchor': 'end' };
    g.append(el(doc, 'text', { ...side, y: y(l) + 4 }, l === 0 ? cut(leafName, 24) : toHex(s.hash).slice(0, 6)));
    svg.append(g);
    if (s.sibling) {
      const sx = sibLeft ? cx - 130 : cx + 130;
      const [a, b] = leafRange(size, l, s.sibling.index);
      const sg = node(doc, 'sibling', l, s.sibling.index, sx, y(l), 8, toHex(s.sibling.hash));
      const covers = a === b ? `leaf ${formatCount(a)}` : `leaves ${formatCount(a)}–${formatCount(b)}`;
      sg.append(el(doc, 'text', { x: sibLeft ? sx - 12 : sx + 12, y: y(l) + 4, 'text-anchor': sibLeft ? 'end' : 'start' },
        `${toHex(s.sibling.hash).slice(0, 6)} · ${covers}`));
      svg.append(sg);
    }
  });
  return svg;
}
