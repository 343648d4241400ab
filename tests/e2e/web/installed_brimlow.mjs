// Brimlow installed with `cmake --install` into a temporary prefix and started
// through its launcher on a free port, as a user starts it: HOME in a temporary
// folder, no desktop, an earlier BRIMLOW_DATA_DIR that the launcher replaces
// with <prefix>/data. Plain API calls carry the installation's access token.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';

const POLL_MS = 50;

// Waits until `check` gives a value other than undefined/false (errors count as
// not yet); the last value or error is named when the time runs out. The
// deadline holds on two busy cores.
export async function until(check, { timeout = 60000, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value !== undefined && value !== false) return value;
      last = value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last?.message ?? JSON.stringify(last)})`);
    await new Promise((done) => { setTimeout(done, POLL_MS); });
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The build to install: BRIMLOW_BUILD_DIR, BRIMLOW_CMAKE and the programs the
// install carries (BRIMLOW_INSTALLED_PROGRAMS, their paths) from the test's
// registration; every one of them must have been built.
export function buildToInstall() {
  const buildDir = process.env.BRIMLOW_BUILD_DIR;
  const cmake = process.env.BRIMLOW_CMAKE || 'cmake';
  if (!buildDir) throw new Error('BRIMLOW_BUILD_DIR is not set (run the test through ctest)');
  const programs = (process.env.BRIMLOW_INSTALLED_PROGRAMS || '').split(',').filter(Boolean);
  if (!programs.length) throw new Error('BRIMLOW_INSTALLED_PROGRAMS is not set (run the test through ctest)');
  const missing = programs.filter((path) => !existsSync(path));
  if (missing.length) {
    throw new Error(`not built: ${missing.join(', ')} – run \`cmake --build\` of ${buildDir} first`);
  }
  return { buildDir, cmake };
}

export function install({ buildDir, cmake }, prefix) {
  const run = spawnSync(cmake, ['--install', buildDir, '--prefix', prefix], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`cmake --install failed: ${run.stdout}${run.stderr}`);
}

// The processes whose program lies below `prefix` (from /proc).
function processesUnder(prefix) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/exe`).startsWith(`${prefix}/`)) found.push(Number(name));
    } catch {
      // gone, or not ours to read
    }
  }
  return found;
}

const killQuietly = (pid, signal) => {
  try {
    process.kill(pid, signal);
  } catch {
    // already ended
  }
};

export class Installation {
  constructor(prefix, home) {
    this.prefix = prefix;
    this.home = home;
    this.child = null;
    this.output = '';
  }

  get configPath() { return join(this.prefix, 'data', 'db', 'config.json'); }

  config() { return JSON.parse(readFileSync(this.configPath, 'utf8')); }

  // Starts the launcher in a process group of its own and waits for the API
  // and the access token it wrote.
  async start({ debug = false } = {}) {
    this.port = await freePort();
    this.url = `http://127.0.0.1:${this.port}`;
    // A temporary folder of its own: the API's start-up sweeps it.
    const tmp = join(this.home, 'tmp');
    mkdirSync(tmp, { recursive: true });
    const env = { ...process.env, HOME: this.home, TMPDIR: tmp, BRIMLOW_DATA_DIR: join(this.home, 'earlier-data') };
    for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'BRIMLOW_IPC_CHILD']) delete env[name];
    const args = ['--port', String(this.port), '--no-browser', ...(debug ? ['--debug'] : [])];
    this.child = spawn(join(this.prefix, 'brimlow'), args, { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    const keep = (chunk) => { this.output = (this.output + chunk).slice(-20000); };
    this.child.stdout.on('data', keep);
    this.child.stderr.on('data', keep);
    this.ended = new Promise((done) => { this.child.on('exit', (code, signal) => done({ code, signal })); });
    await until(async () => {
      if (this.child.exitCode !== null) throw new Error(`brimlow ended early: ${this.output}`);
      const answer = await fetch(`${this.url}/api/health`);
      return answer.ok;
    }, { timeout: 60000, what: `the API on port ${this.port}` });
    this.token = this.config().access_token;
    if (!/^[0-9a-f]{32}$/.test(this.token || '')) throw new Error(`no access token in ${this.configPath}`);
  }

  // One API call with the token header; the parsed answer, or an error with status and detail.
  async api(method, path, body) {
    const answer = await fetch(`${this.url}${path}`, { method, headers: { 'X-Brimlow-Token': this.token,
      ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
    body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await answer.text();
    const parsed = text ? JSON.parse(text) : null;
    if (!answer.ok) {
      const error = new Error(`${method} ${path}: HTTP ${answer.status} ${text}`);
      error.status = answer.status;
      throw error;
    }
    return parsed;
  }

  // SIGTERM to the launcher (it passes it on), then SIGKILL to whatever of the
  // prefix still runs, the launcher's process group included.
  async stop() {
    if (!this.child) return;
    if (this.child.exitCode === null && this.child.signalCode === null) {
      killQuietly(this.child.pid, 'SIGTERM');
      await Promise.race([this.ended, new Promise((done) => { setTimeout(done, 10000); })]);
    }
    killQuietly(-this.child.pid, 'SIGKILL');
    for (let round = 0; round < 50; round += 1) {
      const left = processesUnder(this.prefix);
      if (!left.length) break;
      for (const pid of left) killQuietly(pid, 'SIGKILL');
      await new Promise((done) => { setTimeout(done, POLL_MS); });
    }
    this.child = null;
  }
}
