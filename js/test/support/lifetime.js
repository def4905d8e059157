// What the process holds open, to see native objects released by their finalizers: the targets
// of this process's file descriptors and its inotify watches (Linux /proc), and a loop that collects garbage until a
// condition holds.
'use strict';

const fs = require('fs');
const { setTimeout: sleep } = require('timers/promises');

/// The targets of this process's open file descriptors ("anon_inode:inotify" for a watch).
function openFiles() {
  const targets = [];
  for (const fd of fs.readdirSync('/proc/self/fd')) {
    try {
      targets.push(fs.readlinkSync(`/proc/self/fd/${fd}`));
    } catch {
      // Closed between the listing and the read (the listing's own descriptor among them).
    }
  }
  return targets;
}

/// How many inotify watches of this process watch `folder` (matched by its inode number).
function watchesOf(folder) {
  const inode = fs.statSync(folder).ino.toString(16);
  let count = 0;
  for (const fd of fs.readdirSync('/proc/self/fd')) {
    let info;
    try {
      info = fs.readFileSync(`/proc/self/fdinfo/${fd}`, 'utf8');
    } catch {
      continue;
    }
    for (const line of info.split('\n')) {
      if (line.startsWith('inotify ') && line.split(' ').includes(`ino:${inode}`)) ++count;
    }
  }
  return count;
}

/// Collects garbage (node --expose-gc) until `condition()` holds or about two seconds passed; its last value.
async function collectUntil(condition) {
  for (let i = 0; i < 40; ++i) {
    global.gc();
    // Finalizers of wrapped objects run after the collection, from the event loop.
    await sleep(50);
    if (condition()) return true;
  }
  return condition();
}

module.exports = { openFiles, watchesOf, collectUntil };
