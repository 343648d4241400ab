// The library view as the address holds it: filters, sort and page in the hash,
// turned into the query of GET /api/files/page.

export const SORTS = ['name', 'size', 'triangles', 'date', 'rating'];
export const PAGE_SIZES = [6, 12, 24, 48, 96, 200];
export const FILE_TYPES = ['stl', '3mf', 'obj', 'step', 'f3d', 'gcode'];

const FILTERS = ['search', 'filetype', 'directory', 'folder', 'tag', 'category', 'favorite', 'rating',
  'new', 'printed', 'has_gcode'];
const DEFAULTS = { sort: 'name', order: 'asc', page: 1, limit: 48, file: '' };

export function parseState(params) {
  const p = params instanceof URLSearchParams ? params : new URLSearchParams(params || '');
  const state = {};
  for (const name of FILTERS) state[name] = (p.get(name) || '').trim();
  state.sort = SORTS.includes(p.get('sort')) ? p.get('sort') : DEFAULTS.sort;
  state.order = p.get('order') === 'desc' ? 'desc' : 'asc';
  const page = parseInt(p.get('page'), 10);
  state.page = Number.isInteger(page) && page > 0 ? page : DEFAULTS.page;
  const limit = parseInt(p.get('limit'), 10);
  state.limit = PAGE_SIZES.includes(limit) ? limit : DEFAULTS.limit;
  state.file = /^\d+$/.test(p.get('file') || '') ? p.get('file') : '';
  return state;
}

// Only the values that differ from the defaults, in a fixed order.
export function stateToParams(state) {
  const params = new URLSearchParams();
  for (const name of FILTERS) if (state[name]) params.set(name, state[name]);
  for (const name of ['sort', 'order', 'page', 'limit', 'file']) {
    if (state[name] !== undefined && String(state[name]) !== String(DEFAULTS[name])) {
      params.set(name, state[name]);
    }
  }
  return params;
}

// What decides the listing and its total; the page and an open file do not.
export function filterKey(state) {
  return JSON.stringify([...FILTERS, 'sort', 'order'].map((name) => state[name]));
}

export function pageQuery(state, includeTotal) {
  const query = {};
  for (const name of FILTERS) if (state[name]) query[name] = state[name];
  query.sort = state.sort;
  query.order = state.order;
  query.offset = (state.page - 1) * state.limit;
  query.limit = state.limit;
  query.include_total = includeTotal ? '1' : '0';
  return query;
}

export function pageCount(total, limit) {
  return Math.max(1, Math.ceil((Number(total) || 0) / limit));
}

export function toggleType(filetype, type) {
  const types = filetype ? filetype.split(',').filter(Boolean) : [];
  const next = types.includes(type) ? types.filter((t) => t !== type) : [...types, type];
  return FILE_TYPES.filter((t) => next.includes(t)).join(',');
}
