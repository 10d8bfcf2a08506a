'use strict';
// The page's script as the window gets it: the modules of src/ui/modules.txt
// joined by the build's own join step (cmake/join_ui.cmake), so that the tests
// run exactly the bytes that ship.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const vm = require('node:vm');

const REPO_ROOT = path.resolve(__dirname, '..', '..');
const MODULE_LIST = path.join(REPO_ROOT, 'src', 'ui', 'modules.txt');
const CMAKE = process.env.KESTROVA_CMAKE || 'cmake';

/** The joined script; with `only` (module names), just those, in the list's order. */
function join(only) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrova-page-'));
  try {
    const out = path.join(folder, 'app.js');
    const args = [`-DLIST=${MODULE_LIST}`, `-DOUTPUT=${out}`];
    if (only) args.push(`-DONLY=${only.join(';')}`);
    execFileSync(CMAKE, [...args, '-P', path.join(REPO_ROOT, 'cmake', 'join_ui.cmake')], { stdio: ['ignore', 'ignore', 'pipe'] });
    return fs.readFileSync(out, 'utf8');
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

/**
 * Runs the named modules (and only them) in this realm, without a window or
 * a document, and returns the namespace they exported to.
 */
function load_modules(names) {
  return vm.runInThisContext(join(names), { filename: `page:${names.join('+')}` });
}

module.exports = { join, load_modules, MODULE_LIST };
