'use strict';
// The join of the page's script modules: each module stands on the ones
// before it in the list, and the join step refuses a list it cannot follow.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { load_modules, MODULE_LIST } = require('./page_script.js');

const JOIN = path.resolve(__dirname, '..', '..', 'cmake', 'join_ui.cmake');
const CMAKE = process.env.KESTROVA_CMAKE || 'cmake';

function listed() {
  return fs.readFileSync(MODULE_LIST, 'utf8').split('\n').map((line) => line.trim())
    .filter((line) => line !== '' && !line.startsWith('#'))
    .map((entry) => path.basename(entry, '.js'));
}

test('each module runs with only the modules before it, without a window, and exports under its name', () => {
  const names = listed();
  assert.equal(names[names.length - 1], 'main', 'the start comes last');
  for (let count = 1; count <= names.length; count += 1) {
    const taken = names.slice(0, count);
    {
      const namespace = load_modules(taken);
      // The start only mounts the page into a window's document; it exports nothing.
      assert.deepEqual(Object.keys(namespace), taken.filter((name) => name !== 'main'), taken.join('+'));
      for (const name of Object.keys(namespace)) {
        assert.ok(Object.keys(namespace[name]).length > 0, `${name} exports nothing`);
      }
    }
  }
  assert.equal(typeof globalThis.kestrova, 'undefined', 'the joined script makes no global');
});

test('the join refuses a module it cannot find, by name', async (t) => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrova-join-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  fs.writeFileSync(path.join(folder, 'one.js'), "kestrova.one = { value: 'a;b[c]\\\\d' };\n");
  const run = (lines, only) => {
    fs.writeFileSync(path.join(folder, 'modules.txt'), lines.join('\n') + '\n');
    const args = [`-DLIST=${path.join(folder, 'modules.txt')}`, `-DOUTPUT=${path.join(folder, 'app.js')}`];
    if (only) args.push(`-DONLY=${only}`);
    try {
      execFileSync(CMAKE, [...args, '-P', JOIN], { stdio: ['ignore', 'ignore', 'pipe'], encoding: 'utf8' });
      return { ok: true, script: fs.readFileSync(path.join(folder, 'app.js'), 'utf8') };
    } catch (error) {
      // CMake wraps its messages at a fixed width.
      return { ok: false, message: String(error.stderr).replace(/\s+/g, ' ') };
    }
  };
  const cases = [
    { why: 'a module of the list is missing', lines: ['# comment', 'one.js', 'two.js'], only: null, error: 'names two.js, which does not exist' },
    { why: 'a wanted module is not in the list', lines: ['one.js'], only: 'one;three', error: 'no module three' }
  ];
  for (const c of cases) {
    const result = run(c.lines, c.only);
    assert.equal(result.ok, false, `${c.why}: ${JSON.stringify(result)}`);
    assert.match(result.message, new RegExp(c.error), c.why);
  }
  // A module's text goes through unchanged: semicolons, brackets, backslashes.
  const joined = run(['one.js']);
  assert.ok(joined.ok, joined.message);
  assert.ok(joined.script.includes("kestrova.one = { value: 'a;b[c]\\\\d' };\n"), joined.script);
});
