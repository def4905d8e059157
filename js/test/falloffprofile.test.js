// The FalloffProfile class: registration, argument checks, analysis of a synthetic flat field,
// and the empty profile of an image that cannot be used.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, test } = require('node:test');

const { halidor, runScenario } = require('./support/addon');
const { tempFolder, writeFlatField, writeTIFF, jpegSize } = require('./support/fixtures');

const { FalloffProfile } = halidor;
const folder = tempFolder();
const flatField = path.join(folder, 'flat.tif');
writeFlatField(flatField, 300, 200);

after(() => halidor.shutdownQueues());

function brightnessMap(profile) {
  const map = JSON.parse(profile.getJSON()).properties.brightnessMap;
  const bytes = Buffer.from(map.data);
  return { rows: map.rows, cols: map.cols, type: map.type,
    at: (r, c) => bytes.readFloatLE(4 * (r * map.cols + c)) };
}

test('is registered as FalloffProfileConstructor with getJPEG and getJSON, read-only', () => {
  assert.equal(FalloffProfile.name, 'FalloffProfileConstructor');
  assert.deepEqual(Object.getOwnPropertyNames(FalloffProfile.prototype), ['getJPEG', 'getJSON', 'constructor']);
  for (const name of ['getJPEG', 'getJSON']) {
    const d = Object.getOwnPropertyDescriptor(FalloffProfile.prototype, name);
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [false, false, false]);
  }
});

test('wrong constructor calls throw the fixed TypeErrors', () => {
  const pathError = { name: 'TypeError', message: 'String argument for path expected' };
  for (const args of [[], [5], [null], [undefined], [{}], [['a.tif']]]) {
    assert.throws(() => new FalloffProfile(...args), pathError, `arguments ${JSON.stringify(args)}`);
  }
  assert.throws(() => FalloffProfile(flatField),
    { name: 'TypeError', message: "Class constructors cannot be invoked without 'new'" });
});

test('a radial flat field gives an enabled profile and a JPEG of its map', () => {
  const profile = new FalloffProfile(flatField);
  const envelope = JSON.parse(profile.getJSON());
  assert.equal(envelope.class, 'profiles.Falloff');
  assert.equal(envelope.systemVersion, 1);
  assert.equal(envelope.properties.enabled, true);

  // The map keeps the field's 3:2 aspect with a short side of 32; bright in the middle and
  // darker toward the corners as the field is (the corners get half the centre's light).
  const map = brightnessMap(profile);
  assert.deepEqual([map.rows, map.cols, map.type], [32, 48, 5]);
  assert.ok(Math.abs(map.at(16, 24) - 1) < 0.03, `centre ${map.at(16, 24)}`);
  for (const [r, c] of [[0, 0], [0, 47], [31, 0], [31, 47]]) {
    assert.ok(map.at(r, c) > 0.4 && map.at(r, c) < 0.7, `corner (${r}, ${c}) ${map.at(r, c)}`);
  }

  const jpeg = profile.getJPEG();
  assert.ok(Buffer.isBuffer(jpeg));
  assert.deepEqual([jpeg[0], jpeg[1]], [0xff, 0xd8]);
  assert.deepEqual(jpegSize(jpeg), { width: 48, height: 32 });
  // Two calls give the same picture: the object never changes after construction.
  assert.ok(jpeg.equals(profile.getJPEG()));
});

test('an image that is missing, damaged or without light leaves the profile empty', () => {
  const damaged = path.join(folder, 'damaged.tif');
  fs.writeFileSync(damaged, 'II*\0 this is no image');
  const dark = path.join(folder, 'dark.tif');
  writeTIFF(dark, { width: 60, height: 40, channels: 3, bits: 16, pixel: () => [0, 0, 0] });
  for (const file of [path.join(folder, 'missing.tif'), damaged, dark]) {
    const profile = new FalloffProfile(file);
    const envelope = JSON.parse(profile.getJSON());
    assert.equal(envelope.class, 'profiles.Falloff');
    assert.equal(envelope.properties.enabled, false);
    assert.equal(envelope.properties.brightnessMap.rows, 0);
    // The encoder refuses the empty map: an Error with its own message, not a TypeError.
    assert.throws(() => profile.getJPEG(), (e) => e.constructor === Error && /imencode/.test(e.message));
  }
});

test('prints what it loaded, with the path as data', () => {
  const oddName = path.join(folder, 'missing %s%n%d.tif');
  const { status, stdout } = runScenario(`
    new halidor.FalloffProfile(${JSON.stringify(flatField)});
    new halidor.FalloffProfile(${JSON.stringify(oddName)});`);
  assert.equal(status, 0);
  const lines = stdout.split('\n');
  assert.ok(lines.includes(`Successfully loaded falloff profile image from ${flatField}`), stdout);
  assert.ok(lines.includes(`Warning: couldn't load falloff profile image from ${oddName}`), stdout);
});
