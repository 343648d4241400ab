// What the page makes of the scan progress it asks for: the end of a run is
// told once, whether it shows as a run that stops or as a new finishing time
// (a run too short to be seen running).

export function scanFollower() {
  let wasRunning = false;
  let lastFinishedAt;
  return {
    get running() {
      return wasRunning;
    },
    // Takes one state. Tells whether rows may have changed (a run is or was going)
    // and whether a run ended now.
    see(progress) {
      const running = Boolean(progress?.running);
      const finishedAt = progress?.finished_at ?? null;
      const newlyFinished = lastFinishedAt !== undefined && finishedAt !== lastFinishedAt;
      const finished = !running && (wasRunning || newlyFinished);
      const changing = running || wasRunning || finished;
      lastFinishedAt = finishedAt;
      wasRunning = running;
      return { changing, finished };
    },
  };
}
