// Reads a screen's listing again while a scan reports new rows: soon() asks
// for one reading `delay` ms later (further asks in that time join it), now()
// reads at once. While isBlocked() holds (an open dialog, a reading under
// way), the reading waits another `delay` and tries again, so that nothing the
// user is looking at is replaced under them.

export function throttledRefresh(refresh, { delay, isBlocked = () => false, timers = globalThis }) {
  let timer = null;
  let stopped = false;
  const schedule = () => {
    timer = timers.setTimeout(fire, delay);
  };
  function fire() {
    timer = null;
    if (stopped) return;
    if (isBlocked()) {
      schedule();
      return;
    }
    refresh();
  }
  return {
    soon() {
      if (timer === null && !stopped) schedule();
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
