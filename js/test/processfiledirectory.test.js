// The ProcessFileDirectory class: registration, the argument checks of every method, names that
// would leave the directory, the listing, process files made, edited, rotated, reverted and
// given automatic settings, textures and exports answered once through their callbacks, and the
// directory released when its objects are collected.
'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { after, test } = require('node:test');
const { setTimeout: sleep } = require('node:timers/promises');

const { halidor, runScenario, binFolder } = require('./support/addon');
const { encodeCBOR, RawText } = require('./support/cbor');
const { tempFolder, writePNG, halfAt, jpegSize, tiffInfo } = require('./support/fixtures');
const { collectUntil, watchesOf } = require('./support/lifetime');

const { ProcessFileDirectory } = halidor;
const root = tempFolder();
let folders = 0;

after(() => halidor.shutdownQueues());

// 96 x 64, 8-bit RGB: a colour ramp across, a brightness ramp down.
const picture = { width: 96, height: 64, channels: 3, bits: 8, pixel: (x, y) => [x * 2, y * 3, 255 - x * 2] };

// A fresh image directory holding `images` (PNG files of `picture`) inside a parent folder that
// also holds a victim image and a victim process file, and an output folder beside it.
function setup(images = ['a.png']) {
  const parent = path.join(root, `case-${++folders}`);
  const dir = path.join(parent, 'images');
  const out = path.join(parent, 'out');
  fs.mkdirSync(dir, { recursive: true });
  fs.mkdirSync(out);
  for (const name of images) writePNG(path.join(dir, name), picture);
  writePNG(path.join(parent, 'outside.png'), picture);
  fs.writeFileSync(path.join(parent, 'outside.hdlp'), 'not the directory\'s');
  return { parent, dir, out, directory: new ProcessFileDirectory(dir) };
}

// A process file written by hand (not by the engine): the digital process at its defaults
// unless `processorProperties` says otherwise, one input named `input` (none when null), no
// embedded copy.
let uuids = 0;
function writeProcessFile(dir, name, input, processorProperties = { process: { class: 'process.Digital' } }) {
  const time = 1700000000000;
  const inputs = input === null ? [] : [{ filename: input, captured: 0, created: time, contentHash: '', format: null }];
  const document = { class: 'ProcessFile', systemVersion: 1, properties: {
    uuid: (++uuids).toString(16).padStart(32, '0'), createTime: time, editTime: time, processorProperties, inputs } };
  fs.writeFileSync(path.join(dir, name), encodeCBOR(document));
}

// Resolves with [value, this] of the first answer and checks that no second one follows.
async function answer(call) {
  const answers = [];
  await new Promise((resolve) => {
    call(function (value) {
      answers.push([value, this]);
      resolve();
    });
  });
  await sleep(50);
  assert.equal(answers.length, 1, 'exactly one answer');
  return answers[0];
}

const properties = (directory, name) => JSON.parse(directory.getProcessFileProperties(name));
const processFilesIn = (folder) => fs.readdirSync(folder).filter((f) => f.endsWith('.hdlp'));

async function waitFor(condition, what) {
  for (let i = 0; i < 600 && !condition(); ++i) await sleep(50);
  assert.ok(condition(), what);
}

const methods = ['reload', 'hasChanged', 'listFiles', 'getProcessFile', 'getProcessFileProperties',
  'setProcessFileProperties', 'applyProcessFileProperties', 'adjustProcessFileAdjustment', 'getImageTexture16F',
  'exportImageFile', 'makeProcessFileWithAutoSettings', 'flipHorizontally', 'rotateClockwise',
  'rotateCounterClockwise', 'revertFiles', 'applyAutoSettingsWithoutSaving'];

test('is registered as ProcessFileDirectory with its sixteen methods in order, read-only', () => {
  assert.equal(ProcessFileDirectory.name, 'ProcessFileDirectory');
  assert.deepEqual(Object.getOwnPropertyNames(ProcessFileDirectory.prototype), [...methods, 'constructor']);
  for (const name of methods) {
    const d = Object.getOwnPropertyDescriptor(ProcessFileDirectory.prototype, name);
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [false, false, false], name);
  }
});

test('wrong calls throw their errors, change nothing and never call back', async () => {
  const { dir, out, directory } = setup();
  let called = 0;
  const cb = () => ++called;
  const typeError = (message) => ({ name: 'TypeError', message });
  const pathError = typeError('String argument for path expected');
  const filenameError = typeError('String argument for filename expected');
  const setError = typeError('setProcessFileProperties, string arguments for filename and properties JSON expected');
  const makeError = typeError('makeProcessFileWithAutoSettings: string arguments for filename and process type expected');
  const string = typeError('A string was expected');
  const number = typeError('A number was expected');
  const boolean = typeError('A boolean was expected');
  const array = { name: 'Error', message: 'An array was expected' };
  const anyError = { name: 'Error' };
  const parseError = { name: 'Error', message: /parse error/ };
  const d = directory;
  const cases = [
    [() => new ProcessFileDirectory(), pathError],
    [() => new ProcessFileDirectory(5), pathError],
    [() => new ProcessFileDirectory(null), pathError],
    [() => ProcessFileDirectory(dir), typeError("Class constructors cannot be invoked without 'new'")],
    [() => d.getProcessFile(), filenameError],
    [() => d.getProcessFile(5), filenameError],
    [() => d.getProcessFileProperties(null), filenameError],
    [() => d.setProcessFileProperties('a.png'), setError],
    [() => d.setProcessFileProperties(5, '{}'), setError],
    [() => d.setProcessFileProperties('a.png', {}), setError],
    [() => d.makeProcessFileWithAutoSettings('a.png'), makeError],
    [() => d.makeProcessFileWithAutoSettings('a.png', 5), makeError],
    [() => d.applyProcessFileProperties('a.png', '{}'), array],
    [() => d.applyProcessFileProperties([5], '{}'), string],
    [() => d.applyProcessFileProperties(['a.png'], '{'), parseError],
    [() => d.applyProcessFileProperties(['a.png'], '{} // comment'), parseError],
    [() => d.applyProcessFileProperties(['a.png'], '{}', 'yes'), boolean],
    [() => d.adjustProcessFileAdjustment(['a.png'], 'exposure', 1), number],
    [() => d.adjustProcessFileAdjustment(['a.png'], 0), number],
    [() => d.adjustProcessFileAdjustment('a.png', 0, 1), array],
    [() => d.adjustProcessFileAdjustment(['a.png', null], 0, 1), string],
    [() => d.getImageTexture16F(5, false, cb), string],
    [() => d.getImageTexture16F('a.png', 'no', cb), boolean],
    [() => d.getImageTexture16F('a.png', false, 42), anyError],
    [() => d.getImageTexture16F('a.png', false), anyError],
    [() => d.exportImageFile('a.png', out, '1', 8, cb), number],
    [() => d.exportImageFile('a.png', 5, 1, 8, cb), string],
    [() => d.exportImageFile('a.png', out, 1, 8), anyError],
    [() => d.flipHorizontally(5), string],
    [() => d.rotateClockwise(), string],
    [() => d.rotateCounterClockwise(null), string],
    [() => d.revertFiles('a.hdlp'), array],
    [() => d.applyAutoSettingsWithoutSaving('a.png', 5), string],
    [() => d.applyAutoSettingsWithoutSaving('a.png', '{}', 5), boolean],
  ];
  for (const [call, error] of cases) assert.throws(call, error, call.toString());
  await sleep(200);
  assert.equal(called, 0);
  assert.deepEqual(processFilesIn(dir), []);
  assert.equal(directory.hasChanged(), false);
});

test('names that are not bare file names are refused: synchronous calls throw, the others answer null or 0',
  { timeout: 60000 }, async () => {
    const { parent, dir, out, directory: d } = setup();
    const outsideImage = path.join(parent, 'outside.png');
    const hostile = ['../outside.png', outsideImage, '../outside.hdlp', path.join(parent, 'outside.hdlp'), '', '.',
      '..', 'sub/a.png', '../images/a.png', 'a.png\u0000.hdlp', 'line\nbreak.png'];
    for (const name of hostile) {
      const calls = [
        () => d.getProcessFile(name),
        () => d.getProcessFileProperties(name),
        () => d.setProcessFileProperties(name, '{}'),
        () => d.applyProcessFileProperties(['a.png', name], '{}'),
        () => d.adjustProcessFileAdjustment([name], 0, 1),
        () => d.makeProcessFileWithAutoSettings(name, 'process.Digital'),
        () => d.flipHorizontally(name),
        () => d.rotateClockwise(name),
        () => d.rotateCounterClockwise(name),
        () => d.revertFiles([name]),
        () => d.applyAutoSettingsWithoutSaving(name, '{}'),
      ];
      for (const call of calls) {
        assert.throws(call, { name: 'Error', message: /Not a file name inside the directory/ }, `${call} with ${name}`);
      }
      const [texture, self] = await answer((cb) => d.getImageTexture16F(name, false, cb));
      assert.equal(texture, null, name);
      assert.equal(self, d);
      assert.equal((await answer((cb) => d.exportImageFile(name, out, 1, 8, cb)))[0], 0, name);
    }
    // Nothing was made, changed or removed outside the directory, nor inside it (the array of
    // applyProcessFileProperties is refused as a whole).
    await sleep(300);
    assert.deepEqual(fs.readdirSync(parent).sort(), ['images', 'out', 'outside.hdlp', 'outside.png']);
    assert.equal(fs.readFileSync(path.join(parent, 'outside.hdlp'), 'utf8'), 'not the directory\'s');
    assert.deepEqual(fs.readdirSync(dir), ['a.png']);
    assert.deepEqual(fs.readdirSync(out), []);
  });

test('lists nothing until reload, then one entry per image with its times', () => {
  const { dir, directory } = setup(['a.png', 'b.png']);
  fs.writeFileSync(path.join(dir, 'notes.txt'), 'not an image');
  assert.deepEqual(directory.listFiles(), []);
  assert.equal(directory.hasChanged(), false);
  assert.equal(directory.reload(), undefined);
  const entries = directory.listFiles().sort((x, y) => x.filename.localeCompare(y.filename));
  assert.deepEqual(entries.map((e) => Object.keys(e)), Array(2).fill(['filename', 'sourceFilename', 'modificationTime', 'createTime']));
  for (const [entry, name] of [[entries[0], 'a.png'], [entries[1], 'b.png']]) {
    const mtime = Math.floor(fs.statSync(path.join(dir, name)).mtimeMs);
    assert.deepEqual(entry, { filename: name, sourceFilename: name, modificationTime: mtime, createTime: mtime });
  }
});

test('an image gets its process file with automatic settings on first use', { timeout: 120000 }, () => {
  const { dir, directory } = setup(['a.png']);
  directory.reload();
  const before = Date.now();
  const entry = directory.getProcessFile('a.png');
  assert.deepEqual(Object.keys(entry), ['filename', 'sourceFilename', 'modificationTime', 'createTime']);
  assert.equal(entry.filename, 'a.hdlp');
  assert.equal(entry.sourceFilename, 'a.png');
  assert.ok(entry.createTime >= before - 1000 && entry.modificationTime >= entry.createTime, JSON.stringify(entry));
  assert.deepEqual(processFilesIn(dir), ['a.hdlp']);
  // The listing shows the process file in place of its image.
  assert.deepEqual(directory.listFiles().map((e) => [e.filename, e.sourceFilename]), [['a.hdlp', 'a.png']]);
  assert.equal(directory.hasChanged(), true);
  assert.equal(directory.hasChanged(), false);
  // Both names resolve to the same process file, which has the digital process.
  assert.deepEqual(directory.getProcessFile('a.hdlp'), directory.getProcessFile('a.png'));
  assert.equal(properties(directory, 'a.hdlp').process.class, 'process.Digital');
});

test('a replacement of the properties is saved and announced once; a text that is not JSON changes nothing', () => {
  const { dir, directory } = setup(['a.png']);
  writeProcessFile(dir, 'a.hdlp', 'a.png');
  directory.reload();
  const entry = directory.getProcessFile('a.hdlp');
  assert.deepEqual(entry, { filename: 'a.hdlp', sourceFilename: 'a.png', modificationTime: 1700000000000,
    createTime: 1700000000000 });
  assert.equal(directory.hasChanged(), false);
  const file = path.join(dir, 'a.hdlp');
  const onDisk = fs.readFileSync(file);
  const replacement = { process: { class: 'process.Digital' }, note: 'kept as given, \u00e9\u4e2d' };
  const before = Date.now();
  assert.equal(directory.setProcessFileProperties('a.hdlp', JSON.stringify(replacement)), undefined);
  assert.equal(directory.hasChanged(), true);
  assert.equal(directory.hasChanged(), false);
  assert.deepEqual(properties(directory, 'a.hdlp'), replacement);
  assert.notDeepEqual(fs.readFileSync(file), onDisk, 'saved');
  const edited = directory.getProcessFile('a.hdlp');
  assert.ok(edited.modificationTime >= before && edited.createTime === 1700000000000, JSON.stringify(edited));
  // The listing row follows the edit.
  assert.equal(directory.listFiles().find((e) => e.filename === 'a.hdlp').modificationTime, edited.modificationTime);

  const text = directory.getProcessFileProperties('a.hdlp');
  assert.throws(() => directory.setProcessFileProperties('a.hdlp', '{"process": '), { name: 'Error', message: /parse error/ });
  assert.equal(directory.getProcessFileProperties('a.hdlp'), text);
  assert.equal(directory.hasChanged(), false);
});

test('properties nested deeper than a process file may hold are refused before anything changes', () => {
  const { dir, directory } = setup(['a.png']);
  writeProcessFile(dir, 'a.hdlp', 'a.png');
  directory.reload();
  const file = path.join(dir, 'a.hdlp');
  const onDisk = fs.readFileSync(file);
  const text = directory.getProcessFileProperties('a.hdlp');
  // The loader reads 256 levels, of which the file's envelope takes two: properties of 255
  // levels would be saved as a file that no load accepts; a million would overflow the stack of
  // the writer and end the process. (`depth` counts the outer object.)
  const nested = (depth) => `{"process": {"class": "process.Digital"}, "note": ${'['.repeat(depth - 1)}${']'.repeat(depth - 1)}}`;
  for (const depth of [255, 1000000]) {
    const deep = nested(depth);
    const tooDeep = { name: 'Error', message: /nested deeper than/ };
    assert.throws(() => directory.setProcessFileProperties('a.hdlp', deep), tooDeep, `depth ${depth}`);
    assert.throws(() => directory.applyProcessFileProperties(['a.hdlp'], deep), tooDeep, `depth ${depth}`);
    assert.throws(() => directory.applyAutoSettingsWithoutSaving('a.hdlp', deep), tooDeep, `depth ${depth}`);
  }
  assert.equal(directory.getProcessFileProperties('a.hdlp'), text);
  assert.deepEqual(fs.readFileSync(file), onDisk);
  assert.equal(directory.hasChanged(), false);
  // 254 levels are stored, and read back by a directory that loads the file afresh.
  directory.setProcessFileProperties('a.hdlp', nested(254));
  const fresh = runScenario(`const d = new halidor.ProcessFileDirectory(${JSON.stringify(dir)});
    console.log('NOTE', JSON.stringify(JSON.parse(d.getProcessFileProperties('a.hdlp')).note));`);
  assert.ok(fresh.stdout.includes(`NOTE ${'['.repeat(253)}${']'.repeat(253)}\n`), fresh.stdout);
});

test('an engine failure reaches JavaScript as an Error with the engine\'s message', () => {
  const { dir, directory } = setup(['a.png']);
  // Processor properties holding a text that is not UTF-8 cannot be handed over as JSON text.
  writeProcessFile(dir, 'a.hdlp', 'a.png', { process: { class: 'process.Digital' }, note: new RawText(Buffer.from([0x61, 0xff])) });
  assert.throws(() => directory.getProcessFileProperties('a.hdlp'),
    { name: 'Error', message: /^\[json\.exception\.type_error\.316\] invalid UTF-8 byte/ });
  // The object goes on working.
  directory.setProcessFileProperties('a.hdlp', '{"note": "fine"}');
  assert.deepEqual(properties(directory, 'a.hdlp'), { note: 'fine' });
});

test('an edit of a process file that cannot be saved is an error, and the file on disk stays', () => {
  const { dir, directory } = setup(['a.png']);
  // A damaged process file is listed as a fresh object, and its own save refuses to replace it.
  fs.writeFileSync(path.join(dir, 'a.hdlp'), 'damaged');
  directory.reload();
  assert.throws(() => directory.setProcessFileProperties('a.hdlp', '{}'),
    { name: 'Error', message: 'The process file was changed but could not be saved: a.hdlp' });
  assert.throws(() => directory.adjustProcessFileAdjustment(['a.hdlp'], 0, 1), { name: 'Error', message: /could not be saved/ });
  assert.equal(fs.readFileSync(path.join(dir, 'a.hdlp'), 'utf8'), 'damaged');
});

test('rotations and flips change the stored orientation and are saved', { timeout: 120000 }, () => {
  const { dir, directory } = setup(['a.png']);
  writeProcessFile(dir, 'a.hdlp', 'a.png');
  const orientation = () => properties(directory, 'a.hdlp').cropRotate.properties.orientation;
  const file = path.join(dir, 'a.hdlp');
  // EXIF orientations: a quarter turn clockwise of 1 is 6, a flip of 6 is 5, a quarter turn
  // back of 5 is 4.
  for (const [method, expected] of [['rotateClockwise', 6], ['flipHorizontally', 5], ['rotateCounterClockwise', 4]]) {
    directory.hasChanged();
    const onDisk = fs.readFileSync(file);
    assert.equal(directory[method]('a.hdlp'), undefined);
    assert.equal(orientation(), expected, method);
    assert.equal(directory.hasChanged(), true, method);
    assert.notDeepEqual(fs.readFileSync(file), onDisk, `${method} saved the file`);
  }
});

test('an adjustment steps the field of its paradigm on every file named', () => {
  const { dir, directory } = setup(['a.png', 'b.png']);
  writeProcessFile(dir, 'a.hdlp', 'a.png');
  writeProcessFile(dir, 'b.hdlp', 'b.png');
  const exposure = (name) => properties(directory, name).process.properties.exposure;
  // Exposure (paradigm 0) of the digital process starts at 0 and moves by steps of 0.1; the
  // same file named twice is stepped twice.
  directory.adjustProcessFileAdjustment(['a.hdlp', 'b.hdlp', 'a.hdlp'], 0, 2);
  assert.ok(Math.abs(exposure('a.hdlp') - 0.4) < 1e-9, `${exposure('a.hdlp')}`);
  assert.ok(Math.abs(exposure('b.hdlp') - 0.2) < 1e-9, `${exposure('b.hdlp')}`);
  directory.adjustProcessFileAdjustment(['b.hdlp'], 0, -1.5);
  assert.ok(Math.abs(exposure('b.hdlp') - 0.05) < 1e-9, `${exposure('b.hdlp')}`);
  assert.equal(directory.hasChanged(), true);
  // Saved: a second directory object on a fresh path alias reads the stepped value from disk.
  const { status, stdout } = runScenario(`
    const d = new halidor.ProcessFileDirectory(${JSON.stringify(dir)});
    console.log('exposure', JSON.parse(d.getProcessFileProperties('a.hdlp')).process.properties.exposure);`);
  assert.equal(status, 0, stdout);
  assert.match(stdout, /^exposure 0\.4\d*$/m);
});

test('applyProcessFileProperties queues one task per name', { timeout: 120000 }, async () => {
  const { dir, directory } = setup(['a.png', 'b.png']);
  writeProcessFile(dir, 'a.hdlp', 'a.png');
  directory.reload();
  assert.equal(directory.applyProcessFileProperties([], '{}'), undefined);
  // A process file gets the partial properties applied over its own.
  const before = properties(directory, 'a.hdlp');
  directory.applyProcessFileProperties(['a.hdlp'], JSON.stringify({ cropRotate: { class: 'CropRotate', properties: { orientation: 8 } } }), false);
  await waitFor(() => properties(directory, 'a.hdlp').cropRotate?.properties.orientation === 8, 'the properties are applied');
  assert.equal(properties(directory, 'a.hdlp').process.class, before.process.class);
  assert.equal(directory.hasChanged(), true);
  // And saved by its task.
  await waitFor(() => fs.readFileSync(path.join(dir, 'a.hdlp')).includes('orientation'), 'a.hdlp is saved');
  // An image without a process file gets one, with automatic settings although none were asked for.
  directory.applyProcessFileProperties(['b.png'], JSON.stringify({ process: { class: 'process.Digital' } }));
  await waitFor(() => processFilesIn(dir).includes('b.hdlp'), 'b.hdlp is made');
  await waitFor(() => directory.listFiles().some((e) => e.filename === 'b.hdlp'), 'b.hdlp is listed');
  const auto = properties(directory, 'b.hdlp').process.properties.autoAdjustments;
  assert.ok(auto && Object.keys(auto).length > 0, JSON.stringify(auto));
});

test('makeProcessFileWithAutoSettings makes a process file with the named process', { timeout: 120000 }, () => {
  const { dir, directory } = setup(['c.png']);
  directory.reload();
  assert.equal(directory.makeProcessFileWithAutoSettings('c.png', 'process.BWNegative.2023'), undefined);
  assert.deepEqual(processFilesIn(dir), ['c.hdlp']);
  assert.equal(properties(directory, 'c.hdlp').process.class, 'process.BWNegative.2023');
  assert.equal(directory.hasChanged(), true);
  // A second one for the same image takes the next free name.
  directory.makeProcessFileWithAutoSettings('c.png', 'process.Digital');
  assert.deepEqual(processFilesIn(dir).sort(), ['c-2.hdlp', 'c.hdlp']);
});

test('applyAutoSettingsWithoutSaving answers the new settings and leaves the file on disk', { timeout: 120000 }, () => {
  const { dir, directory } = setup(['a.png']);
  // Made by the engine, so it holds the embedded copy that automatic settings work on.
  directory.getProcessFile('a.png');
  const file = path.join(dir, 'a.hdlp');
  const onDisk = fs.readFileSync(file);
  directory.hasChanged();
  const text = directory.applyAutoSettingsWithoutSaving('a.hdlp', JSON.stringify({ process: { class: 'process.Digital', properties: { exposure: 3 } } }), false);
  const result = JSON.parse(text);
  assert.equal(result.process.class, 'process.Digital');
  // Automatic settings were applied over the requested exposure.
  assert.equal(result.process.properties.exposure, result.process.properties.autoAdjustments.exposure);
  assert.equal(directory.getProcessFileProperties('a.hdlp'), text);
  assert.equal(directory.hasChanged(), true);
  assert.deepEqual(fs.readFileSync(file), onDisk);
});

test('revertFiles reverts element by element until a bad element', () => {
  const { dir, directory } = setup(['a.png', 'b.png']);
  writeProcessFile(dir, 'a.hdlp', 'a.png');
  writeProcessFile(dir, 'b.hdlp', 'b.png');
  directory.reload();
  assert.throws(() => directory.revertFiles(['a.hdlp', 5, 'b.hdlp']), { name: 'TypeError', message: 'A string was expected' });
  assert.deepEqual(processFilesIn(dir), ['b.hdlp']);
  assert.deepEqual(fs.readdirSync(dir).sort(), ['a.png', 'b.hdlp', 'b.png']);
  assert.ok(directory.listFiles().some((e) => e.filename === 'a.png'));
  assert.equal(directory.hasChanged(), true);
  // A name that is no process file is not reverted.
  directory.revertFiles(['b.png']);
  assert.deepEqual(processFilesIn(dir), ['b.hdlp']);
});

test('textures are the image file itself in 16-bit float, or null', { timeout: 60000 }, async () => {
  const { dir, directory } = setup(['a.png']);
  const [image, self] = await answer((cb) => directory.getImageTexture16F('a.png', true, cb));
  assert.equal(self, directory);
  assert.deepEqual(Object.keys(image), ['format', 'mat']);
  const { mat } = image;
  assert.deepEqual([mat.rows, mat.cols, mat.channels, mat.depth, mat.type], [64, 96, 3, 7, 23]);
  // Pixel (0, 0) is R 0, G 0, B 255, read by the decoder in BGR order.
  assert.deepEqual([0, 1, 2].map((i) => halfAt(mat.data, i)), [1, 0, 0]);
  writeProcessFile(dir, 'a.hdlp', 'a.png');
  for (const name of ['missing.png', 'a.hdlp']) {
    assert.equal((await answer((cb) => directory.getImageTexture16F(name, false, cb)))[0], null, name);
  }
  assert.ok(fs.existsSync(path.join(dir, 'a.hdlp')));
  // A raw file is decoded at half size when asked.
  const made = spawnSync(path.join(binFolder, 'halidor-demo-samples'), [dir, '128x64'], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stdout);
  for (const [halfSize, size] of [[false, [64, 128]], [true, [32, 64]]]) {
    const [{ mat: raw }] = await answer((cb) => directory.getImageTexture16F('digital.dng', halfSize, cb));
    assert.deepEqual([raw.rows, raw.cols, raw.depth], [...size, 7], `halfSize ${halfSize}`);
  }
});

test('a texture of a name that is no regular file (a pipe) answers null instead of waiting for a writer', { timeout: 60000 }, async () => {
  const { dir, directory } = setup([]);
  const names = ['pipe.png', 'pipe.dng'];
  for (const name of names) assert.equal(spawnSync('mkfifo', [path.join(dir, name)]).status, 0);
  const answers = names.map((name) => new Promise((resolve) => directory.getImageTexture16F(name, false, resolve)));
  const late = Symbol('no answer');
  const results = await Promise.all(answers.map((a) => Promise.race([a, sleep(3000).then(() => late)])));
  // A reader still blocked in its open is let go: a writer opens the pipe and closes it at once.
  for (const name of names) {
    try {
      fs.closeSync(fs.openSync(path.join(dir, name), fs.constants.O_WRONLY | fs.constants.O_NONBLOCK));
    } catch {
      // No reader: nothing waits on this pipe.
    }
  }
  await Promise.all(answers);
  assert.deepEqual(results, [null, null]);
});

test('exports write the source name plus .jpg or .tiff and answer 1, or answer 0', { timeout: 180000 }, async () => {
  const { dir, out, directory } = setup(['a.png']);
  writeProcessFile(dir, 'a.hdlp', 'a.png');
  directory.reload();
  const [written, self] = await answer((cb) => directory.exportImageFile('a.hdlp', out, 2, 16, cb));
  assert.equal(written, 1);
  assert.equal(self, directory);
  const tiff = tiffInfo(fs.readFileSync(path.join(out, 'a.png.tiff')));
  assert.deepEqual([tiff.width, tiff.height, tiff.bitsPerSample], [96, 64, 16]);
  // The render stored the properties back, which announces a change.
  assert.equal(directory.hasChanged(), true);
  for (const format of [0, 1, 3, -1]) {
    fs.rmSync(path.join(out, 'a.png.jpg'), { force: true });
    assert.equal((await answer((cb) => directory.exportImageFile('a.hdlp', out, format, 8, cb)))[0], 1, `format ${format}`);
    assert.deepEqual(jpegSize(fs.readFileSync(path.join(out, 'a.png.jpg'))), { width: 96, height: 64 });
  }
  // JPEG holds 8 bits only; the writer refuses and nothing is written.
  fs.rmSync(path.join(out, 'a.png.jpg'));
  assert.equal((await answer((cb) => directory.exportImageFile('a.hdlp', out, 1, 16, cb)))[0], 0);
  // A source image that has gone away.
  fs.rmSync(path.join(dir, 'a.png'));
  assert.equal((await answer((cb) => directory.exportImageFile('a.hdlp', out, 1, 8, cb)))[0], 0);
  assert.deepEqual(fs.readdirSync(out), ['a.png.tiff']);
});

test('an export takes its name and source only from inside the directory', { timeout: 60000 }, async () => {
  const { parent, dir, out, directory } = setup(['a.png']);
  // Process files whose stored input names point out of the directory, or name nothing.
  for (const [name, input] of [['up.hdlp', '../outside.png'], ['absolute.hdlp', path.join(parent, 'outside.png')],
    ['empty.hdlp', ''], ['none.hdlp', null]]) {
    writeProcessFile(dir, name, input);
    assert.equal(directory.getProcessFile(name).sourceFilename, input ?? '');
    assert.equal((await answer((cb) => directory.exportImageFile(name, out, 1, 8, cb)))[0], 0, name);
  }
  // An output folder that a NUL would cut short: the file system would be handed only the part
  // before it, and the export would become a file of that name.
  writeProcessFile(dir, 'a.hdlp', 'a.png');
  const cut = `${path.join(parent, 'cut')}\u0000/more`;
  assert.equal((await answer((cb) => directory.exportImageFile('a.hdlp', cut, 1, 8, cb)))[0], 0);
  await sleep(200);
  assert.deepEqual(fs.readdirSync(out), []);
  assert.deepEqual(fs.readdirSync(parent).sort(), ['images', 'out', 'outside.hdlp', 'outside.png']);
});

test('an export prints its lines and every call is finalized once', { timeout: 120000 }, () => {
  const { dir, out } = setup(['a.png']);
  writeProcessFile(dir, 'a.hdlp', 'a.png');
  const { status, stdout } = runScenario(`
    const directory = new halidor.ProcessFileDirectory(${JSON.stringify(dir)});
    directory.exportImageFile('a.hdlp', ${JSON.stringify(out)}, 2, 8, function (written) {
      console.log('answered', written, this === directory);
      require('fs').rmSync(${JSON.stringify(path.join(dir, 'a.png'))});
      directory.exportImageFile('a.hdlp', ${JSON.stringify(out)}, 2, 8, (w) => { console.log('answered', w); halidor.shutdownQueues(); });
    });`);
  assert.equal(status, 0, stdout);
  assert.match(stdout, /^Initializing ProcessFileDirectory using path: .*images$/m);
  assert.match(stdout, /^Output format check 2$/m);
  assert.ok(stdout.includes(`input path is a.png and output path is "${path.join(out, 'a.png.tiff')}"`), stdout);
  assert.match(stdout, /^Rendering to image file$/m);
  assert.match(stdout, /^answered 1 true$/m);
  assert.match(stdout, /^Error, unable to load image froma\.png$/m);
  assert.match(stdout, /^answered 0$/m);
  assert.equal(stdout.split('\n').filter((l) => l === 'Finalizing typed thread safe function').length, 2);
});

test('an export callback that throws does not stop later callbacks', { timeout: 120000 }, () => {
  const { dir, out } = setup(['a.png']);
  writeProcessFile(dir, 'a.hdlp', 'a.png');
  const { status, stdout } = runScenario(`
    const directory = new halidor.ProcessFileDirectory(${JSON.stringify(dir)});
    directory.exportImageFile('a.hdlp', ${JSON.stringify(out)}, 1, 8, () => { throw new Error('thrown by the host'); });
    setTimeout(() => directory.getImageTexture16F('a.png', false, (image) => {
      console.log('later callback', image.mat.cols);
      halidor.shutdownQueues();
    }), 500);`);
  assert.equal(status, 0, stdout);
  assert.match(stdout, /later callback 96/);
});

test('objects on one path share the directory; collecting one leaves the other working',
  { timeout: 120000, skip: typeof global.gc !== 'function' && 'needs --expose-gc' }, async () => {
    const { dir } = setup(['a.png']);
    writeProcessFile(dir, 'a.hdlp', 'a.png');
    let collected = false;
    const registry = new FinalizationRegistry(() => { collected = true; });
    const survivor = new ProcessFileDirectory(dir);
    (() => {
      const other = new ProcessFileDirectory(dir);
      other.reload();
      registry.register(other, 'other');
    })();
    // The survivor sees the listing that the other object's call made.
    assert.deepEqual(survivor.listFiles().map((e) => e.filename), ['a.hdlp']);
    assert.equal(watchesOf(dir), 1, 'one watch for the shared directory');
    survivor.hasChanged();
    assert.ok(await collectUntil(() => collected), 'the other object is collected');
    survivor.setProcessFileProperties('a.hdlp', '{}');
    assert.equal(survivor.hasChanged(), true);
    assert.equal(survivor.hasChanged(), false);
  });

test('a collected directory stops watching its folder', { timeout: 60000, skip: typeof global.gc !== 'function' && 'needs --expose-gc' }, async () => {
  const dir = (() => {
    const { dir: folder, directory } = setup(['a.png']);
    directory.reload();
    return folder;
  })();
  assert.equal(watchesOf(dir), 1);
  assert.ok(await collectUntil(() => watchesOf(dir) === 0), 'the watch is closed');
});
