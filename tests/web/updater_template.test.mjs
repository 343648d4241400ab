// The updater script in static/: rendered by the server's template rules it is
// valid shell for any installation path, swaps in a good package, keeps the trash
// and the data folder, and puts the old version back whenever a step fails.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';
import { zip } from './binary_fixtures.mjs';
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

// The server's rule: {root_dir} and {data_dir} are filled in, {{ and }} stand for
// single braces, any other field or single brace is an error.
function render(template, fields) {
  return template.replace(/\{\{|\}\}|\{([^{}]*)\}|[{}]/g, (match, name) => {
    if (match === '{{') return '{';
    if (match === '}}') return '}';
    if (name !== undefined && name in fields) return fields[name];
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
function install(packageBytes) {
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
  write('data/db/config.json', '{"library_folders": []}');
  writeFileSync(join(root, 'data', 'update.zip'), packageBytes);
  const dataDir = join(root, 'data');
  writeFileSync(join(dataDir, 'updater.sh'), render(TEMPLATE, { root_dir: root, data_dir: dataDir }));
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

const GOOD = { 'app/brimlow-core': 'new core', 'app/static/version.txt': 'new' };

test('the template renders under the server rules into valid shell for a hostile path', () => {
  const inst = install(zip(GOOD));
  const script = inst.read('data/updater.sh');
  assert.ok(script.includes(`\n${inst.root}\n`));
  assert.equal(spawnSync('/bin/sh', ['-n', join(inst.root, 'data', 'updater.sh')]).status, 0);
  assert.throws(() => render('{other}', { root_dir: '', data_dir: '' }));
});

test('a good package replaces app/, keeps the trash, the logs and data/, and starts the new version', () => {
  const inst = install(zip(GOOD));
  assert.equal(runUpdater(inst), 0);
  assert.equal(inst.read('app/static/version.txt'), 'new');
  assert.equal(inst.read('app/brimlow-core'), 'new core');
  assert.equal(inst.read('app/_trash/kept.stl'), 'solid kept');
  assert.equal(inst.read('app/data/brimlow-api.log'), 'old log');
  assert.equal(inst.read('data/db/config.json'), '{"library_folders": []}');
  assert.ok(!existsSync(join(inst.root, 'app.previous')) && !existsSync(join(inst.root, 'app.update')));
  assert.deepEqual(launched(inst, 1), ['new']);
  assert.match(inst.read('data/updater.log'), /update applied/);
});

test('a package whose content is the app folder itself is taken as well', () => {
  const inst = install(zip({ 'brimlow-core': 'new core', 'static/version.txt': 'new' }));
  assert.equal(runUpdater(inst), 0);
  assert.equal(inst.read('app/static/version.txt'), 'new');
  assert.deepEqual(launched(inst, 1), ['new']);
});

test('a failed step leaves the old version in place and starts it again', () => {
  const cases = [
    ['not a ZIP archive', Buffer.from('garbage'), ['old'], /cannot be unpacked/],
    ['no brimlow-core', zip({ 'app/static/version.txt': 'new' }), ['old'], /holds no app\/brimlow-core/],
    ['the new version does not start', zip({ 'app/brimlow-core': 'x', 'app/static/version.txt': 'broken' }),
      ['broken', 'old'], /did not start \(status 3\)/],
  ];
  for (const [name, bytes, starts, reason] of cases) {
    const inst = install(bytes);
    assert.equal(runUpdater(inst), 1, name);
    assert.equal(inst.read('app/static/version.txt'), 'old', name);
    assert.equal(inst.read('app/brimlow-core'), 'old core', name);
    assert.equal(inst.read('app/_trash/kept.stl'), 'solid kept', name);
    assert.equal(inst.read('app/data/brimlow-api.log'), 'old log', name);
    assert.deepEqual(launched(inst, starts.length), starts, name);
    assert.match(inst.read('data/updater.log'), reason, name);
  }
});

test('while a program of the installation still runs nothing is changed or started', () => {
  const inst = install(zip(GOOD));
  const core = join(inst.root, 'app', 'brimlow-core');
  copyFileSync('/bin/sleep', core);
  const running = spawnSync('/bin/sh', ['-c', `"$0" 30 >/dev/null 2>&1 & echo $!`, core], { encoding: 'utf8' });
  launchedPids.push(Number(running.stdout.trim()));
  assert.equal(runUpdater(inst), 1);
  assert.equal(inst.read('app/static/version.txt'), 'old');
  assert.deepEqual(launched(inst, 0), []);
  assert.match(inst.read('data/updater.log'), /did not stop/);
});
