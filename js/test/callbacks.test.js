// Asynchronous calls: the texture task on the parallel I/O queue and the responder behind every
// callback. Each call answers exactly once, on the JavaScript thread, with `this` bound to the
// object whose method started it, and gives its thread-safe function back.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, test } = require('node:test');
const { setTimeout: sleep } = require('node:timers/promises');

const { halidor, testModule, runScenario } = require('./support/addon');
const { tempFolder, writePNG, writeTIFF, halfAt } = require('./support/fixtures');

after(() => halidor.shutdownQueues());

const folder = tempFolder();
const png8 = path.join(folder, 'rgb8.png');
// 8-bit RGB: red full, green off, blue at 128, on every pixel of 6 x 4.
writePNG(png8, { width: 6, height: 4, channels: 3, bits: 8, pixel: () => [255, 0, 128] });
const tiff16 = path.join(folder, 'grey16.tif');
// 16-bit grey, three columns: 0, 32768, 65535.
writeTIFF(tiff16, { width: 3, height: 2, channels: 1, bits: 16, pixel: (x) => [[0, 32768, 65535][x]] });

// Calls method(...args, callback) as a method of a fresh receiver; resolves with every answer
// that arrived within a grace period after the first, and the `this` each one saw.
async function answers(method, ...args) {
  const receiver = { method };
  const seen = [];
  await new Promise((resolve) => {
    receiver.method(...args, function (value) {
      seen.push({ value, self: this });
      resolve();
    });
  });
  await sleep(50);
  for (const s of seen) assert.equal(s.self, receiver, '`this` is the receiver');
  return seen.map((s) => s.value);
}

const near = (a, b) => Math.abs(a - b) <= Math.abs(b) * 2 ** -11;

test('a texture of an 8-bit image arrives as 16-bit float in 0..1', { timeout: 30000 }, async () => {
  for (const halfSize of [false, true]) {
    const [image] = await answers(testModule.textureFromFile, png8, halfSize);
    const { format, mat } = image;
    // OpenCV's decoder: sRGB (2) in bgr order (1); halfSize changes nothing for a PNG.
    assert.deepEqual([format.colorSpace, format.pixelOrder, format.orientation], [2, 1, 1]);
    assert.deepEqual([mat.rows, mat.cols, mat.channels, mat.depth, mat.type], [4, 6, 3, 7, 23]);
    assert.equal(mat.data.length, 4 * 6 * 3 * 2);
    const first = [0, 1, 2].map((i) => halfAt(mat.data, i));
    assert.ok(near(first[0], 128 / 255) && first[1] === 0 && first[2] === 1, `${first}`);
  }
});

test('a texture of a 16-bit image maps 65535 to exactly 1', { timeout: 30000 }, async () => {
  const [{ mat }] = await answers(testModule.textureFromFile, tiff16, false);
  assert.deepEqual([mat.rows, mat.cols, mat.channels, mat.depth], [2, 3, 3, 7]);
  const row = Array.from({ length: 9 }, (_, i) => halfAt(mat.data, i));
  // Grey is read as three equal channels.
  assert.deepEqual(row.slice(0, 3), [0, 0, 0]);
  assert.deepEqual(row.slice(6, 9), [1, 1, 1]);
  assert.ok(row.slice(3, 6).every((v) => near(v, 32768 / 65535)), `${row}`);
});

test('a file that does not load answers null once', { timeout: 30000 }, async () => {
  const damaged = path.join(folder, 'damaged.png');
  fs.writeFileSync(damaged, Buffer.from([0x89, 0x50, 0x4e, 0x47, 1, 2, 3]));
  for (const file of [path.join(folder, 'missing.png'), damaged, folder, 'x.hdlp']) {
    assert.deepEqual(await answers(testModule.textureFromFile, file, false), [null], file);
  }
});

test('many calls at once each answer once', { timeout: 30000 }, async () => {
  const calls = Array.from({ length: 24 }, (_, i) => answers(testModule.textureFromFile, i % 2 ? png8 : tiff16, false));
  const results = await Promise.all(calls);
  results.forEach((r, i) => {
    assert.equal(r.length, 1);
    assert.equal(r[0].mat.cols, i % 2 ? 6 : 3);
  });
});

test('the responder answers exactly once whatever its owners do', { timeout: 30000 }, async () => {
  const payload = Buffer.from([1, 2, 3, 250]);
  const cases = [
    // kind, value sent, mode, expected answer
    ['double', 7.5, 'send', 7.5],
    ['double', 7.5, 'twice', 7.5],
    ['double', 7.5, 'copies', 7.5],
    ['double', 7.5, 'drop', 0],
    ['bytes', payload, 'send', payload],
    ['bytes', payload, 'copies', payload],
    ['bytes', payload, 'drop', Buffer.alloc(0)],
    ['image', 2, 'send', 'image'],
    ['image', 2, 'drop', null],
  ];
  for (const [kind, value, mode, expected] of cases) {
    const got = await answers(testModule.answerLater, kind, mode, value);
    const label = `${kind} ${mode}`;
    assert.equal(got.length, 1, label);
    if (expected === 'image') {
      assert.deepEqual([got[0].mat.rows, got[0].mat.cols, got[0].mat.type], [2, 2, 23], label);
    } else if (Buffer.isBuffer(expected)) {
      assert.ok(Buffer.isBuffer(got[0]) && got[0].equals(expected), label);
    } else {
      assert.equal(got[0], expected, label);
    }
  }
});

test('a call that fails after making its callback throws and never calls it', async () => {
  let called = 0;
  assert.throws(() => testModule.answerLater('double', 'fail', 1, () => ++called),
    { name: 'Error', message: 'answerLater failed after making its callback' });
  // Wrong arguments fail with Node-API's own errors before anything is queued.
  assert.throws(() => testModule.textureFromFile(5, false, () => ++called), { name: 'TypeError', message: 'A string was expected' });
  assert.throws(() => testModule.textureFromFile(png8, 1, () => ++called), { name: 'TypeError', message: 'A boolean was expected' });
  for (const notAFunction of [undefined, null, 42, 'callback', {}]) {
    assert.throws(() => testModule.answerLater('double', 'send', 1, notAFunction), { name: 'Error' });
  }
  await sleep(100);
  assert.equal(called, 0);
});

test('callbacks print their lines and each call is finalized once', () => {
  const { status, stdout } = runScenario(`
    const receiver = { textureFromFile: testModule.textureFromFile };
    receiver.textureFromFile(${JSON.stringify(png8)}, false, () => {
      testModule.answerLater('double', 'drop', 1, () => {
        testModule.answerLater('double', 'fail', 1, () => {});
      });
    });`);
  // A failing call releases its thread-safe function: without that the child would never exit.
  assert.equal(status, 0, stdout);
  const lines = stdout.split('\n').filter((l) => /thread safe function|callback$/.test(l));
  assert.deepEqual(lines, [
    'Running native function for thread safe function',
    'Calling callback',
    'Cleaning up after callback',
    'Finalizing typed thread safe function',
    'Finalizing typed thread safe function',
    'Finalizing typed thread safe function',
  ]);
});

test('a callback that throws does not stop later callbacks', () => {
  const { status, stdout } = runScenario(`
    testModule.answerLater('bytes', 'send', Buffer.from([1]), () => { throw new Error('thrown by the host'); });
    setTimeout(() => testModule.textureFromFile(${JSON.stringify(png8)}, false, (image) => {
      console.log('later callback', image.mat.cols);
      testModule.answerLater('double', 'send', 2, (v) => console.log('last callback', v));
    }), 100);`);
  assert.equal(status, 0, stdout);
  assert.match(stdout, /later callback 6/);
  assert.match(stdout, /last callback 2/);
  assert.equal(stdout.split('\n').filter((l) => l === 'Finalizing typed thread safe function').length, 3);
});

test('a pending call keeps its receiver alive until it has answered', { timeout: 30000, skip: typeof global.gc !== 'function' && 'needs --expose-gc' }, async () => {
  const seen = await new Promise((resolve) => {
    (() => {
      const receiver = { tag: 'kept', textureFromFile: testModule.textureFromFile };
      receiver.textureFromFile(png8, false, function () { resolve(this.tag); });
    })();
    global.gc();
  });
  assert.equal(seen, 'kept');
});
