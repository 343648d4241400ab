// Asks one route again and again (the G-code inbox every 10 s): one request at
// a time, a failure keeps the last answer, and refresh() asks at once.

export function startPolling(load, onValue, { interval, timers = globalThis }) {
  let timer = null;
  let running = null;
  let stopped = false;
  const tick = async () => {
    timers.clearTimeout(timer);
    try {
      const value = await load();
      if (!stopped) onValue(value);
    } catch {
      // the connection banner tells about a lost server
    }
    if (!stopped) timer = timers.setTimeout(refresh, interval);
  };
  const refresh = () => {
    running ||= tick().finally(() => { running = null; });
    return running;
  };
  refresh();
  return {
    refresh,
    stop() {
      stopped = true;
      timers.clearTimeout(timer);
    },
  };
}
