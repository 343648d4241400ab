// What the page tells from an indexed file's row alone: whether the scanner
// could read it. A file too small to be a model is marked "corrupt"; a model
// whose reading found no triangle has neither triangles nor a picture.

const MESH_TYPES = new Set(['stl', 'obj', '3mf']);
const UNREADABLE_LOOKUP_LIMIT = 100;

export function isUnreadable(file) {
  if (!file) return false;
  if (file.file_hash === 'corrupt') return true;
  return MESH_TYPES.has(String(file.file_type || '').toLowerCase()) && Boolean(file.file_hash)
    && file.geometry_parsed !== false && !file.triangle_count && !file.thumbnail;
}

// A file that the scan marked unreadable: the rows that the database check
// counts as such and its clean-up removes.
export function isMarkedUnreadable(file) {
  return file?.file_hash === 'corrupt';
}

// The unreadable files below a folder (or in the whole library), by `which`
// of the two tests above: they have no triangles, so they lead the listing
// sorted by triangle count.
export async function unreadableFiles(api, directory = '', which = isUnreadable) {
  const answer = await api.get('/api/files/page', { directory, sort: 'triangles', order: 'asc',
    limit: UNREADABLE_LOOKUP_LIMIT, include_total: 0 });
  return (answer?.files || []).filter(which);
}
