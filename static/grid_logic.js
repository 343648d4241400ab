// Small rules of the library grid: which page holds a file, what a move's
// answer means for each file, and where the arrow keys lead.

// The page (1-based) that shows the file at this position; null when the file
// is not in the listing (the server answers -1).
export function pageOfPosition(position, limit) {
  const at = Number(position);
  if (!Number.isInteger(at) || at < 0 || !(limit > 0)) return null;
  return Math.floor(at / limit) + 1;
}

// A move's answer as lines per file: moved, renamed (from → to), skipped or
// failed with the server's reason code.
export function moveOutcome(answer) {
  const renamed = new Map((answer.renamed || []).map((entry) => [entry.file_id, entry]));
  const lines = [];
  for (const entry of answer.moved || []) {
    const rename = renamed.get(entry.file_id);
    lines.push(rename ? { file_id: entry.file_id, kind: 'renamed', from: rename.from, to: rename.to }
      : { file_id: entry.file_id, kind: 'moved', to: entry.to });
  }
  for (const entry of answer.skipped || []) lines.push({ file_id: entry.file_id, kind: 'skipped', reason: entry.reason });
  for (const entry of answer.errors || []) lines.push({ file_id: entry.file_id, kind: 'failed', reason: entry.reason });
  return lines;
}

// In "ask" mode the server moves nothing while there are name clashes; the
// user then picks "skip" or "rename" for the same files.
export function needsChoice(answer) {
  return answer.status === 'conflicts' || (answer.status === 'error' && (answer.moveable || []).length > 0);
}

// The card that an arrow key (or Home, End) leads to from card `at` of `count`
// in rows of `columns`; null for another key or at the edge.
export function gridStep(key, at, count, columns) {
  const target = {
    ArrowRight: at + 1, ArrowLeft: at - 1, ArrowDown: at + columns, ArrowUp: at - columns, Home: 0, End: count - 1,
  }[key];
  if (target === undefined || target < 0 || target >= count || target === at) return null;
  return target;
}
