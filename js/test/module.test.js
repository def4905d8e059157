// Module registration and the two module functions.
'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { after, test } = require('node:test');
const { Worker } = require('node:worker_threads');

const { halidor, jsFolder } = require('./support/addon');
const { tempFolder } = require('./support/fixtures');

after(() => halidor.shutdownQueues());

test('exports the classes, then the two unnamed module functions', () => {
  assert.deepEqual(Object.keys(halidor),
    ['ProcessFileDirectory', 'ThumbnailCache', 'FalloffProfile', 'shutdownQueues', 'getGLRendererDescription']);
  for (const name of ['shutdownQueues', 'getGLRendererDescription']) {
    assert.equal(typeof halidor[name], 'function');
    assert.equal(halidor[name].name, '');
  }
});

test('getGLRendererDescription names the GL implementation, also after the queues were shut down', () => {
  assert.match(halidor.getGLRendererDescription(), /llvmpipe/);
  assert.equal(halidor.shutdownQueues(), undefined);
  // The render queue is made again by its next user.
  assert.match(halidor.getGLRendererDescription(), /llvmpipe/);
  assert.equal(halidor.shutdownQueues(), undefined);
  assert.equal(halidor.shutdownQueues(), undefined);
});

test('every environment that loads the module gets its own registration', async () => {
  const worker = new Worker(
    `const { parentPort } = require('node:worker_threads');
     const halidor = require(${JSON.stringify(jsFolder)});
     const profile = new halidor.FalloffProfile('/nonexistent/flat.tif');
     parentPort.postMessage([Object.keys(halidor), JSON.parse(profile.getJSON()).class]);`,
    { eval: true, stdout: true });
  const [keys, className] = await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  await worker.terminate();
  assert.deepEqual(keys, Object.keys(halidor));
  assert.equal(className, 'profiles.Falloff');
});

// Workers ended at staggered moments while they call into the addon as fast as they can; `calls`
// is what each runs in a loop (with `halidor`, the directory `d` and the thumbnail cache `cache`
// defined). The host process lives on and exits normally.
function terminateWorkersDuringCalls(calls) {
  const folder = tempFolder();
  const source = `
    const halidor = require(${JSON.stringify(jsFolder)});
    const d = new halidor.ProcessFileDirectory(${JSON.stringify(folder)});
    const cache = new halidor.ThumbnailCache(${JSON.stringify(path.join(folder, 'thumbs.db'))});
    for (;;) { ${calls} }`;
  const host = `
    const { Worker } = require('node:worker_threads');
    const halidor = require(${JSON.stringify(jsFolder)});
    (async () => {
      for (let i = 0; i < 12; ++i) {
        const worker = new Worker(${JSON.stringify(source)}, { eval: true, stdout: true });
        await new Promise((resolve) => setTimeout(resolve, 50 + 37 * i));
        await worker.terminate();
      }
      halidor.shutdownQueues();
    })();`;
  // The engine's own output (megabytes of it) is not kept.
  const run = spawnSync(process.execPath, ['-e', host], { stdio: ['ignore', 'ignore', 'pipe'], encoding: 'utf8',
    timeout: 100000 });
  assert.deepEqual([run.status, run.signal], [0, null], run.stderr);
}

test('a worker ended in the middle of a call leaves the host running', { timeout: 120000 }, () => {
  terminateWorkersDuringCalls(`d.listFiles(); JSON.parse(new halidor.FalloffProfile('/nonexistent/flat.tif').getJSON());`);
});

test('answers of a worker that was ended meanwhile are dropped and leave the host running', { timeout: 120000 }, () => {
  // The engine's threads answer while the worker's environment goes away.
  terminateWorkersDuringCalls(`d.getImageTexture16F('missing.png', false, () => {});
    cache.getThumbnail('/nonexistent/a.png', 128, () => {});`);
});

test('the package main explains a missing build instead of failing obscurely', () => {
  // The same main file in a folder whose ../build holds no addon.
  const folder = path.join(tempFolder(), 'js');
  fs.mkdirSync(folder);
  fs.copyFileSync(path.join(jsFolder, 'index.js'), path.join(folder, 'index.js'));
  assert.throws(() => require(folder), (e) => {
    assert.match(e.message, /not built/);
    assert.ok(e.message.includes(path.join(folder, '..', 'build', 'bin', 'node-halidor.node')));
    return true;
  });
});
