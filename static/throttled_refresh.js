// Reads a screen's listing again while a scan reports new rows, at most once
// in `delay` ms: soon() reads at once when the last reading is that long ago,
// else at the end of that time (further asks join it); now() reads at once.
// While isBlocked() holds (an open dialog, a reading under way), the reading
// waits another `delay` and tries again, so that nothing the user is looking
// at is replaced under them.

export function throttledRefresh(refresh, { delay, isBlocked = () => false, timers = globalThis,
  clock = () => Date.now() }) {
  let timer = null;
  let lastRead = -Infinity;
  let stopped = false;
  const schedule = (wait) => {
    timer = timers.setTimeout(fire, wait);
  };
  function fire() {
    timer = null;
    if (stopped) return;
    if (isBlocked()) {
      schedule(delay);
      return;
    }
    lastRead = clock();
    refresh();
  }
  return {
    soon() {
      if (timer !== null || stopped) return;
      const wait = lastRead + delay - clock();
      if (wait > 0) schedule(wait);
      else fire();
    },
    now() {
      timers.clearTimeout(timer);
      fire();
    },
    get pending() {
      return timer !== null;
    },
    stop() {
      stopped = true;
      timers.clearTimeout(timer);
      timer = null;
    },
  };
}
