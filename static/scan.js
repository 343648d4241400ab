// Follows the scanner: the progress twice a second while a scan runs or was just
// asked for (every ten seconds otherwise), and the rows indexed or removed since
// the last look. The progress keeps the finishing time of the last run, so that
// a run too short to be seen running still shows its end.
import { api } from './api.js';
import { scanFollower } from './scan_follower.js';

// While a scan runs the figures shown are at most this far behind the server's.
const RUNNING_INTERVAL = 500;
const IDLE_INTERVAL = 10000;
// How long after a scan was asked for the progress is asked for every second, running or not.
const REQUESTED_INTERVAL_MS = 8000;
const listeners = new Set();
const follower = scanFollower();
let timer = null;
// A poll is waiting for its timer: a poll that ends meanwhile sets none of its own.
let pollWaiting = false;
let sinceTs = Date.now() / 1000;
let lastProgress = null;
let fastUntil = 0;
let stopped = false;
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

// One answer of the progress: passed on at once (`ending` on the answer that
// ends a run, `awaited` while a scan asked for has not shown yet), then the
// rows it brought; after the rows of a run's last answer, the end of the run.
// The next look at the progress does not wait for a slow reading of rows.
async function take(progress) {
  lastProgress = progress;
  const { changing, finished } = follower.see(progress);
  emit({ progress, ending: finished, awaited: !finished && Date.now() < fastUntil });
  if (finished) {
    await readUpdates();
    emit({ finished: progress });
  } else if (changing || Date.now() < fastUntil) {
    readUpdates().catch(() => {});
  }
}

function pollAfter(delay) {
  clearTimeout(timer);
  pollWaiting = true;
  timer = setTimeout(poll, delay);
}

async function poll() {
  clearTimeout(timer);
  pollWaiting = false;
  const startedAt = Date.now();
  try {
    await take(await api.get('/api/scan/progress'));
    emit({ connected: true });
  } catch (error) {
    emit({ connected: false, error });
  }
  const fast = follower.running || Date.now() < fastUntil;
  // The pace counts from the start of this look, so the time of its answer is not added to it.
  if (!stopped && !pollWaiting) pollAfter(Math.max(0, startedAt + (fast ? RUNNING_INTERVAL : IDLE_INTERVAL) - Date.now()));
}

// Called after a scan was asked for: polls quickly until the scan shows up,
// and tells the screens, so that a scan too short to be seen running still is.
export function pollScanSoon() {
  fastUntil = Date.now() + REQUESTED_INTERVAL_MS;
  emit({ requested: true });
  if (!stopped) pollAfter(300);
}

export function startScanMonitor() {
  poll();
}

export function stopScanMonitor() {
  stopped = true;
  clearTimeout(timer);
  listeners.clear();
}
