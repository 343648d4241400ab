// What the page makes of the scan states it receives, from the server's event
// stream and from asking: the end of a run is told once, whether it shows as a
// run that stops, as a new finishing time (a run too short to be seen running),
// or as the scanner's report of an end after a scan was asked for.

export function scanFollower() {
  let wasRunning = false;
  let lastFinishedAt;
  let awaitingEnd = false;
  return {
    get running() {
      return wasRunning;
    },
    // A scan was asked for: its end is told even if it is never seen running.
    requested() {
      awaitingEnd = true;
    },
    // Takes one state; `ended` marks the scanner's report of an end. Tells
    // whether rows may have changed (a run is or was going) and whether a run ended now.
    see(progress, { ended = false } = {}) {
      const running = Boolean(progress?.running);
      const finishedAt = progress?.finished_at ?? null;
      const newlyFinished = lastFinishedAt !== undefined && finishedAt !== lastFinishedAt;
      const finished = !running && (wasRunning || newlyFinished || (ended && awaitingEnd));
      const changing = running || wasRunning || finished;
      if (finished) awaitingEnd = false;
      lastFinishedAt = finishedAt;
      wasRunning = running;
      return { changing, finished };
    },
  };
}
