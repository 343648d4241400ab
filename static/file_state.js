// What the page tells from an indexed file's row alone: whether the scanner
// could read it. "Could not be read" has one meaning on every screen, the one
// the database check counts and its clean-up removes: the scan marked the
// file "corrupt" (an STL file too small to hold a model).

const MESH_TYPES = new Set(['stl', 'obj', '3mf']);
const UNREADABLE_LOOKUP_LIMIT = 100;
// Only the size test of STL files marks a file "corrupt".
const MARKED_TYPE = 'stl';

export function isUnreadable(file) {
  return file?.file_hash === 'corrupt';
}

// A file without figures of its shape: unreadable, or a model that was read
// (it has a hash) but gave no triangle and no picture, so its zeros were never
// measured and it has nothing to show in 3D.
export function lacksGeometry(file) {
  if (!file) return false;
  if (isUnreadable(file)) return true;
  return MESH_TYPES.has(String(file.file_type || '').toLowerCase()) && Boolean(file.file_hash)
    && file.geometry_parsed !== false && !file.triangle_count && !file.thumbnail;
}

// The unreadable files below a folder (or in the whole library): they have no
// triangles, so they lead the STL listing sorted by triangle count.
export async function unreadableFiles(api, directory = '') {
  const answer = await api.get('/api/files/page', { directory, filetype: MARKED_TYPE, sort: 'triangles',
    order: 'asc', limit: UNREADABLE_LOOKUP_LIMIT, include_total: 0 });
  return (answer?.files || []).filter(isUnreadable);
}
