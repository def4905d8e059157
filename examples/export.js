#!/usr/bin/env node
// The engine's main job as a user of the addon does it:
//
//   node examples/export.js [--addon FILE] <image-directory> [output-directory]
//
// The output directory defaults to ./halidor-export; the addon to the built one that
// require('<project>/js') loads (--addon FILE loads that node-halidor.node instead).
//
// 1. Opens the image directory and lists it.
// 2. Gives every image that has no process file yet one with automatic exposure and colour
//    balance; the process is chosen from the file name: "colour-negative" or "color-negative"
//    → the colour-negative process, "bw-negative" → the black-and-white negative process,
//    anything else → the digital process.
// 3. Exports every process file as an 8-bit JPEG and a 16-bit TIFF into the output directory
//    (named after the source image: colour-negative.dng.jpg, colour-negative.dng.tiff, ...).
// 4. Fetches a 256-pixel thumbnail of every process file from a thumbnail database in the
//    output directory and writes it to <output-directory>/thumbnails/<process file>.jpg.
//
// Lines of this script start with "export.js:"; the other lines are the engine's own
// diagnostics. Exit status 0 when every export and every thumbnail was made.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const args = process.argv.slice(2);
const addonAt = args.indexOf('--addon');
const addon = addonAt >= 0 ? args.splice(addonAt, 2)[1] : null;
const halidor = require(addon ? path.resolve(addon) : path.join(__dirname, '..', 'js'));

const started = performance.now();
const seconds = (since) => ((performance.now() - since) / 1000).toFixed(2);
const say = (text) => console.log(`export.js: ${text}`);

function processClassFor(filename) {
  if (/colou?r-negative/i.test(filename)) return 'process.ColorNegative.2023';
  if (/bw-negative/i.test(filename)) return 'process.BWNegative.2023';
  return 'process.Digital';
}

const isProcessFile = (name) => name.endsWith('.hdlp');

// exportImageFile and getThumbnail answer through a callback, exactly once each.
function exportFile(directory, filename, outputDirectory, format, bitDepth) {
  return new Promise((resolve) => directory.exportImageFile(filename, outputDirectory, format, bitDepth, resolve));
}
function thumbnail(cache, file, longSide) {
  return new Promise((resolve) => cache.getThumbnail(file, longSide, resolve));
}

async function main() {
  const [imageDirectory, outputDirectory = 'halidor-export'] = args.map((p) => path.resolve(p));
  if (!imageDirectory || args.length > 2 || !fs.statSync(imageDirectory, { throwIfNoEntry: false })?.isDirectory()) {
    console.error('usage: node examples/export.js [--addon FILE] <image-directory> [output-directory]');
    return 2;
  }
  fs.mkdirSync(path.join(outputDirectory, 'thumbnails'), { recursive: true });
  let failures = 0;

  // 1. Open and list.
  say(`GL renderer: ${halidor.getGLRendererDescription()}`);
  const directory = new halidor.ProcessFileDirectory(imageDirectory);
  directory.reload();
  const listing = directory.listFiles();
  say(`${imageDirectory} lists ${listing.length} files:`);
  for (const entry of listing) {
    const kind = isProcessFile(entry.filename) ? `process file of ${entry.sourceFilename}` : 'image';
    say(`  ${entry.filename.padEnd(28)} ${kind}, modified ${new Date(entry.modificationTime).toISOString()}`);
  }

  // 2. Process files with automatic settings for the images that have none.
  const images = listing.filter((entry) => !isProcessFile(entry.filename));
  for (const [i, entry] of images.entries()) {
    const processClass = processClassFor(entry.filename);
    const since = performance.now();
    directory.makeProcessFileWithAutoSettings(entry.filename, processClass);
    say(`[${i + 1}/${images.length}] ${entry.filename}: ${processClass} with automatic settings in ${seconds(since)} s`);
  }
  directory.hasChanged();
  directory.reload();
  const processFiles = directory.listFiles().filter((entry) => isProcessFile(entry.filename));
  say(`${processFiles.length} process files: ${processFiles.map((e) => e.filename).join(', ')}`);

  // 3. Exports, all queued at once; they run one after another on the engine's export thread.
  const exportsStarted = performance.now();
  const outputs = [
    { format: 1, bitDepth: 8, extension: '.jpg', label: 'JPEG' },
    { format: 2, bitDepth: 16, extension: '.tiff', label: '16-bit TIFF' },
  ];
  const jobs = processFiles.flatMap((entry) => outputs.map((output) => ({ entry, output })));
  let done = 0;
  await Promise.all(
    jobs.map(async ({ entry, output }) => {
      const written = await exportFile(directory, entry.filename, outputDirectory, output.format, output.bitDepth);
      const file = path.join(outputDirectory, entry.sourceFilename + output.extension);
      done += 1;
      if (written === 1 && fs.existsSync(file)) {
        const size = (fs.statSync(file).size / 1024).toFixed(0);
        say(`[${done}/${jobs.length}] ${entry.filename} → ${path.basename(file)} (${output.label}, ${size} KiB) at ${seconds(exportsStarted)} s`);
      } else {
        failures += 1;
        say(`[${done}/${jobs.length}] ${entry.filename}: the ${output.label} export failed`);
      }
    }));
  say(`${jobs.length} exports in ${seconds(exportsStarted)} s`);

  // 4. Thumbnails of the converted pictures, from (and into) the thumbnail database.
  const cache = new halidor.ThumbnailCache(path.join(outputDirectory, 'thumbnails.db'));
  cache.setRootPath(imageDirectory);
  for (const [i, entry] of processFiles.entries()) {
    const since = performance.now();
    const bytes = await thumbnail(cache, path.join(imageDirectory, entry.filename), 256);
    if (bytes.length === 0) {
      failures += 1;
      say(`[${i + 1}/${processFiles.length}] no thumbnail of ${entry.filename}`);
      continue;
    }
    const file = path.join(outputDirectory, 'thumbnails', `${entry.filename}.jpg`);
    fs.writeFileSync(file, bytes);
    say(`[${i + 1}/${processFiles.length}] thumbnail of ${entry.filename}: ${bytes.length} bytes of JPEG in ${seconds(since)} s → ${path.relative(outputDirectory, file)}`);
  }

  say(`done in ${seconds(started)} s with ${failures} failures; results in ${outputDirectory}`);
  return failures === 0 ? 0 : 1;
}

main()
  .catch((error) => {
    console.error(`export.js: ${error.stack || error}`);
    return 1;
  })
  .then((status) => {
    // Lets the engine finish and stop its threads before the process ends.
    halidor.shutdownQueues();
    process.exitCode = status;
  });
