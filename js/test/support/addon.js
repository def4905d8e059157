// What the tests load: the addon through the package's main, and a helper to run a scenario in
// a child node and read what the engine printed (the engine writes with C stdio, which
// JavaScript cannot capture in its own process).
'use strict';

const { spawnSync } = require('child_process');
const path = require('path');

const jsFolder = path.resolve(__dirname, '..', '..');
const binFolder = path.resolve(jsFolder, '..', 'build', 'bin');

/// The addon, loaded as a user loads it.
const halidor = require(jsFolder);

/// Runs `source` (CommonJS; `halidor` is defined) in a child node; returns {status, stdout, stderr}.
function runScenario(source) {
  const prelude = `const halidor = require(${JSON.stringify(jsFolder)});\n`;
  const result = spawnSync(process.execPath, ['-e', prelude + source], {
    encoding: 'utf8',
    timeout: 60000,
  });
  return { status: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr };
}

module.exports = { halidor, runScenario, jsFolder, binFolder };
