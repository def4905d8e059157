// Fixture files written by the tests themselves: uncompressed TIFF and PNG images of a given
// pixel function, a synthetic flat field, and readers for the values the addon hands back
// (IEEE half floats, the frame size of a baseline JPEG).
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const zlib = require('zlib');

/// A fresh temporary folder, removed when the process exits.
function tempFolder() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'halidor-js-'));
  process.on('exit', () => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}

// Samples of width x height pixels, channels per pixel, row by row, from pixel(x, y) -> array.
function samples(width, height, channels, pixel) {
  const out = [];
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      const p = pixel(x, y);
      for (let c = 0; c < channels; ++c) out.push(p[c]);
    }
  }
  return out;
}

/// Writes a baseline little-endian TIFF, uncompressed, one strip; 8 or 16 bits, 1 (grey) or 3 (RGB) channels.
function writeTIFF(file, { width, height, channels, bits, pixel }) {
  const bytesPerSample = bits / 8;
  const data = Buffer.alloc(width * height * channels * bytesPerSample);
  samples(width, height, channels, pixel).forEach((v, i) => {
    if (bits === 8) data.writeUInt8(v, i);
    else data.writeUInt16LE(v, 2 * i);
  });
  const tags = [
    [256, 4, 1, width], // ImageWidth, LONG
    [257, 4, 1, height], // ImageLength
    [258, 3, channels, null], // BitsPerSample, SHORT per channel
    [259, 3, 1, 1], // Compression: none
    [262, 3, 1, channels === 3 ? 2 : 1], // Photometric: RGB or black is zero
    [273, 4, 1, null], // StripOffsets
    [277, 3, 1, channels], // SamplesPerPixel
    [278, 4, 1, height], // RowsPerStrip
    [279, 4, 1, data.length], // StripByteCounts
    [284, 3, 1, 1], // PlanarConfiguration: chunky
  ];
  const ifdOffset = 8;
  const ifdSize = 2 + tags.length * 12 + 4;
  const bitsOffset = ifdOffset + ifdSize;
  const dataOffset = bitsOffset + 2 * channels + (channels % 2 ? 2 : 0);
  const head = Buffer.alloc(dataOffset);
  head.write('II', 0, 'latin1');
  head.writeUInt16LE(42, 2);
  head.writeUInt32LE(ifdOffset, 4);
  head.writeUInt16LE(tags.length, ifdOffset);
  tags.forEach(([tag, type, count, value], i) => {
    const at = ifdOffset + 2 + 12 * i;
    head.writeUInt16LE(tag, at);
    head.writeUInt16LE(type, at + 2);
    head.writeUInt32LE(count, at + 4);
    if (tag === 258) {
      if (channels === 1) head.writeUInt16LE(bits, at + 8);
      else head.writeUInt32LE(bitsOffset, at + 8);
    } else if (tag === 273) {
      head.writeUInt32LE(dataOffset, at + 8);
    } else if (type === 3) {
      head.writeUInt16LE(value, at + 8);
    } else {
      head.writeUInt32LE(value, at + 8);
    }
  });
  head.writeUInt32LE(0, ifdOffset + 2 + 12 * tags.length); // no next IFD
  if (channels > 1) for (let c = 0; c < channels; ++c) head.writeUInt16LE(bits, bitsOffset + 2 * c);
  fs.writeFileSync(file, Buffer.concat([head, data]));
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buffer) {
  let c = 0xffffffff;
  for (const b of buffer) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function pngChunk(type, body) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(body.length);
  const typed = Buffer.concat([Buffer.from(type, 'latin1'), body]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(typed));
  return Buffer.concat([length, typed, crc]);
}

/// Writes a PNG, 8 or 16 bits, 1 (grey) or 3 (RGB) channels; its pixels pass through zlib.
function writePNG(file, { width, height, channels, bits, pixel }) {
  const bytesPerSample = bits / 8;
  const rowBytes = width * channels * bytesPerSample;
  const raw = Buffer.alloc(height * (rowBytes + 1));
  const all = samples(width, height, channels, pixel);
  for (let y = 0; y < height; ++y) {
    raw[y * (rowBytes + 1)] = 0; // filter: none
    for (let i = 0; i < width * channels; ++i) {
      const v = all[y * width * channels + i];
      const at = y * (rowBytes + 1) + 1 + i * bytesPerSample;
      if (bits === 8) raw.writeUInt8(v, at);
      else raw.writeUInt16BE(v, at);
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = bits;
  header[9] = channels === 3 ? 2 : 0;
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  fs.writeFileSync(file, Buffer.concat([signature, pngChunk('IHDR', header),
    pngChunk('IDAT', zlib.deflateSync(raw)), pngChunk('IEND', Buffer.alloc(0))]));
}

/// Brightness of the synthetic flat field at (x, y): 1 in the centre, 1 - 0.5 r^2 with r the radius over half the diagonal.
function flatFieldBrightness(x, y, width, height) {
  const r2 = ((x + 0.5 - width / 2) ** 2 + (y + 0.5 - height / 2) ** 2) / ((width / 2) ** 2 + (height / 2) ** 2);
  return 1 - 0.5 * r2;
}

/// Writes the synthetic flat field as a 16-bit RGB TIFF (grey light at 90% of full scale in the centre).
function writeFlatField(file, width = 300, height = 200) {
  writeTIFF(file, {
    width, height, channels: 3, bits: 16,
    pixel: (x, y) => {
      const v = Math.round(0.9 * 65535 * flatFieldBrightness(x, y, width, height));
      return [v, v, v];
    },
  });
}

/// The IEEE 754 half float at index i of a buffer in little-endian order.
function halfAt(buffer, i) {
  const h = buffer.readUInt16LE(2 * i);
  const sign = h & 0x8000 ? -1 : 1;
  const exponent = (h >> 10) & 0x1f;
  const fraction = h & 0x3ff;
  if (exponent === 0) return sign * 2 ** -14 * (fraction / 1024);
  if (exponent === 31) return fraction ? NaN : sign * Infinity;
  return sign * 2 ** (exponent - 15) * (1 + fraction / 1024);
}

/// {width, height} from the start-of-frame marker of a JPEG.
function jpegSize(buffer) {
  let at = 2;
  while (at + 9 < buffer.length) {
    if (buffer[at] !== 0xff) throw new Error(`not a JPEG marker at ${at}`);
    const marker = buffer[at + 1];
    const length = buffer.readUInt16BE(at + 2);
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      return { height: buffer.readUInt16BE(at + 5), width: buffer.readUInt16BE(at + 7) };
    }
    at += 2 + length;
  }
  throw new Error('no start-of-frame marker');
}

/// {width, height, bitsPerSample, samplesPerPixel} from the first IFD of a TIFF (either byte order).
function tiffInfo(buffer) {
  const little = buffer.toString('latin1', 0, 2) === 'II';
  if (!little && buffer.toString('latin1', 0, 2) !== 'MM') throw new Error('not a TIFF');
  const u16 = (at) => (little ? buffer.readUInt16LE(at) : buffer.readUInt16BE(at));
  const u32 = (at) => (little ? buffer.readUInt32LE(at) : buffer.readUInt32BE(at));
  const ifd = u32(4);
  const info = {};
  for (let i = 0; i < u16(ifd); ++i) {
    const at = ifd + 2 + 12 * i;
    const [tag, type, count] = [u16(at), u16(at + 2), u32(at + 4)];
    // The first value of the field: inline when it fits, else at the offset it holds.
    const valueAt = (type === 3 ? 2 : 4) * count <= 4 ? at + 8 : u32(at + 8);
    const first = type === 3 ? u16(valueAt) : u32(valueAt);
    if (tag === 256) info.width = first;
    if (tag === 257) info.height = first;
    if (tag === 258) info.bitsPerSample = first;
    if (tag === 277) info.samplesPerPixel = first;
  }
  return info;
}

module.exports = { tempFolder, writeTIFF, writePNG, writeFlatField, flatFieldBrightness, halfAt, jpegSize, tiffInfo };
