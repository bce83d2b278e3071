// Leaf text and leaf hash of a data point, as pm-server forms them.
//
// A leaf stands for one data point and covers only its header id and its
// sequence number, written as this compact JSON text (no whitespace, no line
// end):
//
//   {"header":{"id":<id as JSON string>,"additional_properties":{"sequence_id":<int64>}}}
//
// The leaf hash is SHA-256 over the UTF-8 bytes of that text.
//
// Escaping of the id, character by character:
//   "  -> \"        \  -> \\
//   LF -> \n        CR -> \r        TAB -> \t
//   other characters below U+0020 -> \u00XX (lower-case hex: \u0008, \u000c, \u001b)
//   <  -> \u003c    >  -> \u003e    &  -> \u0026
//   U+2028 -> \u2028, U+2029 -> \u2029
//   everything else (DEL U+007F, é, U+FFFD, astral characters) as itself.
//
// Lone surrogates. The service works on UTF-8 bytes and writes "\ufffd" (the
// six-character escape) for each byte at which no valid UTF-8 sequence
// begins. A JavaScript string never carries such bytes: it is UTF-16, and the
// only thing in it without a UTF-8 form is an unpaired surrogate. When this
// page sends such an id, JSON.stringify writes it as a \udXXX escape, and the
// service reads an unpaired surrogate escape as the character U+FFFD, whose
// three valid bytes EF BF BD then stand unchanged in its leaf text. So here
// each unpaired surrogate becomes one U+FFFD character (not the six-character
// escape), which is also what TextEncoder does; the hash then matches the one
// the service computes for the data point this page created.

const INT64_MIN = -(1n << 63n);
const INT64_MAX = (1n << 63n) - 1n;

// Parses a sequence number: optional "-", then decimal digits, within the
// signed 64-bit range. Accepts a bigint, a safe integer number, or text
// (surrounding blanks allowed). Throws a RangeError otherwise.
export function parseInt64(value) {
  let n;
  if (typeof value === 'bigint') {
    n = value;
  } else if (typeof value === 'number') {
    if (!Number.isSafeInteger(value)) throw new RangeError(`not an exact integer: ${value}`);
    n = BigInt(value);
  } else if (typeof value === 'string') {
    const t = value.trim();
    if (!/^-?[0-9]+$/.test(t)) throw new RangeError(`not a decimal integer: ${JSON.stringify(value)}`);
    n = BigInt(t);
  } else {
    throw new RangeError(`not an integer: ${String(value)}`);
  }
  if (n < INT64_MIN || n > INT64_MAX) throw new RangeError(`outside the 64-bit range: ${n}`);
  return n;
}

function hex4(code) {
  return '\\u' + code.toString(16).padStart(4, '0');
}

// The id as a JSON string with the service's escaping (see above).
export function quoteId(id) {
  if (typeof id !== 'string') throw new TypeError('id must be a string');
  let out = '"';
  for (let i = 0; i < id.length; i++) {
    const c = id.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff) {
      const d = i + 1 < id.length ? id.charCodeAt(i + 1) : 0;
      if (d >= 0xdc00 && d <= 0xdfff) {
        out += id[i] + id[i + 1];
        i++;
      } else {
        out += '\ufffd';
      }
      continue;
    }
    if (c >= 0xdc00 && c <= 0xdfff) {
      out += '\ufffd';
      continue;
    }
    switch (c) {
      case 0x22: out += '\\"'; break;
      case 0x5c: out += '\\\\'; break;
      case 0x0a: out += '\\n'; break;
      case 0x0d: out += '\\r'; break;
      case 0x09: out += '\\t'; break;
      case 0x3c: case 0x3e: case 0x26: case 0x2028: case 0x2029:
        out += hex4(c);
        break;
      default:
        out += c < 0x20 ? hex4(c) : id[i];
    }
  }
  return out + '"';
}

// The leaf text of the data point with this header id and sequence number.
export function leafText(id, sequence) {
  const seq = parseInt64(sequence);
  return `{"header":{"id":${quoteId(id)},"additional_properties":{"sequence_id":${seq.toString()}}}}`;
}

// The exact bytes that are hashed.
export function leafBytes(id, sequence) {
  return new TextEncoder().encode(leafText(id, sequence));
}

function subtle() {
  const s = globalThis.crypto && globalThis.crypto.subtle;
  if (!s) {
    throw new Error('WebCrypto (crypto.subtle) is not available: open the page from http://127.0.0.1, http://localhost or https');
  }
  return s;
}

export async function sha256(bytes) {
  return new Uint8Array(await subtle().digest('SHA-256', bytes));
}

// The 32-byte leaf hash.
export async function leafHash(id, sequence) {
  return sha256(leafBytes(id, sequence));
}

export function toHex(bytes) {
  let s = '';
  for (const b of bytes) s += b.toString(16).padStart(2, '0');
  return s;
}
