// What the tests load: the addon through the package's main, the test-only module beside it,
// and a helper to run a scenario in a child node and read what the engine printed (the engine
// writes with C stdio, which JavaScript cannot capture in its own process).
'use strict';

const { spawnSync } = require('child_process');
const path = require('path');

const jsFolder = path.resolve(__dirname, '..', '..');
const binFolder = path.resolve(jsFolder, '..', 'build', 'bin');

/// The addon, loaded as a user loads it.
const halidor = require(jsFolder);
/// The test-only module (value builders and callback machinery).
const testModule = require(path.join(binFolder, 'node-halidor-test.node'));

/// Runs `source` (CommonJS; `halidor` and `testModule` are defined) in a child node; returns {status, stdout, stderr}.
function runScenario(source) {
  const prelude =
    `const halidor = require(${JSON.stringify(jsFolder)});\n` +
    `const testModule = require(${JSON.stringify(path.join(binFolder, 'node-halidor-test.node'))});\n`;
  const result = spawnSync(process.execPath, ['-e', prelude + source], {
    encoding: 'utf8',
    timeout: 60000,
  });
  return { status: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr };
}

module.exports = { halidor, testModule, runScenario, jsFolder, binFolder };
