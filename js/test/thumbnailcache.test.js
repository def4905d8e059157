// The ThumbnailCache class: registration, argument checks, thumbnails of the nearest stored size
// answered once on the JavaScript thread, empty answers for what cannot be thumbnailed, and the
// database released when the object is collected.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, test } = require('node:test');
const { setTimeout: sleep } = require('node:timers/promises');

const { halidor, runScenario } = require('./support/addon');
const { tempFolder, writePNG, jpegSize } = require('./support/fixtures');
const { openFiles, collectUntil } = require('./support/lifetime');

const { ThumbnailCache } = halidor;
const folder = tempFolder();
// 600 x 400: stored at long sides 600, 512, 256 and 128 (a thumbnail is never enlarged).
const picture = path.join(folder, 'picture.png');
writePNG(picture, { width: 600, height: 400, channels: 3, bits: 8, pixel: (x, y) => [x % 256, y % 256, 128] });

after(() => halidor.shutdownQueues());

// Resolves with [bytes, this] of the first answer and checks that no second one follows.
async function thumbnail(cache, file, longSide) {
  const answers = [];
  await new Promise((resolve) => {
    cache.getThumbnail(file, longSide, function (bytes) {
      answers.push([bytes, this]);
      resolve();
    });
  });
  await sleep(50);
  assert.equal(answers.length, 1, `one answer for ${file} at ${longSide}`);
  return answers[0];
}

const longSide = (jpeg) => Math.max(jpegSize(jpeg).width, jpegSize(jpeg).height);

test('is registered as ThumbnailCacheConstructor with setRootPath and getThumbnail, read-only', () => {
  assert.equal(ThumbnailCache.name, 'ThumbnailCacheConstructor');
  assert.deepEqual(Object.getOwnPropertyNames(ThumbnailCache.prototype), ['setRootPath', 'getThumbnail', 'constructor']);
  for (const name of ['setRootPath', 'getThumbnail']) {
    const d = Object.getOwnPropertyDescriptor(ThumbnailCache.prototype, name);
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [false, false, false]);
  }
});

test('wrong calls throw their errors and never call back', async () => {
  const pathError = { name: 'TypeError', message: 'String argument for path expected' };
  for (const args of [[], [5], [null], [{}]]) {
    assert.throws(() => new ThumbnailCache(...args), pathError, JSON.stringify(args));
  }
  assert.throws(() => ThumbnailCache(path.join(folder, 'x.db')),
    { name: 'TypeError', message: "Class constructors cannot be invoked without 'new'" });

  const cache = new ThumbnailCache(path.join(folder, 'wrong-calls.db'));
  let called = 0;
  const callback = () => ++called;
  const cases = [
    // call, expected error
    [() => cache.setRootPath(5), { name: 'TypeError', message: 'A string was expected' }],
    [() => cache.setRootPath(), { name: 'TypeError', message: 'A string was expected' }],
    [() => cache.getThumbnail(5, 256, callback), { name: 'TypeError', message: 'A string was expected' }],
    [() => cache.getThumbnail(picture, '256', callback), { name: 'TypeError', message: 'A number was expected' }],
    [() => cache.getThumbnail(picture, 256), { name: 'Error' }],
    [() => cache.getThumbnail(picture, 256, 'callback'), { name: 'Error' }],
  ];
  for (const [call, error] of cases) assert.throws(call, error, call.toString());
  await sleep(100);
  assert.equal(called, 0);
});

test('an unseen image is thumbnailed and answered with the nearest stored size', { timeout: 60000 }, async () => {
  const cache = new ThumbnailCache(path.join(folder, 'nearest.db'));
  // Requested long side -> stored long side answered.
  for (const [requested, expected] of [[300, 256], [2000, 600], [550, 512], [0, 128], [-5, 128], [128, 128]]) {
    const [jpeg, self] = await thumbnail(cache, picture, requested);
    assert.equal(self, cache, '`this` is the cache object');
    assert.ok(Buffer.isBuffer(jpeg) && jpeg[0] === 0xff && jpeg[1] === 0xd8, 'a JPEG');
    assert.equal(longSide(jpeg), expected, `request ${requested}`);
    // The aspect ratio of the 3:2 picture is kept (rounding to whole pixels).
    const { width, height } = jpegSize(jpeg);
    assert.ok(Math.abs(width / height - 1.5) < 0.02, `${width} x ${height}`);
  }
});

test('what cannot be thumbnailed is answered with an empty Buffer', { timeout: 60000 }, async () => {
  const cache = new ThumbnailCache(path.join(folder, 'empty.db'));
  const damaged = path.join(folder, 'damaged.png');
  fs.writeFileSync(damaged, Buffer.from([0x89, 0x50, 0x4e, 0x47, 1, 2, 3]));
  const empty = path.join(folder, 'empty.tif');
  fs.writeFileSync(empty, Buffer.alloc(0));
  for (const file of [path.join(folder, 'missing.png'), damaged, empty, folder, '', 'relative/name.jpg']) {
    const [bytes, self] = await thumbnail(cache, file, 256);
    assert.ok(Buffer.isBuffer(bytes), file);
    assert.equal(bytes.length, 0, file);
    assert.equal(self, cache);
  }
  // The cache still works afterwards.
  assert.equal(longSide((await thumbnail(cache, picture, 256))[0]), 256);
});

test('two caches on one database file both answer', { timeout: 60000 }, async () => {
  const database = path.join(folder, 'shared.db');
  const [a, b] = [new ThumbnailCache(database), new ThumbnailCache(database)];
  const results = await Promise.all([thumbnail(a, picture, 512), thumbnail(b, picture, 512), thumbnail(a, picture, 128)]);
  assert.deepEqual(results.map(([jpeg]) => longSide(jpeg)), [512, 512, 128]);
});

test('the root path shortens keys: rows stored under one root are found again under it', { timeout: 60000 }, async () => {
  const database = path.join(folder, 'root.db');
  const first = new ThumbnailCache(database);
  first.setRootPath(folder);
  await thumbnail(first, picture, 256);
  // A second cache with the same root (given with a trailing separator) finds the stored rows
  // without generating: the engine prints no insertion.
  const { status, stdout } = runScenario(`
    const cache = new halidor.ThumbnailCache(${JSON.stringify(database)});
    cache.setRootPath(${JSON.stringify(folder + '/')});
    cache.getThumbnail(${JSON.stringify(picture)}, 256, (bytes) => console.log('answer', bytes.length > 0));`);
  assert.equal(status, 0, stdout);
  assert.match(stdout, /answer true/);
  assert.doesNotMatch(stdout, /Inserted thumbnail/);
});

test('a collected cache closes its database; a pending request keeps the object alive',
  { timeout: 60000, skip: typeof global.gc !== 'function' && 'needs --expose-gc' }, async () => {
    const database = path.join(folder, 'collected.db');
    let answered = null;
    await new Promise((resolve) => {
      (() => {
        const cache = new ThumbnailCache(database);
        cache.tag = 'kept';
        cache.getThumbnail(picture, 128, function (bytes) {
          answered = [this.tag, longSide(bytes)];
          resolve();
        });
      })();
      global.gc();
    });
    assert.deepEqual(answered, ['kept', 128]);
    assert.ok(openFiles().includes(database), 'the database is open while the object lives');
    assert.ok(await collectUntil(() => !openFiles().includes(database)), 'the database is closed once collected');
  });

test('a callback that throws does not stop later callbacks', () => {
  const { status, stdout } = runScenario(`
    const cache = new halidor.ThumbnailCache(${JSON.stringify(path.join(folder, 'throwing.db'))});
    cache.getThumbnail(${JSON.stringify(picture)}, 256, () => { throw new Error('thrown by the host'); });
    setTimeout(() => cache.getThumbnail(${JSON.stringify(picture)}, 128, (bytes) => {
      console.log('later callback', bytes.length > 0);
      halidor.shutdownQueues();
    }), 200);`);
  assert.equal(status, 0, stdout);
  assert.match(stdout, /later callback true/);
  assert.equal(stdout.split('\n').filter((l) => l === 'Finalizing typed thread safe function').length, 2);
});

test('the host may exit while thumbnails are being made', () => {
  // process.exit runs no environment clean-up: the cache's worker, in the middle of a JPEG
  // encode, must be stopped before the libraries it calls are torn down.
  const big = path.join(folder, 'big.png');
  writePNG(big, { width: 1600, height: 1200, channels: 3, bits: 8, pixel: (x, y) => [x % 256, y % 256, (x + y) % 256] });
  for (const delay of [20, 60, 120]) {
    const database = path.join(folder, `exit-${delay}.db`);
    const { status, signal, stderr } = runScenario(`
      const cache = new halidor.ThumbnailCache(${JSON.stringify(database)});
      for (let i = 0; i < 8; ++i) cache.getThumbnail(${JSON.stringify(big)}, 1024, () => {});
      setTimeout(() => process.exit(0), ${delay});`);
    assert.deepEqual([status, signal], [0, null], `exit after ${delay} ms: ${stderr}`);
  }
});
