// The lines of one log channel as the debug monitor keeps them: at most `limit`
// entries, oldest dropped first. A stream replays the whole channel each time
// it (re)connects, so an entry already held (an id not above the last one) is
// skipped; ids that start again from a later time mean a restarted server and
// are taken.

export function lineBuffer(limit) {
  const lines = [];
  let lastId = 0;
  let lastTs = -Infinity;

  const isNew = (entry) => {
    if (!entry || typeof entry !== 'object' || !Number.isFinite(entry.id)) return false;
    const ts = Number.isFinite(entry.ts) ? entry.ts : -Infinity;
    const fresh = entry.id > lastId || ts > lastTs;
    if (fresh) {
      lastId = entry.id;
      lastTs = Math.max(lastTs, ts);
    }
    return fresh;
  };

  return {
    // Takes new entries; answers those now shown and how many old ones to remove from the front.
    add(entries) {
      const added = entries.filter(isNew).slice(-limit);
      // A replay brings mostly known entries: those cost no copy of the kept lines.
      if (!added.length) return { added, dropped: 0 };
      lines.push(...added);
      const dropped = Math.max(0, lines.length - limit);
      lines.splice(0, dropped);
      return { added, dropped };
    },
    get lines() {
      return lines;
    },
  };
}
