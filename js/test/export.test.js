// The main job as the README runs it: examples/export.js on the generated samples (small ones,
// to keep the test short) lists them, makes process files with automatic settings, exports
// every one to JPEG and 16-bit TIFF and writes a thumbnail of each.
'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { after, test } = require('node:test');

const { halidor, binFolder, jsFolder } = require('./support/addon');
const { tempFolder, jpegSize, tiffInfo } = require('./support/fixtures');

after(() => halidor.shutdownQueues());

const script = path.join(jsFolder, '..', 'examples', 'export.js');
const [width, height] = [192, 128];
const stems = ['colour-negative', 'bw-negative', 'digital'];
const samples = stems.flatMap((stem) => [`${stem}.dng`, `${stem}.tiff`]);

test('examples/export.js converts, exports and thumbnails every sample', { timeout: 600000 }, () => {
  const folder = tempFolder();
  const [images, out] = [path.join(folder, 'samples'), path.join(folder, 'out')];
  const made = spawnSync(path.join(binFolder, 'halidor-demo-samples'), [images, `${width}x${height}`], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stdout);
  assert.deepEqual(fs.readdirSync(images).sort(), [...samples].sort());

  const run = spawnSync(process.execPath, [script, images, out], { encoding: 'utf8', timeout: 540000 });
  assert.equal(run.status, 0, run.stdout + run.stderr);
  const lines = run.stdout.split('\n').filter((l) => l.startsWith('export.js: '));
  assert.match(lines.join('\n'), /GL renderer: .*llvmpipe/);
  // Progress as it goes: one line per process file made, per export and per thumbnail.
  assert.equal(lines.filter((l) => /\[\d\/6\] .* with automatic settings in [\d.]+ s$/.test(l)).length, 6);
  assert.equal(lines.filter((l) => /\[\d+\/12\] .* → .* at [\d.]+ s$/.test(l)).length, 12);
  assert.equal(lines.filter((l) => /\[\d\/6\] thumbnail of /.test(l)).length, 6);
  assert.match(lines.at(-1), /done in [\d.]+ s with 0 failures/);

  // Each sample got a process file of the process its name calls for.
  const directory = new halidor.ProcessFileDirectory(images);
  directory.reload();
  const entries = directory.listFiles();
  assert.deepEqual(entries.map((e) => e.sourceFilename).sort(), [...samples].sort());
  const expectedClass = { 'colour-negative': 'process.ColorNegative.2023', 'bw-negative': 'process.BWNegative.2023',
    digital: 'process.Digital' };
  for (const entry of entries) {
    assert.match(entry.filename, /\.hdlp$/);
    const stem = entry.sourceFilename.replace(/\.(dng|tiff)$/, '');
    assert.equal(JSON.parse(directory.getProcessFileProperties(entry.filename)).process.class, expectedClass[stem]);
  }

  // The exports: the full picture, named after the source.
  for (const sample of samples) {
    assert.deepEqual(jpegSize(fs.readFileSync(path.join(out, `${sample}.jpg`))), { width, height }, sample);
    const tiff = tiffInfo(fs.readFileSync(path.join(out, `${sample}.tiff`)));
    assert.deepEqual([tiff.width, tiff.height, tiff.bitsPerSample], [width, height, 16], sample);
  }
  // The thumbnails: the converted picture at the size of the process file's embedded copy of
  // its source (raw files are copied from their half-size decode), which is below the 256 asked.
  assert.deepEqual(fs.readdirSync(path.join(out, 'thumbnails')).sort(), entries.map((e) => `${e.filename}.jpg`).sort());
  for (const entry of entries) {
    const scale = entry.sourceFilename.endsWith('.dng') ? 2 : 1;
    const jpeg = fs.readFileSync(path.join(out, 'thumbnails', `${entry.filename}.jpg`));
    assert.deepEqual(jpegSize(jpeg), { width: width / scale, height: height / scale }, entry.filename);
  }
});
