// Unit tests of the page's modules under Node: leaf text and hash, tree root,
// leaf order, and exact-integer JSON reading. Run: node --test leaf.test.mjs
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';

import { leafText, leafBytes, leafHash, parseInt64, toHex } from './leaf.js';
import { merkleRoot, merkleLevels, instantMillis, leafOrder } from './tree.js';
import { parseJson, stringifyJson } from './bigjson.js';

// Reference SHA-256 from node:crypto, independent of the WebCrypto path the
// page uses.
const sha = (...parts) => {
  const h = createHash('sha256');
  for (const p of parts) h.update(typeof p === 'string' ? Buffer.from(p, 'utf8') : p);
  return h.digest();
};
const wrap = (idJson, seq) => `{"header":{"id":${idJson},"additional_properties":{"sequence_id":${seq}}}}`;

describe('leaf text', () => {
  test('worked example a1 / 3: text, bytes and hash', async () => {
    const text = '{"header":{"id":"a1","additional_properties":{"sequence_id":3}}}';
    assert.equal(leafText('a1', 3n), text);
    assert.equal(leafBytes('a1', '3').length, 64);
    assert.equal(toHex(await leafHash('a1', 3)), 'b0b9fd18666d35b656656ba3ed3b4d7fb54dc5cafdd27bdcc0cb454d0d908afd');
  });

  // [id, the id as it must appear inside the leaf text]
  const escapes = [
    ['x<y&z', '"x\\u003cy\\u0026z"'],
    ['a>b', '"a\\u003eb"'],
    ['say "hi"', '"say \\"hi\\""'],
    ['back\\slash', '"back\\\\slash"'],
    ['line\nfeed', '"line\\nfeed"'],
    ['cr\rtab\t', '"cr\\rtab\\t"'],
    ['form\ffeed', '"form\\u000cfeed"'],
    ['back\bspace', '"back\\u0008space"'],
    ['\u0000\u001b\u001f', '"\\u0000\\u001b\\u001f"'],
    ['café', '"café"'],
    ['a\u2028b\u2029c', '"a\\u2028b\\u2029c"'],
    ['del\u007f', '"del\u007f"'],
    ['keep / and \' and \u0085 and \u00a0', '"keep / and \' and \u0085 and \u00a0"'],
    ['\ufffd', '"\ufffd"'],
    ['smile \u{1f600}', '"smile \u{1f600}"'],
    ['', '""'],
  ];
  for (const [id, quoted] of escapes) {
    test(`escapes ${JSON.stringify(id)}`, async () => {
      const want = wrap(quoted, 7);
      assert.equal(leafText(id, 7n), want);
      assert.equal(toHex(await leafHash(id, 7n)), sha(want).toString('hex'));
    });
  }

  test('é keeps its two UTF-8 bytes, DEL stays one byte 0x7f, U+2028 is the 6-byte escape', () => {
    const bytes = (id) => Buffer.from(leafBytes(id, 0));
    const base = bytes('').length;
    assert.equal(bytes('é').length, base + 2);
    assert.ok(bytes('é').includes(Buffer.from([0xc3, 0xa9])));
    assert.equal(bytes('\u007f').length, base + 1);
    assert.ok(bytes('\u007f').includes(Buffer.from([0x22, 0x7f, 0x22])));
    assert.equal(bytes('\u2028').length, base + 6);
    assert.ok(!bytes('\u2028').includes(Buffer.from([0xe2, 0x80, 0xa8])));
  });

  test('each unpaired surrogate becomes one U+FFFD (bytes ef bf bd); a proper pair stays', () => {
    assert.equal(leafText('a\ud800b', 1), wrap('"a\ufffdb"', 1));
    assert.equal(leafText('\udc00', 1), wrap('"\ufffd"', 1));
    assert.equal(leafText('\udc00\ud800', 1), wrap('"\ufffd\ufffd"', 1));
    assert.equal(leafText('end\ud83d', 1), wrap('"end\ufffd"', 1));
    const bytes = Buffer.from(leafBytes('\ud800', 1));
    assert.ok(bytes.includes(Buffer.from([0x22, 0xef, 0xbf, 0xbd, 0x22])));
    assert.ok(!bytes.toString('latin1').includes('\\ufffd'));
    assert.ok(Buffer.from(leafBytes('\u{1f600}', 1)).includes(Buffer.from([0xf0, 0x9f, 0x98, 0x80])));
  });

  test('the empty id with sequence 0', () => {
    assert.equal(leafText('', 0), '{"header":{"id":"","additional_properties":{"sequence_id":0}}}');
  });

  test('sequence numbers over the whole int64 range, exactly', async () => {
    assert.equal(leafText('a', '9223372036854775807'), wrap('"a"', '9223372036854775807'));
    assert.equal(leafText('a', 9223372036854775807n), wrap('"a"', '9223372036854775807'));
    assert.equal(leafText('a', '-9223372036854775808'), wrap('"a"', '-9223372036854775808'));
    assert.equal(leafText('a', -1), wrap('"a"', '-1'));
    assert.equal(leafText('a', ' -1 '), wrap('"a"', '-1'));
    assert.equal(toHex(await leafHash('a', '9223372036854775807')), sha(wrap('"a"', '9223372036854775807')).toString('hex'));
    // The neighbour of int64 max that a double would round to must not appear.
    assert.notEqual(toHex(await leafHash('a', '9223372036854775807')), toHex(await leafHash('a', '9223372036854775806')));
  });

  test('refuses sequence numbers that are not exact int64 values', () => {
    for (const bad of ['9223372036854775808', '-9223372036854775809', '1.5', '1e3', '', ' ', '+1', 'abc', '0x10']) {
      assert.throws(() => leafText('a', bad), RangeError, JSON.stringify(bad));
    }
    assert.throws(() => parseInt64(2 ** 53), RangeError);
    assert.throws(() => parseInt64(1.5), RangeError);
    assert.throws(() => parseInt64(null), RangeError);
    assert.equal(parseInt64(2 ** 53 - 1), 9007199254740991n);
  });

  test('ids a and "a " differ', async () => {
    assert.notEqual(toHex(await leafHash('a', 1)), toHex(await leafHash('a ', 1)));
  });
});

describe('tree root', () => {
  const L = async (n) => leafHash(`a${n}`, n);
  const hex = (b) => Buffer.from(b).toString('hex');

  test('leaf hashes a1..a3', async () => {
    assert.equal(hex(await L(1)), '434eba9fd19e21eb21903ca99a2fc2dc3d13a7301aa8e93217b04d66f9794943');
    assert.equal(hex(await L(2)), 'e24658bf64ccc418c7b4864eab898a626018486452c74f2ee8013d0e986e20b9');
    assert.equal(hex(await L(3)), '2e65d7d0b54b1064c0474415a65ac6db9437e0e49899223e8bfbec4c34bffbb7');
  });

  const roots = {
    2: 'c2982d47614af00b1ca4a6963377b5f1effe653970e906de42a30618c075e004',
    3: '963e969b9ffdf77d59facd0e79457c8d8aacfdf97acb131752912973104ff641',
    5: 'e8bcaa9aa6c7d6287bd46449f13f0eea6410004c9e3847a115c3e3cbbcc4a12b',
    6: 'a8f4358274664b6134cb8d7385e19d86ec7abdf5f0d0d895188e5f5cda5f9cea',
  };
  for (const [n, root] of Object.entries(roots)) {
    test(`root over a1..a${n}`, async () => {
      const leaves = [];
      for (let i = 1; i <= Number(n); i++) leaves.push(await L(i));
      assert.equal(hex(await merkleRoot(leaves)), root);
    });
  }

  test('three leaves: the odd leaf gets a single-child parent', async () => {
    const leaves = [await L(1), await L(2), await L(3)];
    const levels = await merkleLevels(leaves);
    assert.deepEqual(levels.map((l) => l.length), [3, 2, 1]);
    assert.equal(hex(levels[1][1]), '2c7a826db8007e14e109c64436584cc271fb69087ad49061d38e2efa30363de0');
    assert.equal(hex(levels[1][0]), hex(sha(leaves[0], leaves[1])));
  });

  test('level sizes for 5 and 7 leaves', async () => {
    const make = async (n) => { const a = []; for (let i = 1; i <= n; i++) a.push(await L(i)); return a; };
    assert.deepEqual((await merkleLevels(await make(5))).map((l) => l.length), [5, 3, 2, 1]);
    assert.deepEqual((await merkleLevels(await make(7))).map((l) => l.length), [7, 4, 2, 1]);
  });

  test('one leaf: a single-child root SHA-256(leaf)', async () => {
    const leaf = await L(1);
    const root = await merkleRoot([leaf]);
    assert.equal(hex(root), sha(leaf).toString('hex'));
    assert.notEqual(hex(root), hex(leaf));
  });

  test('no leaves: no tree', async () => {
    await assert.rejects(merkleRoot([]), /no data points/);
  });

  test('order matters', async () => {
    assert.notEqual(hex(await merkleRoot([await L(1), await L(2)])), hex(await merkleRoot([await L(2), await L(1)])));
  });
});

describe('leaf order', () => {
  test('instants as the service stores them (milliseconds, rounded down)', () => {
    assert.equal(instantMillis('0001-01-01T00:00:00Z'), -62135596800000);
    assert.equal(instantMillis('2018-05-01T10:00:00.123456789+02:00'), 1525161600123);
    assert.equal(instantMillis('2018-05-01T08:00:00.123Z'), 1525161600123);
    for (const t of ['2024-02-29T23:59:59.999-05:30', '1969-12-31T23:59:59.5Z', '2038-01-19T03:14:08+00:00', '1600-03-01T00:00:00Z']) {
      assert.equal(instantMillis(t), Date.parse(t), t);
    }
    assert.throws(() => instantMillis('2018-05-01 10:00:00Z'));
    assert.throws(() => instantMillis('yesterday'));
  });

  test('sorted by creation instant across offsets, ties kept in list order', () => {
    const p = (id, t) => ({ header: { id, creation_date_time: t } });
    const points = [
      p('late', '2020-01-01T00:30:00Z'),
      p('tie1', '2019-06-01T12:00:00.5+02:00'),
      p('early', '2020-01-01T01:00:00+02:00'),
      p('tie2', '2019-06-01T10:00:00.500Z'),
      p('zero', '0001-01-01T00:00:00Z'),
    ];
    assert.deepEqual(leafOrder(points).map((x) => x.header.id), ['zero', 'tie1', 'tie2', 'early', 'late']);
  });
});

describe('exact JSON reading', () => {
  test('integers beyond 2^53 come back exact as BigInt, others as numbers', () => {
    const v = parseJson('[{"header":{"id":"x","additional_properties":{"sequence_id":9223372036854775807,"delete":0}}},' +
      '{"n":-9223372036854775808,"s":9007199254740991,"f":1.5,"e":1e300,"big_f":12345678901234567890.5}]');
    assert.equal(v[0].header.additional_properties.sequence_id, 9223372036854775807n);
    assert.equal(v[0].header.additional_properties.delete, 0);
    assert.equal(v[1].n, -9223372036854775808n);
    assert.equal(v[1].s, 9007199254740991);
    assert.equal(v[1].f, 1.5);
    assert.equal(v[1].e, 1e300);
    assert.equal(typeof v[1].big_f, 'number');
  });

  test('agrees with JSON.parse on ordinary text', () => {
    const text = ' {"a":[1,-2,3.25,true,false,null,"x\\u003c\\"\\\\\\n\\ud83d\\ude00"],"b":{},"c":[],"d":"é","e":-0.5e-3} ';
    assert.deepEqual(parseJson(text), JSON.parse(text));
  });

  test('a "__proto__" key is an own property', () => {
    const v = parseJson('{"__proto__":{"x":1}}');
    assert.ok(Object.hasOwn(v, '__proto__'));
    assert.equal(v.x, undefined);
  });

  test('writes back what it read, BigInts and a "__proto__" key exact', () => {
    const text = '{"__proto__":{"x":1},"a":[9223372036854775807,-9223372036854775808,1.5,"q\\"<",null,[]],"b":{}}';
    assert.equal(stringifyJson(parseJson(text)), text);
    assert.equal(stringifyJson(parseJson('{"n":12345678901234567890}')), '{"n":12345678901234567890}');
  });

  test('refuses malformed text', () => {
    for (const bad of ['', '{', '[1,]', '{"a":1,}', '01', '1 2', '"\n"', "{'a':1}", 'nul', '{"a" 1}', '-', '1.']) {
      assert.throws(() => parseJson(bad), SyntaxError, JSON.stringify(bad));
    }
  });
});
