// Follows the scanner: the progress every second while a scan runs (every ten
// seconds otherwise) and the rows indexed or removed since the last look.
import { api } from './api.js';

const RUNNING_INTERVAL = 1000;
const IDLE_INTERVAL = 10000;
const listeners = new Set();
let timer = null;
let sinceTs = Date.now() / 1000;
let lastProgress = null;
let wasRunning = false;
let fastUntil = 0;
let lastFinishedAt;
let stopped = false;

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

async function poll() {
  clearTimeout(timer);
  let fast = Date.now() < fastUntil;
  try {
    lastProgress = await api.get('/api/scan/progress');
    const running = Boolean(lastProgress?.running);
    fast = fast || running;
    emit({ progress: lastProgress });
    if (fast || wasRunning) await fetchUpdates();
    const finishedAt = lastProgress?.finished_at ?? null;
    const newlyFinished = lastFinishedAt !== undefined && finishedAt !== lastFinishedAt;
    if (!running && (wasRunning || newlyFinished)) emit({ finished: lastProgress });
    lastFinishedAt = finishedAt;
    wasRunning = running;
    emit({ connected: true });
  } catch (error) {
    emit({ connected: false, error });
  }
  if (!stopped) timer = setTimeout(poll, fast ? RUNNING_INTERVAL : IDLE_INTERVAL);
}

// Called after a scan was asked for: polls quickly until the scan shows up,
// and tells the screens, so that a scan too short to be seen running still is.
export function pollScanSoon() {
  fastUntil = Date.now() + 8000;
  emit({ requested: true });
  if (stopped) return;
  clearTimeout(timer);
  timer = setTimeout(poll, 300);
}

export function startScanMonitor() {
  poll();
}

export function stopScanMonitor() {
  stopped = true;
  clearTimeout(timer);
  listeners.clear();
}
