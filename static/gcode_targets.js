// The models that a G-code waiting in the inbox can be imported into. Only a
// 3MF model can hold G-code, so of the matched model and its alternatives only
// the 3MF ones are offered, best first, each once; the first is preselected.

export const GCODE_TARGET_TYPE = '3mf';

export const canTakeGcode = (fileType) => String(fileType ?? '').toLowerCase() === GCODE_TARGET_TYPE;

// [{ id, name, type }] of a pending record ("file_id", "file_name", "file_type"
// and "alternatives" with the same members).
export function gcodeTargets(notification) {
  const seen = new Set();
  const targets = [];
  for (const entry of [notification, ...(notification?.alternatives || [])]) {
    const id = entry?.file_id;
    if (id === null || id === undefined || seen.has(id) || !canTakeGcode(entry.file_type)) continue;
    seen.add(id);
    targets.push({ id, name: String(entry.file_name ?? ''), type: GCODE_TARGET_TYPE });
  }
  return targets;
}

// Whether the record names models, none of which can take G-code: the page says why none is offered.
export function onlyUnfitMatches(notification) {
  const named = [notification, ...(notification?.alternatives || [])]
    .some((entry) => entry?.file_id !== null && entry?.file_id !== undefined);
  return named && gcodeTargets(notification).length === 0;
}
