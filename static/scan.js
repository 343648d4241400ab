// Follows the scanner: the scan state as the server's event stream tells it,
// each change and each end of a run as it comes; besides, the progress asked
// for every second while a scan runs (every ten seconds otherwise), in case the
// stream is down; and the rows indexed or removed since the last look.
import { api, openStream } from './api.js';
import { scanFollower } from './scan_follower.js';

const RUNNING_INTERVAL = 1000;
const IDLE_INTERVAL = 10000;
const STREAM_EVENTS = ['progress', 'scan_complete'];
const listeners = new Set();
const follower = scanFollower();
let timer = null;
let sinceTs = Date.now() / 1000;
let lastProgress = null;
let fastUntil = 0;
let stopped = false;
let stopStream = null;
// Counts the states the stream brought: an answer asked for before the latest is older than it.
let streamed = 0;
let updating = null;
let updateAgain = false;

export function onScan(listener) {
  listeners.add(listener);
  if (lastProgress) listener({ progress: lastProgress });
  return () => listeners.delete(listener);
}

function emit(event) {
  for (const listener of listeners) listener(event);
}

async function fetchUpdates() {
  const updates = await api.get('/api/scan/updates', { since_ts: sinceTs });
  if (typeof updates?.server_ts === 'number') sinceTs = updates.server_ts;
  if (updates?.files?.length || updates?.removed_ids?.length) emit({ updates });
}

// One reading of the new rows at a time; an ask meanwhile reads once more after it.
function readUpdates() {
  if (updating) {
    updateAgain = true;
    return updating;
  }
  updating = fetchUpdates().finally(() => {
    updating = null;
    if (updateAgain) {
      updateAgain = false;
      readUpdates().catch(() => {});
    }
  });
  return updating;
}

// A state from either source: passed on, then the rows it brought, then the end of its run.
async function take(progress, options) {
  lastProgress = progress;
  const { changing, finished } = follower.see(progress, options);
  emit({ progress });
  if (changing || Date.now() < fastUntil) await readUpdates();
  if (finished) emit({ finished: progress });
}

async function poll() {
  clearTimeout(timer);
  const seen = streamed;
  try {
    const progress = await api.get('/api/scan/progress');
    if (seen === streamed) await take(progress);
    emit({ connected: true });
  } catch (error) {
    emit({ connected: false, error });
  }
  const fast = follower.running || Date.now() < fastUntil;
  if (!stopped) timer = setTimeout(poll, fast ? RUNNING_INTERVAL : IDLE_INTERVAL);
}

function followStream() {
  stopStream = openStream('/api/scan/events', (state, name) => {
    if (!state || typeof state !== 'object') return;
    streamed += 1;
    take(state, { ended: name === 'scan_complete' }).catch((error) => emit({ connected: false, error }));
  }, globalThis, STREAM_EVENTS);
}

// Called after a scan was asked for: polls quickly until the scan shows up,
// and tells the screens, so that a scan too short to be seen running still is.
export function pollScanSoon() {
  fastUntil = Date.now() + 8000;
  follower.requested();
  emit({ requested: true });
  if (stopped) return;
  clearTimeout(timer);
  timer = setTimeout(poll, 300);
}

export function startScanMonitor() {
  followStream();
  poll();
}

export function stopScanMonitor() {
  stopped = true;
  clearTimeout(timer);
  stopStream?.();
  listeners.clear();
}
