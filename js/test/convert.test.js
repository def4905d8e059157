// The values handed to JavaScript: image, format, metadata, colour-record and matrix objects,
// and the conversion of pixels to 16-bit float. Layouts and numbers are the documented ones
// (OpenCV type codes, the record's fields in declaration order), not read back from the code.
'use strict';

const assert = require('node:assert/strict');
const { after, test } = require('node:test');

const { halidor, testModule } = require('./support/addon');
const { halfAt } = require('./support/fixtures');

after(() => halidor.shutdownQueues());

// OpenCV type codes: depth + 8 (channels - 1).
const CV_8U = 0, CV_8S = 1, CV_16U = 2, CV_16S = 3, CV_32S = 4, CV_32F = 5, CV_64F = 6, CV_16F = 7;
const type = (depth, channels) => depth + 8 * (channels - 1);

// The doubles of one record in declaration order: adapted white 2, illuminant 2, as-shot 2,
// cm 12, cc 16, ab 16, fm 12; the test module numbers them 1000 (n + 1) + i.
const recordFields = { illuminant: [2, 2], cm: [6, 12], cc: [18, 16], ab: [34, 16], fm: [50, 12] };

test('objects carry their keys in the documented order', () => {
  const image = testModule.imageObject({ rows: 2, cols: 3, type: type(CV_8U, 3), records: 1,
    metadata: { make: 'a', model: 'b', displayMake: 'c', displayModel: 'd' } });
  assert.deepEqual(Object.keys(image), ['format', 'mat']);
  assert.deepEqual(Object.keys(image.format), ['orientation', 'colorSpace', 'pixelOrder', 'colorSpaceRecords', 'metadata']);
  assert.deepEqual(Object.keys(image.format.metadata), ['make', 'model', 'displayMake', 'displayModel']);
  assert.deepEqual(Object.keys(image.format.colorSpaceRecords[0]), ['illuminant', 'cm', 'cc', 'ab', 'fm']);
  assert.deepEqual(Object.keys(image.mat), ['rows', 'cols', 'type', 'channels', 'depth', 'data']);
  assert.deepEqual(image.format.metadata, { make: 'a', model: 'b', displayMake: 'c', displayModel: 'd' });
});

test('enumerations are numbers', () => {
  const { format } = testModule.imageObject({ orientation: 6, colorSpace: 5, pixelOrder: 1 });
  assert.deepEqual([format.orientation, format.colorSpace, format.pixelOrder], [6, 5, 1]);
  assert.deepEqual(format.colorSpaceRecords, []);
});

test('each colour-record buffer holds exactly its own field', () => {
  const { format } = testModule.imageObject({ records: 2 });
  assert.equal(format.colorSpaceRecords.length, 2);
  format.colorSpaceRecords.forEach((record, n) => {
    for (const [key, [first, count]] of Object.entries(recordFields)) {
      const buffer = record[key];
      assert.ok(Buffer.isBuffer(buffer), key);
      assert.equal(buffer.length, 8 * count, key);
      const values = Array.from({ length: count }, (_, i) => buffer.readDoubleLE(8 * i));
      assert.deepEqual(values, Array.from({ length: count }, (_, i) => 1000 * (n + 1) + first + i), key);
    }
  });
});

test('non-ASCII metadata arrives as the same characters', () => {
  const metadata = { make: 'Ärger Öl', model: '写真機 α7', displayMake: '📷 Kodak', displayModel: '' };
  assert.deepEqual(testModule.imageObject({ metadata }).format.metadata, metadata);
});

test('matrix objects give the OpenCV codes and every pixel byte', () => {
  const cases = [
    { depth: CV_16F, channels: 1, rows: 3, cols: 4, bytes: 24 },
    { depth: CV_16F, channels: 3, rows: 3, cols: 4, bytes: 72 },
    { depth: CV_8U, channels: 4, rows: 2, cols: 5, bytes: 40 },
    { depth: CV_64F, channels: 2, rows: 1, cols: 3, bytes: 48 },
    { depth: CV_32F, channels: 3, rows: 4, cols: 3, bytes: 144, region: true },
    { depth: CV_8U, channels: 1, rows: 0, cols: 0, bytes: 0 },
  ];
  for (const c of cases) {
    const label = JSON.stringify(c);
    const { mat } = testModule.imageObject({ rows: c.rows, cols: c.cols, type: type(c.depth, c.channels), region: c.region });
    assert.deepEqual([mat.rows, mat.cols, mat.type, mat.channels, mat.depth],
      [c.rows, c.cols, type(c.depth, c.channels), c.channels, c.depth], label);
    assert.ok(Buffer.isBuffer(mat.data), label);
    assert.equal(mat.data.length, c.bytes, label);
    // Byte k of pixel (r, c) of the source is (31 r + 7 c + k) mod 256; a region starts one
    // row and two columns into a larger matrix, so its rows must be gathered, not run on.
    const pixelBytes = c.rows * c.cols ? c.bytes / (c.rows * c.cols) : 0;
    const [r0, c0] = c.region ? [1, 2] : [0, 0];
    for (let r = 0; r < c.rows; ++r) {
      for (let col = 0; col < c.cols; ++col) {
        for (let k = 0; k < pixelBytes; ++k) {
          const expected = (31 * (r + r0) + 7 * (col + c0) + k) % 256;
          assert.equal(mat.data[(r * c.cols + col) * pixelBytes + k], expected, `${label} at ${r},${col},${k}`);
        }
      }
    }
  }
});

test('conversion to 16-bit float scales integers to 0..1 and keeps floats', () => {
  // Half floats hold 11 significant bits: a relative error of 2^-11 at most.
  const cases = [
    { depth: CV_8U, channels: 1, values: [0, 51, 128, 255], expected: [0, 0.2, 128 / 255, 1] },
    { depth: CV_16U, channels: 3, values: [0, 65535, 32768], expected: [0, 1, 32768 / 65535] },
    { depth: CV_32F, channels: 1, values: [0.25, 2, -1.5, 1000], expected: [0.25, 2, -1.5, 1000] },
    { depth: CV_16F, channels: 2, values: [0.5, 3], expected: [0.5, 3] },
  ];
  for (const c of cases) {
    const cols = c.values.length / c.channels;
    const { mat, error } = testModule.convertToHalf(type(c.depth, c.channels), 1, cols, c.values);
    const label = JSON.stringify(c);
    assert.equal(error, undefined, label);
    assert.deepEqual([mat.rows, mat.cols, mat.channels, mat.depth, mat.type],
      [1, cols, c.channels, CV_16F, type(CV_16F, c.channels)], label);
    assert.equal(mat.data.length, 2 * c.values.length, label);
    c.expected.forEach((e, i) => {
      const got = halfAt(mat.data, i);
      assert.ok(Math.abs(got - e) <= Math.abs(e) * 2 ** -11, `${label}[${i}]: ${got} for ${e}`);
    });
    // The largest integer values map to exactly 1.
    if (c.depth === CV_8U || c.depth === CV_16U) assert.equal(halfAt(mat.data, c.values.indexOf(c.depth === CV_8U ? 255 : 65535)), 1);
  }
});

test('conversion refuses other depths and leaves the matrix as it was', () => {
  for (const depth of [CV_8S, CV_16S, CV_32S, CV_64F]) {
    const { mat, error } = testModule.convertToHalf(type(depth, 1), 2, 2, [1, -2, 3, -4]);
    assert.equal(error, "Unsupported cv::Mat type can't be made into texture.");
    assert.equal(mat.type, type(depth, 1));
    const reader = { [CV_8S]: (b, i) => b.readInt8(i), [CV_16S]: (b, i) => b.readInt16LE(2 * i),
      [CV_32S]: (b, i) => b.readInt32LE(4 * i), [CV_64F]: (b, i) => b.readDoubleLE(8 * i) }[depth];
    assert.deepEqual([0, 1, 2, 3].map((i) => reader(mat.data, i)), [1, -2, 3, -4]);
  }
});
