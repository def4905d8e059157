// A small CBOR encoder (RFC 8949) for hand-made process files: maps with text keys, text (also
// raw, see RawText) and byte strings, integers within 2^53, doubles, booleans, null and arrays. Written for the tests
// apart from the engine's encoder, so a fixture does not come from the code it tests.
'use strict';

function head(major, value) {
  if (value < 24) return Buffer.from([(major << 5) | value]);
  if (value < 0x100) return Buffer.from([(major << 5) | 24, value]);
  if (value < 0x10000) {
    const b = Buffer.alloc(3);
    b[0] = (major << 5) | 25;
    b.writeUInt16BE(value, 1);
    return b;
  }
  if (value < 0x100000000) {
    const b = Buffer.alloc(5);
    b[0] = (major << 5) | 26;
    b.writeUInt32BE(value, 1);
    return b;
  }
  const b = Buffer.alloc(9);
  b[0] = (major << 5) | 27;
  b.writeBigUInt64BE(BigInt(value), 1);
  return b;
}

/// A text string given as raw bytes, which need not be valid UTF-8 (for damaged documents).
class RawText {
  constructor(bytes) {
    this.bytes = bytes;
  }
}

/// The CBOR bytes of `value`.
function encodeCBOR(value) {
  if (value instanceof RawText) return Buffer.concat([head(3, value.bytes.length), value.bytes]);
  if (value === null || value === undefined) return Buffer.from([0xf6]);
  if (value === false) return Buffer.from([0xf4]);
  if (value === true) return Buffer.from([0xf5]);
  if (typeof value === 'number') {
    if (Number.isInteger(value)) return value >= 0 ? head(0, value) : head(1, -1 - value);
    const b = Buffer.alloc(9);
    b[0] = 0xfb;
    b.writeDoubleBE(value, 1);
    return b;
  }
  if (typeof value === 'string') {
    const bytes = Buffer.from(value, 'utf8');
    return Buffer.concat([head(3, bytes.length), bytes]);
  }
  if (Buffer.isBuffer(value)) return Buffer.concat([head(2, value.length), value]);
  if (Array.isArray(value)) return Buffer.concat([head(4, value.length), ...value.map(encodeCBOR)]);
  const keys = Object.keys(value).sort();
  return Buffer.concat([head(5, keys.length), ...keys.flatMap((k) => [encodeCBOR(k), encodeCBOR(value[k])])]);
}

module.exports = { encodeCBOR, RawText };
