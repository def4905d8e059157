// Loads the built addon (build/bin/node-halidor.node beside this folder), so that
// require('<this folder>') gives its exports after the build.
'use strict';

const fs = require('fs');
const path = require('path');

const addonPath = path.resolve(__dirname, '..', 'build', 'bin', 'node-halidor.node');

if (!fs.existsSync(addonPath)) {
  throw new Error(
    `The halidor addon is not built: ${addonPath} does not exist. Build it with ` +
      '"cmake -S . -B build -G Ninja && cmake --build build" in the project folder ' +
      '(scripts/install-deps installs what it needs).');
}

module.exports = require(addonPath);
