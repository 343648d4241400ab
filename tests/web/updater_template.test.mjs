// The updater script in static/: rendered by the server's template rules it is
// valid shell for any installation path, swaps in the unpacked app.new, keeps the
// trash, the logs and the data folder, and puts the old version back (with the
// trash) whenever a step fails.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readlinkSync, rmSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';
import { STATIC_DIR } from './static_files.mjs';

const TEMPLATE = readFileSync(join(STATIC_DIR, 'updater_template.sh'), 'utf8');
const work = mkdtempSync(join(tmpdir(), 'brimlow-updater-'));
const launchedPids = [];

after(() => {
  for (const pid of launchedPids) {
    try {
      process.kill(pid);
    } catch {
      // already ended
    }
  }
  rmSync(work, { recursive: true, force: true });
});

// The server's rule: {root_dir} and {data_dir} are filled in as single-quoted
// shell words, {launcher_args} as such words each after a blank, {{ and }}
// stand for single braces, any other field or single brace is an error.
const shellQuote = (text) => `'${text.replaceAll("'", "'\\''")}'`;
function render(template, fields) {
  return template.replace(/\{\{|\}\}|\{([^{}]*)\}|[{}]/g, (match, name) => {
    if (match === '{{') return '{';
    if (match === '}}') return '}';
    if (name !== undefined && name in fields) {
      const value = fields[name];
      return Array.isArray(value) ? value.map((word) => ` ${shellQuote(word)}`).join('') : shellQuote(value);
    }
    throw new Error(`template field not allowed: ${match}`);
  });
}

// A launcher that notes which app version it started, then stays up unless that
// version is "broken".
const LAUNCHER = `#!/bin/sh
here=$(dirname "$0")
version=$(cat "$here/app/static/version.txt")
echo "$version" >>"$here/../launched.txt"
echo $$ >>"$here/../launched.pids"
[ "$version" = broken ] && exit 3
exec sleep 60
`;

let installs = 0;
// An installation whose API has unpacked `staged` (path -> text) into app.new.
function install(staged) {
  installs += 1;
  const base = join(work, String(installs));
  const root = join(base, `Brim low "a" 'b' $HOME \`id\` ä`);
  const write = (path, text, mode = 0o644) => {
    mkdirSync(join(root, path, '..'), { recursive: true });
    writeFileSync(join(root, path), text);
    chmodSync(join(root, path), mode);
  };
  write('brimlow', LAUNCHER, 0o755);
  write('app/brimlow-core', 'old core', 0o755);
  write('app/static/version.txt', 'old');
  write('app/_trash/kept.stl', 'solid kept');
  write('app/data/brimlow-api.log', 'old log');
  write('app/_duplicates/group/a.stl', 'solid dup');
  write('data/db/config.json', '{"library_folders": []}');
  for (const [path, text] of Object.entries(staged)) {
    write(join('app.new', path), text, path.endsWith('brimlow-core') ? 0o755 : 0o644);
  }
  const dataDir = join(root, 'data');
  writeFileSync(join(dataDir, 'updater.sh'), render(TEMPLATE, { root_dir: root, data_dir: dataDir, launcher_args: [] }));
  return { base, root, read: (path) => readFileSync(join(root, path), 'utf8') };
}

function runUpdater(inst, env = {}) {
  const result = spawnSync('/bin/sh', [join(inst.root, 'data', 'updater.sh')], {
    env: { ...process.env, BRIMLOW_UPDATER_START_WAIT: '2', BRIMLOW_UPDATER_STOP_WAIT: '2', ...env },
    timeout: 60000, encoding: 'utf8',
  });
  return result.status;
}

// The versions the launcher was started with, once `count` starts have been noted
// (the last start may come just after the updater has ended).
function launched(inst, count) {
  const file = join(inst.base, 'launched.txt');
  const starts = () => (existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : []);
  for (let i = 0; i < 100 && starts().length < count; i += 1) execFileSync('sleep', ['0.1']);
  const pids = existsSync(join(inst.base, 'launched.pids'))
    ? readFileSync(join(inst.base, 'launched.pids'), 'utf8').split('\n').filter(Boolean).map(Number) : [];
  launchedPids.push(...pids);
  return starts();
}

const GOOD = { 'brimlow-core': 'new core', 'static/version.txt': 'new' };

test('the template renders under the server rules into valid shell for a hostile path', () => {
  const inst = install(GOOD);
  const script = inst.read('data/updater.sh');
  assert.ok(script.includes(`\nroot=${shellQuote(inst.root)}\n`));
  assert.equal(spawnSync('/bin/sh', ['-n', join(inst.root, 'data', 'updater.sh')]).status, 0);
  assert.throws(() => render('{other}', { root_dir: '', data_dir: '' }));
});

test('a good app.new replaces app/, keeps the trash, the logs and data/, and starts the new version', () => {
  const inst = install(GOOD);
  assert.equal(runUpdater(inst), 0);
  assert.equal(inst.read('app/static/version.txt'), 'new');
  assert.equal(inst.read('app/brimlow-core'), 'new core');
  assert.equal(inst.read('app/_trash/kept.stl'), 'solid kept');
  assert.equal(inst.read('app/_duplicates/group/a.stl'), 'solid dup');
  assert.equal(inst.read('app/data/brimlow-api.log'), 'old log');
  assert.equal(inst.read('data/db/config.json'), '{"library_folders": []}');
  assert.ok(!existsSync(join(inst.root, 'app.old')) && !existsSync(join(inst.root, 'app.new')));
  assert.deepEqual(launched(inst, 1), ['new']);
  assert.match(inst.read('data/updater.log'), /Update abgeschlossen/);
});

test('a package that held an app/ folder is taken as well', () => {
  const inst = install({ 'app/brimlow-core': 'new core', 'app/static/version.txt': 'new' });
  assert.equal(runUpdater(inst), 0);
  assert.equal(inst.read('app/static/version.txt'), 'new');
  assert.deepEqual(launched(inst, 1), ['new']);
});

test('a failed step leaves the old version in place and starts it again', () => {
  const cases = [
    ['nothing unpacked', {}, ['old'], /unvollständig/],
    ['no brimlow-core', { 'static/version.txt': 'new' }, ['old'], /unvollständig/],
    ['the new version does not start', { 'brimlow-core': 'x', 'static/version.txt': 'broken' },
      ['broken', 'old'], /startet nicht \(Status 3\)/],
  ];
  for (const [name, staged, starts, reason] of cases) {
    const inst = install(staged);
    assert.equal(runUpdater(inst), 1, name);
    assert.equal(inst.read('app/static/version.txt'), 'old', name);
    assert.equal(inst.read('app/brimlow-core'), 'old core', name);
    assert.equal(inst.read('app/_trash/kept.stl'), 'solid kept', name);
    assert.equal(inst.read('app/_duplicates/group/a.stl'), 'solid dup', name);
    assert.equal(inst.read('app/data/brimlow-api.log'), 'old log', name);
    assert.deepEqual(launched(inst, starts.length), starts, name);
    assert.match(inst.read('data/updater.log'), reason, name);
  }
});

test('while a program of the installation still runs nothing is changed or started', () => {
  const inst = install(GOOD);
  const core = join(inst.root, 'app', 'brimlow-core');
  copyFileSync('/bin/sleep', core);
  const running = spawnSync('/bin/sh', ['-c', `"$0" 30 >/dev/null 2>&1 & echo $!`, core], { encoding: 'utf8' });
  const pid = Number(running.stdout.trim());
  launchedPids.push(pid);
  // The background child runs the shell until it has executed the program.
  const runsCore = () => {
    try {
      return readlinkSync(`/proc/${pid}/exe`) === core;
    } catch {
      return false;
    }
  };
  for (let i = 0; i < 100 && !runsCore(); i += 1) execFileSync('sleep', ['0.05']);
  assert.ok(runsCore());
  assert.equal(runUpdater(inst), 1);
  assert.equal(inst.read('app/static/version.txt'), 'old');
  assert.deepEqual(launched(inst, 0), []);
  assert.match(inst.read('data/updater.log'), /nicht beendet/);
});
