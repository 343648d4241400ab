// A stand-in for brimlow-api in the browser tests: serves static/ and "/" as the
// server does and answers the routes the screens call, shaped as the server's
// answers, from a small in-memory library. Every API request is recorded.
import { createServer } from 'node:http';
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import { dirname, extname, join, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { png } from '../../web/binary_fixtures.mjs';

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json',
  '.svg': 'image/svg+xml', '.png': 'image/png' };
const LIBRARY = '/models/real';
const REAL = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'data', 'real');
// name, type, size, triangles: the files of tests/data/real.
const MODELS = [['M3_hex_nut.stl', 'stl', 31084, 620], ['box.stl', 'stl', 684, 12], ['bunny.stl', 'stl', 14684, 292],
  ['hex_nut.obj', 'obj', 17366, 384], ['pyramid.stl', 'stl', 384, 6], ['torus.stl', 'stl', 153684, 3072],
  ['torus_and_nut.3mf', '3mf', 6789, 3456], ['torus_ascii.stl', 'stl', 872535, 3072]];

// A file that the scanner could not read: too small to hold a model.
const UNREADABLE = { filename: 'empty.stl', filesize: 0 };

// `instantScan`: a scan that has ended before the page first asks for its progress.
export function initialState({ firstStart = true, unreadable = false, instantScan = false } = {}) {
  const files = MODELS.map(([name, type, size, triangles], i) => ({ id: i + 1, filepath: `${LIBRARY}/${name}`,
    filename: name, directory: LIBRARY, library_folder: LIBRARY, filesize: size, file_hash: `h${i + 1}`,
    file_type: type, triangle_count: triangles, vertex_count: triangles / 2 + 2, object_count: type === '3mf' ? 2 : 1,
    bbox: [10, 20, 5], thumbnail_path: `${name.replace('.', '_')}_h${i + 1}.png`, modified: '2025-03-14T09:26:53',
    favorite: false, rating: 0, notes: '', seen: false, geometry_parsed: true, mesh_errors: '', tags: [],
    categories: [], tmf_objects: type === '3mf' ? '[{"name": "Torus", "has_thumbnail": false}, {"name": "Nut"}]' : '[]',
    indexed_at: 0 }));
  if (unreadable) {
    files.push({ ...files[1], id: files.length + 1, filename: UNREADABLE.filename,
      filepath: `${LIBRARY}/${UNREADABLE.filename}`, filesize: UNREADABLE.filesize, file_hash: 'corrupt',
      triangle_count: 0, vertex_count: 0, bbox: [0, 0, 0], thumbnail_path: null, tags: [], categories: [] });
  }
  return {
    firstStart,
    instantScan,
    folders: [],
    indexed: false,
    scan: { running: false, phase: 'idle', folder: '', total_files: 0, processed: 0, current_file: '', errors: 0,
      queue: [], queue_total: 0, queue_done: 0, perf_summary: null },
    files,
    tags: [{ id: 1, name: 'Werkzeug', color: '#1e88e5' }],
    categories: [{ id: 1, name: 'Mechanik', icon: '⚙️', keywords: 'nut' }],
    trash: [],
    prints: [],
    settings: { slicers: [{ name: 'Fake Slicer', icon: '', path: '/usr/local/bin/fake-slicer', args: '{file}' }],
      ui_language: 'de', show_ratings: true, delete_no_confirm: false, scan_workers: 4, ignore_hidden: true,
      exclude_paths: [], watcher_enabled: true, watcher_interval: 60, gcode_watch_enabled: true,
      gcode_watch_folders: [], debug_enabled: false },
    gcode: [{ id: 1, gcode_path: '/gcode/torus_and_nut_plate1.gcode', gcode_filename: 'torus_and_nut_plate1.gcode',
      match_type: 'library', file_id: 7, file_name: 'torus_and_nut.3mf', file_type: '3mf',
      thumbnail_path: 'torus_and_nut_3mf_h7.png', alternatives: [], target_file_type: '3mf' }],
    archived: [],
    activity: [{ icon: '📂', text: '8 Dateien in /<b>real</b>', time: '2025-03-14T09:27:00', type: 'scan' }],
    suggestionsImported: false,
    peerToken: 'right-token',
    failures: {},
    canAutoUpdate: false,
  };
}

// The suggested category set, shortened.
const SUGGESTED = [['Halterungen', '🔗', 'mount,holder,bracket'], ['Spielzeug', '🎲', 'toy,game,puzzle']];

const card = (f) => ({ id: f.id, filepath: f.filepath, filename: f.filename, directory: f.directory,
  library_folder: f.library_folder, filesize: f.filesize, file_hash: f.file_hash, file_type: f.file_type,
  triangle_count: f.triangle_count, object_count: f.object_count,
  thumbnail: f.thumbnail_path ? `/api/thumbnails/${f.thumbnail_path}` : null,
  modified: f.modified, favorite: f.favorite, rating: f.rating, seen: f.seen, geometry_parsed: f.geometry_parsed,
  mesh_errors: f.mesh_errors, print_count: 0 });

function finishScan(state) {
  Object.assign(state.scan, { running: false, phase: 'done', processed: 8, finished_at: new Date().toISOString() });
  state.indexed = true;
  for (const f of state.files) f.indexed_at = Date.now() / 1000;
}

// A scan that the test drives: it runs until finishHeldScan(), and each
// indexHeld() adds files as the scanner would index them, box.stl's copies.
export function holdScan(state, total) {
  Object.assign(state.scan, { running: true, phase: 'processing', folder: LIBRARY, total_files: total, processed: 0,
    held: true });
}

export function indexHeld(state, names) {
  const model = state.files.find((f) => f.filename === 'box.stl');
  let id = Math.max(...state.files.map((f) => f.id));
  for (const name of names) {
    id += 1;
    state.files.push({ ...model, id, filename: name, filepath: `${LIBRARY}/${name}`, file_hash: `h${id}`, tags: [],
      categories: [], indexed_at: Date.now() / 1000 });
  }
  state.scan.processed += names.length;
}

export function finishHeldScan(state) {
  delete state.scan.held;
  finishScan(state);
  state.scan.processed = state.scan.total_files;
}

function visible(state) {
  return state.indexed ? state.files.filter((f) => !state.trash.some((r) => r.id === f.id)) : [];
}

function listing(state, q) {
  const types = (q.get('filetype') || '').split(',').filter(Boolean);
  const search = (q.get('search') || '').toLowerCase();
  const sortKey = { size: 'filesize', triangles: 'triangle_count', rating: 'rating', date: 'modified' }[q.get('sort')]
    || 'filename';
  const desc = q.get('order') === 'desc' ? -1 : 1;
  return visible(state)
    .filter((f) => (types.length ? types.includes(f.file_type) : f.file_type !== 'gcode'))
    .filter((f) => f.filename.toLowerCase().includes(search))
    .filter((f) => !q.get('favorite') || f.favorite)
    .filter((f) => !q.get('new') || !f.seen)
    .filter((f) => !q.get('tag') || f.tags.includes(Number(q.get('tag'))))
    .filter((f) => !q.get('directory') || f.directory === q.get('directory')
      || f.directory.startsWith(`${q.get('directory')}/`))
    .sort((a, b) => desc * (a[sortKey] < b[sortKey] ? -1 : a[sortKey] > b[sortKey] ? 1 : a.id - b.id));
}

// The library folder's tree as the route builds it: each folder with the
// models of its listing (its own and those below it, G-code not counted).
function folderTree(state) {
  const files = visible(state);
  if (!files.length) return [];
  const root = { path: LIBRARY, name: 'real', count: 0, new_count: 0, direct_count: 0, children: [], exists: true };
  for (const f of files) {
    const model = f.file_type === 'gcode' ? 0 : 1;
    const fresh = model && !f.seen ? 1 : 0;
    root.count += model;
    root.new_count += fresh;
    if (f.directory === LIBRARY) root.direct_count += model;
    let node = root;
    for (const name of f.directory.slice(LIBRARY.length + 1).split('/').filter(Boolean)) {
      const path = `${node.path}/${name}`;
      let child = node.children.find((c) => c.name === name);
      if (!child) node.children.push(child = { path, name, count: 0, new_count: 0, children: [], exists: true });
      child.count += model;
      child.new_count += fresh;
      node = child;
    }
  }
  return [root];
}

function fullRecord(state, f) {
  return { ...card(f), is_binary: true, vertex_count: f.vertex_count, bbox: f.bbox, notes: f.notes,
    tags: state.tags.filter((t) => f.tags.includes(t.id)),
    categories: state.categories.filter((c) => f.categories.includes(c.id)).map(({ id, name, icon }) => ({ id, name, icon })),
    tmf_title: '', tmf_author: '', tmf_objects: f.tmf_objects, tmf_profiles: '[]' };
}

function routes(state, staticDir) {
  const file = (id) => state.files.find((f) => f.id === Number(id));
  const fail = (status, detail) => ({ status, body: { detail } });
  return [
    ['GET', /^\/api\/health$/, () => ({ status: 'ok', version: '3.10.2', files_indexed: visible(state).length,
      first_start: state.firstStart })],
    ['POST', /^\/api\/heartbeat$/, () => ({ ok: true })],
    ['GET', /^\/api\/settings$/, () => state.settings],
    ['POST', /^\/api\/settings$/, (m, q, body) => { Object.assign(state.settings, body);
      // As the server, which keeps no more workers than the machine takes.
      if (state.workersKept) state.settings.scan_workers = Math.min(state.settings.scan_workers, state.workersKept);
      return { saved: true, exclude_changed: false }; }],
    ['GET', /^\/api\/languages$/, () => readdirSync(join(staticDir, 'lang')).filter((n) => n.endsWith('.json')).sort()
      .map((n) => JSON.parse(readFileSync(join(staticDir, 'lang', n), 'utf8'))._meta)],
    ['POST', /^\/api\/setup-complete$/, () => { state.firstStart = false; return { ok: true }; }],
    ['GET', /^\/api\/browse\/quick$/, () => [{ name: 'Home', path: '/models', icon: 'home', stl_count: null }]],
    ['GET', /^\/api\/browse\/prescan-status$/, () => ({ running: false, dirs: 0, files: 0, current: '' })],
    ['GET', /^\/api\/browse\/count$/, () => ({ count: 8, counting: false, partial: false })],
    ['GET', /^\/api\/browse$/, (m, q) => {
      const path = q.get('path') || '/models';
      if (path !== '/models' && path !== LIBRARY) return fail(404, `Pfad nicht gefunden: ${path}`);
      return { current: path, parent: path === LIBRARY ? '/models' : '/', items: path === LIBRARY ? []
        : [{ name: 'real', path: LIBRARY, type: 'directory', stl_count: null }] };
    }],
    ['POST', /^\/api\/library\/folders\/add$/, (m, q, body) => {
      if (state.folders.includes(body.path)) return fail(409, 'Ordner ist bereits in der Bibliothek');
      state.folders.push(body.path);
      state.firstStart = false;
      Object.assign(state.scan, { running: true, phase: 'processing', folder: body.path, total_files: 8, processed: 0 });
      if (state.instantScan) finishScan(state);
      return { path: body.path, name: 'real', enabled: true, added_at: '2025-03-14T09:26:53' };
    }],
    ['GET', /^\/api\/library\/folders$/, () => state.folders.map((path, position) => ({ path, name: 'real',
      enabled: true, added_at: '2025-03-14T09:26:53', file_count: visible(state).length, total_size: 1096,
      last_scan: null, exists: true, position }))],
    ['GET', /^\/api\/library\/cleaning$/, () => []],
    ['POST', /^\/api\/library\/rescan$/, () => ({ status: 'scanning' })],
    ['GET', /^\/api\/scan\/progress$/, () => {
      const { held, ...progress } = state.scan;
      if (state.scan.running && !held) {
        state.scan.processed = Math.min(8, state.scan.processed + 4);
        if (state.scan.processed === 8) finishScan(state);
      }
      return progress;
    }],
    // As the server: a row indexed in the same instant as an answer comes again with the next one.
    ['GET', /^\/api\/scan\/updates$/, (m, q) => ({ files: visible(state)
      .filter((f) => f.indexed_at >= Number(q.get('since_ts'))).map(card), removed_ids: [], server_ts: Date.now() / 1000 })],
    ['GET', /^\/api\/files\/(\d+)\/download$/, (m) => {
      const file = state.files.find((f) => f.id === Number(m[1]));
      return file && file.filesize ? { bytes: readFileSync(join(REAL, file.filename)) } : fail(404, 'Datei nicht gefunden');
    }],
    ['GET', /^\/api\/files\/page$/, (m, q) => {
      const all = listing(state, q);
      const offset = Number(q.get('offset') || 0);
      const limit = Number(q.get('limit') || 200);
      return { total: q.get('include_total') === '0' ? null : all.length, offset, limit,
        files: all.slice(offset, offset + limit).map(card) };
    }],
    ['GET', /^\/api\/files$/, (m, q) => {
      const ids = (q.get('ids') || '').split(',').map(Number);
      const files = visible(state).filter((f) => ids.includes(f.id)).map((f) => fullRecord(state, f));
      return { total: files.length, offset: 0, limit: 5000, files };
    }],
    ['GET', /^\/api\/sidebar-data$/, () => {
      const files = visible(state);
      const count = (type) => files.filter((f) => f.file_type === type).length;
      return { counts: { total: files.length, favorites: files.filter((f) => f.favorite).length,
        new: files.filter((f) => !f.seen).length, ratings: { 5: 0, 4: 0, 3: 0, 2: 0, 1: 0 }, stl: count('stl'),
        tmf: count('3mf'), obj: count('obj'), step: 0, f3d: 0, gcode_files: 0, printed: 0, has_gcode: 0 },
      tags: state.tags.map((t) => ({ ...t, count: files.filter((f) => f.tags.includes(t.id)).length })),
      categories: state.categories.map((c) => ({ ...c, count: 0 })), materials: [], printers: [], nozzles: [],
      imported_folder: null };
    }],
    ['GET', /^\/api\/folders\/tree$/, () => folderTree(state)],
    ['GET', /^\/api\/folder-pins$/, () => []],
    ['GET', /^\/api\/icons\/search$/, () => ({ icons: [{ id: 'mdi:cog', svg_url: '/api/icons/svg/mdi/cog' }] })],
    ['POST', /^\/api\/files\/mark-all-seen$/, () => ({ marked: 0 })],
    ['GET', /^\/api\/thumbnails\/pics$/, () => []],
    ['GET', /^\/api\/thumbnails\/[\w.-]+\.png$/, () => ({ png: png(211, 95, 26) })],
    ['POST', /^\/api\/files\/(\d+)\/seen$/, ([, id]) => { file(id).seen = true; return { ok: true }; }],
    ['POST', /^\/api\/files\/(\d+)\/favorite$/, ([, id]) => { const f = file(id); f.favorite = !f.favorite;
      return { id: f.id, favorite: f.favorite ? 1 : 0 }; }],
    ['POST', /^\/api\/files\/(\d+)\/rating$/, ([, id], q, body) => { file(id).rating = Math.max(0, Math.min(5, body.rating));
      return { id: Number(id), rating: file(id).rating }; }],
    ['POST', /^\/api\/files\/(\d+)\/notes$/, ([, id], q, body) => { file(id).notes = body.notes;
      return { id: Number(id), notes: body.notes }; }],
    ['POST', /^\/api\/files\/(\d+)\/tags$/, ([, id], q, body) => { file(id).tags = [...new Set(body.tag_ids)];
      return { id: Number(id), tag_ids: body.tag_ids }; }],
    ['POST', /^\/api\/files\/(\d+)\/categories$/, ([, id], q, body) => { file(id).categories = body.category_ids;
      return { id: Number(id), category_ids: body.category_ids }; }],
    ['GET', /^\/api\/tags$/, () => state.tags.map((t) => ({ ...t, count: 0 }))],
    ['POST', /^\/api\/tags$/, (m, q, body) => {
      const name = String(body.name || '').trim();
      if (!name) return fail(400, 'Tag-Name erforderlich');
      if (state.tags.some((t) => t.name === name)) return fail(409, `Tag '${name}' existiert bereits`);
      const tag = { id: state.tags.length + 1, name, color: body.color || '' };
      state.tags.push(tag);
      return tag;
    }],
    ['GET', /^\/api\/categories$/, () => state.categories.map((c) => ({ ...c, count: 0 }))],
    ['GET', /^\/api\/files\/(\d+)\/prints$/, ([, id]) => state.prints.filter((p) => p.file_id === Number(id))],
    // A row carries every column, gcode_path among them, which no archive record holds.
    ['POST', /^\/api\/files\/(\d+)\/prints$/, ([, id], q, body) => { const p = { id: state.prints.length + 1,
      file_id: Number(id), ...body, printed_at: '2025-03-14T10:00:00', embedded_in_3mf: 0, gcode_path: '' };
    state.prints.push(p);
    return { id: p.id }; }],
    // The upload embeds the G-code into the 3MF: the history then shows the print as the
    // archive's record (the G-code's figures, empty notes) paired with the print's row.
    ['POST', /^\/api\/prints\/(\d+)\/upload-gcode$/, ([, id], q, body) => {
      const print = state.prints.find((p) => p.id === Number(id));
      if (!print) return fail(404, 'Druckauftrag nicht gefunden');
      if (file(print.file_id)?.file_type !== '3mf') {
        return fail(400, 'Nur 3MF-Modelle können GCode-Daten einbetten. Konvertiere im Slicer zu 3MF.');
      }
      if (!/filename="[^"]+\.(gcode|3mf)"/.test(body?.multipart || '')) {
        return fail(400, 'Nur .gcode.3mf, .3mf oder .gcode Dateien erlaubt');
      }
      const version = state.prints.filter((p) => p.file_id === print.file_id && p.gcode_version).length + 1;
      delete print.gcode_path;
      Object.assign(print, { embedded_in_3mf: 1, gcode_version: version, notes: '', printer_model: 'Fake Printer',
        filament_type: 'PLA', estimated_time_min: 42, plate_thumbnail: `/api/prints/${id}/plate-preview` });
      return { print_id: print.id, embedded: true, converted_stl: false, gcode_version: version,
        plate_thumbnail: print.plate_thumbnail, has_gcode: true, metadata: { printer_model: 'Fake Printer' } };
    }],
    ['GET', /^\/api\/files\/(\d+)\/similar$/, ([, id]) => visible(state).filter((f) => f.id !== Number(id)).slice(0, 2)
      .map((f) => ({ id: f.id, filename: f.filename, file_type: f.file_type, triangle_count: f.triangle_count,
        thumbnail: `/api/thumbnails/${f.thumbnail_path}`, similarity_score: 80 }))],
    // box.stl is gone from the disk; the others open.
    ['POST', /^\/api\/files\/(\d+)\/open-with$/, (m) => (m[1] === '2' ? fail(404, 'Datei nicht mehr vorhanden')
      : { opened: state.files.find((f) => f.id === Number(m[1]))?.filepath })],
    ['POST', /^\/api\/files\/(\d+)\/open-slicer$/, ([, id], q, body) => ({ opened: file(id).filepath,
      slicer: state.settings.slicers[body.slicer_index ?? 0].name })],
    ['POST', /^\/api\/files\/(\d+)\/trash$/, ([, id]) => {
      const f = file(id);
      state.trash.push({ uid: `uid-${id}`, id: f.id, original_path: f.filepath, trash_path: `/app/_trash/${f.filename}`,
        filename: f.filename, directory: f.directory, library_folder: f.library_folder, filesize: f.filesize,
        moved_at: '2025-03-14T11:00:00.123456' });
      return { trashed: true, filename: f.filename };
    }],
    ['GET', /^\/api\/trash$/, () => ({ files: state.trash, count: state.trash.length,
      total_size: state.trash.reduce((sum, r) => sum + r.filesize, 0) })],
    ['POST', /^\/api\/trash\/([\w-]+)\/restore$/, ([, uid]) => {
      const record = state.trash.find((r) => r.uid === uid);
      if (!record) return fail(404, 'Trash entry not found');
      state.trash = state.trash.filter((r) => r !== record);
      return { restored: true, path: record.original_path, metadata_restored: { tags: 0, categories: 0 } };
    }],
    ['DELETE', /^\/api\/trash\/([\w-]+)$/, ([, uid]) => {
      const record = state.trash.find((r) => r.uid === uid);
      if (!record) return fail(404, 'Trash entry not found');
      state.trash = state.trash.filter((r) => r !== record);
      state.files = state.files.filter((f) => f.id !== record.id);
      return { deleted: true };
    }],
    ['GET', /^\/api\/duplicates$/, () => {
      const copies = visible(state).filter((f) => f.filename === 'box.stl');
      const groups = copies.length ? [{ hash: 'h2', count: 2, filesize: 684, oldest_modified: '2025-03-14T09:26:53',
        files: [copies[0], { ...copies[0], id: 99, filename: 'box_copy.stl', filepath: `${LIBRARY}/box_copy.stl` }]
          .map((f) => ({ id: f.id, filepath: f.filepath, filename: f.filename, directory: f.directory,
            library_folder: f.library_folder, filesize: f.filesize, file_hash: 'h2', file_type: 'stl',
            triangle_count: 12, thumbnail: `/api/thumbnails/${copies[0].thumbnail_path}`, modified: f.modified,
            favorite: false, rating: 0 })) }] : [];
      return { groups, group_count: groups.length, total_duplicates: groups.length };
    }],
    ['GET', /^\/api\/duplicates\/trash$/, () => ({ files: [], count: 0, total_size: 0 })],
    ['GET', /^\/api\/gcode\/pending$/, () => state.gcode],
    ['POST', /^\/api\/gcode\/import$/, (m, q, body) => {
      const model = file(body.file_id);
      if (!model || model.file_type !== '3mf') return fail(400, 'Nur 3MF-Modelle können GCode-Daten einbetten.');
      state.gcode = state.gcode.filter((n) => n.gcode_path !== body.gcode_path);
      state.archived.push({ id: state.archived.length + 1, file_id: model.id, filename: model.filename,
        printed_at: '2025-03-14T12:00:00', printer_model: 'Fake Printer', filament_type: 'PLA', estimated_time_min: 42,
        plate_thumbnail: `/api/prints/${state.archived.length + 1}/plate-preview` });
      return { success: true, file_id: model.id, gcode_version: 1, converted_stl: false, file_name: model.filename };
    }],
    ['POST', /^\/api\/gcode\/dismiss$/, (m, q, body) => {
      state.gcode = state.gcode.filter((n) => n.id !== body.notification_id);
      return { success: true };
    }],
    ['GET', /^\/api\/prints\/pending$/, () => []],
    ['GET', /^\/api\/files\/3mf-thumbs$/, () => state.files.filter((f) => f.file_type === '3mf')
      .map((f) => ({ id: f.id, thumbnail: `/api/thumbnails/${f.thumbnail_path}` }))],
    ['GET', /^\/api\/prints\/archived$/, () => state.archived],
    ['GET', /^\/api\/prints\/(\d+)\/plate-preview$/, () => ({ png: png(40, 120, 200) })],
    // A plate's place counts the archive's records only (a row carries gcode_path, a record none);
    // the place of a record that the history names without a plate has none to give.
    ['GET', /^\/api\/files\/(\d+)\/plate-preview\/(\d+)$/, ([, id, place]) => (state.prints
      .filter((p) => p.file_id === Number(id) && !('gcode_path' in p))[Number(place)]?.plate_thumbnail === ''
      ? fail(404, 'Kein Plate-Preview in 3MF') : { png: png(200, 120, 40) })],
    ['GET', /^\/api\/categories\/suggestions$/, () => ({ missing: state.suggestionsImported ? 0 : SUGGESTED.length,
      total: SUGGESTED.length })],
    ['POST', /^\/api\/categories\/suggestions$/, () => {
      const added = state.suggestionsImported ? 0 : SUGGESTED.length;
      if (!state.suggestionsImported) {
        for (const [name, icon, keywords] of SUGGESTED) {
          state.categories.push({ id: state.categories.length + 1, name, icon, keywords });
        }
      }
      state.suggestionsImported = true;
      return { ok: true, added, total: SUGGESTED.length };
    }],
    ['PUT', /^\/api\/categories\/(\d+)$/, ([, id], q, body) => {
      const category = state.categories.find((c) => c.id === Number(id));
      if (!category) return fail(404, 'Kategorie nicht gefunden');
      for (const key of ['name', 'icon', 'keywords']) if (typeof body[key] === 'string') category[key] = body[key];
      return { ...category, count: 0 };
    }],
    ['POST', /^\/api\/auto-tag\/run$/, () => ({ affected: 3 })],
    ['GET', /^\/api\/auto-tag\/word-cloud$/, () => [{ word: 'torus', count: 3 }, { word: 'nut', count: 2 },
      { word: 'hex', count: 2 }]],
    ['GET', /^\/api\/remote-hashes$/, (m, q, body, headers) => {
      if (!q.get('url')) return fail(400, "Parameter 'url' fehlt");
      if (headers['x-brimlow-peer-token'] !== state.peerToken) return fail(502, 'Remote nicht erreichbar: HTTP 403');
      return { hashes: ['h2'], count: 1 };
    }],
    ['POST', /^\/api\/export-to-remote$/, (m, q, body) => {
      if (!new URL(body.target_url).searchParams.get('token')) return fail(502, 'Zielserver nicht erreichbar: HTTP 403');
      return { exported: true, filename: file(body.file_id).filename, target: body.target_url.split('?')[0],
        result: { imported: true } };
    }],
    ['POST', /^\/api\/files\/favorite\/bulk$/, (m, q, body) => {
      for (const id of body.file_ids) file(id).favorite = body.favorite;
      return { updated: body.file_ids.length, favorite: body.favorite };
    }],
    ['POST', /^\/api\/files\/move$/, (m, q, body) => {
      const named = body.file_ids.map(file);
      if (body.conflict_strategy === 'ask') {
        return { status: 'conflicts', moveable: named.filter((f) => f.filename !== 'box.stl').map((f) => f.id), errors: [],
          conflicts: named.filter((f) => f.filename === 'box.stl').map((f) => ({ file_id: f.id, filename: f.filename,
            existing_size: 100, existing_mtime: 0, incoming_size: f.filesize, incoming_mtime: 0 })) };
      }
      const locked = named.filter((f) => f.filename === 'bunny.stl');
      const moved = named.filter((f) => !locked.includes(f));
      return { status: locked.length ? 'partial' : 'ok',
        moved: moved.map((f) => ({ file_id: f.id, from: f.filepath, to: `${body.target_path}/${f.filename}` })),
        renamed: [], skipped: [], errors: locked.map((f) => ({ file_id: f.id, reason: 'source_locked' })) };
    }],
    ['GET', /^\/api\/files\/position$/, (m, q) => ({
      position: listing(state, q).findIndex((f) => f.id === Number(q.get('file_id'))) })],
    ['GET', /^\/api\/files\/(\d+)\/model-bin$/, () => {
      // One tetrahedron, as the renderer packs it.
      const numbers = [1, 0, 4, 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0, 10, 4, 0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3];
      const bytes = Buffer.alloc(numbers.length * 4);
      numbers.forEach((value, i) => {
        if (i >= 3 && i < 15) bytes.writeFloatLE(value, i * 4);
        else bytes.writeUInt32LE(value, i * 4);
      });
      return { bytes };
    }],
    ['GET', /^\/api\/slicers\/detect-status$/, () => ({ running: false, finished: true, slicers: [] })],
    ...overviewRoutes(state),
    ...toolboxRoutes(),
    ['GET', /^\/api\/check-update$/, () => ({ ok: true, latest: '3.10.3', local: '3.10.2',
      can_auto_update: state.canAutoUpdate })],
    ['POST', /^\/api\/shutdown$/, () => ({ shutting_down: true })],
    ['GET', /^\/api\/defender-status$/, () => ({ platform: 'linux', app_dir: '/opt/brimlow/app' })],
    ['GET', /^\/api\/debug\/logs\/(\w+)\/snapshot$/, ([, channel]) => debugGate(state)
      || (CHANNELS.includes(channel) ? logEntries(channel, 3) : fail(400, `Unknown channel: ${channel}`))],
    ['GET', /^\/api\/debug\/metrics$/, () => debugGate(state) || debugMetrics(state)],
  ];
}

const mini = (f) => ({ id: f.id, filename: f.filename, file_type: f.file_type, filesize: f.filesize,
  thumbnail: `/api/thumbnails/${f.thumbnail_path}`, created_at: f.modified });

// The dashboard's routes, counted from the in-memory library.
function overviewRoutes(state) {
  const kpi = () => {
    const files = visible(state);
    const count = (type) => files.filter((f) => f.file_type === type).length;
    const favorites = files.filter((f) => f.favorite).length;
    return { total_files: files.length, total_size: files.reduce((sum, f) => sum + f.filesize, 0), fav_count: favorites,
      fav_pct: files.length ? Math.round((1000 * favorites) / files.length) / 10 : 0, stl_count: count('stl'),
      tmf_count: count('3mf'), obj_count: count('obj') };
  };
  return [
    ['GET', /^\/api\/welcome-data$/, () => {
      const files = visible(state);
      const unseen = files.filter((f) => !f.seen);
      const loose = files.filter((f) => !f.categories.length);
      return { new_files: unseen.slice(0, 5).map(mini), new_count: unseen.length, uncategorized: loose.slice(0, 5).map(mini),
        uncategorized_count: loose.length, recent_viewed: [], folders: state.folders.map((path, i) => ({ id: i + 1, path,
          file_count: files.length })), total_files: files.length, favorite_count: kpi().fav_count };
    }],
    ['GET', /^\/api\/command-center$/, () => ({ total_files: kpi().total_files, total_size: kpi().total_size,
      tmf_count: kpi().tmf_count, total_prints: state.prints.length, folder_count: state.folders.length, gcode_count: 0,
      printed_files: new Set(state.prints.map((p) => p.file_id)).size, activity: state.activity })],
    ['GET', /^\/api\/stats\/kpi$/, kpi],
    ['GET', /^\/api\/stats\/charts$/, () => {
      const files = visible(state);
      const types = [...new Set(files.map((f) => f.file_type))];
      return { format_dist: types.map((type) => ({ label: type.toUpperCase(),
        value: files.filter((f) => f.file_type === type).length })),
      rating_dist: [4].map((rating) => ({ label: rating, value: files.filter((f) => f.rating === rating).length }))
        .filter((item) => item.value), unrated_count: files.filter((f) => !f.rating).length, category_dist: [],
      color_dist: [], tag_cloud: [], recent_trend: [{ label: '2025-10', value: files.length }],
      material_ranking: [{ label: 'PLA', value: 5 }, { label: 'PETG', value: 2 }], most_printed: [],
      print_timeline: [{ label: '2025-01', value: 2 }, { label: '2025-02', value: 7 }, { label: '2025-03', value: 4 }],
      duplicates: { groups: 1, files: 2, wasted_bytes: 684 } };
    }],
  ];
}

function toolboxRoutes() {
  return [
    // The server counts the eight suggested categories of a fresh install among the issues.
    ['GET', /^\/api\/toolbox\/db-check$/, () => ({ total_files: 8, placeholders: 0, corrupt: 1, orphan_tags: 2,
      orphan_cats: 8, orphan_prints: 0, lazy_3mf: 0, duplicates: 1, issues: 11 })],
    ['POST', /^\/api\/toolbox\/db-cleanup$/, () => ({ corrupt_removed: 1, orphan_tags_removed: 2,
      orphan_cats_removed: 0, orphan_prints_removed: 0, total_cleaned: 3 })],
    ['POST', /^\/api\/toolbox\/vacuum$/, () => ({ size_before_mb: 12.5, size_after_mb: 8.3, wal_before_mb: 3.1,
      wal_after_mb: 0, saved_mb: 7.3 })],
    ['GET', /^\/api\/toolbox\/library-check$/, () => ({ folders: [{ path: LIBRARY, name: 'real', exists: true,
      is_cloud: false }], total: 1, missing: 0, cloud: 0 })],
    ['GET', /^\/api\/toolbox\/thumbnail-check$/, () => ({ types: [{ type: 'stl', total: 6, has_thumb: 6,
      placeholder: 0, processed_no_thumb: 0, corrupt: 0 }], total_missing: 0, thumb_on_disk: 9, thumb_in_db: 8 })],
    ['POST', /^\/api\/toolbox\/thumbnail-fix$/, () => ({ fixed: 0, rescan_started: true })],
    ['GET', /^\/api\/toolbox\/thumb-disk-check$/, () => ({ on_disk: 9, in_db: 8, orphan_disk: 1, orphan_db: 0 })],
    ['POST', /^\/api\/toolbox\/thumb-disk-cleanup$/, () => ({ deleted_from_disk: 1, cleared_from_db: 0 })],
  ];
}

const CHANNELS = ['scanner', 'server', 'api', 'watcher'];

function debugGate(state) {
  return state.settings.debug_enabled ? null : { status: 403, body: { detail: 'Debug-Modus nicht aktiviert' } };
}

// The first `count` entries of a channel; the third holds markup that must stay text.
function logEntries(channel, count) {
  return Array.from({ length: count }, (_, i) => ({ id: i + 1, ts: 1742000000 + i,
    msg: i === 2 ? `<b>${channel}</b> Zeile ${i + 1}` : `${channel} Zeile ${i + 1}`, level: i === 1 ? 'warning' : 'info' }));
}

function debugMetrics(state) {
  const { scan } = state;
  return { cpu_percent: 99.7, rss_mb: 42.3, runtime_version: 'g++ 12.2.0, C++ 202002', platform: 'linux', pid: 4242,
    thread_count: 9, scanner_running: scan.running, scanner_folder: scan.folder,
    scanner_progress: `${scan.processed}/${scan.total_files}`, scanner_errors: 0, scan_phase: scan.phase,
    discovery_duration: 0, processing_duration: 0, perf_summary: null, watcher_active: true,
    uptime_seconds: 3725, scan_workers: 4,
    process_metrics: { api: { ram_mb: 40.1, cpu_pct: 0.5 }, scanner: { ram_mb: 12, cpu_pct: 0 } },
    supervisor_status: { api: { status: 'running', pid: 4242, restarts: 0 },
      scanner: { status: 'running', pid: 4243, restarts: 1 }, watcher: { status: 'crashed', pid: 4244, restarts: 2,
        exit_code: 3 } } };
}

// The installation fails after a moment with the server's checksum text; meanwhile
// the progress stream tells of half the package.
const INSTALL_FAILS_AFTER_MS = 800;

function updateRoute(method, path, response) {
  if (method === 'GET' && path === '/api/update/progress') {
    response.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    response.write(`data: ${JSON.stringify({ phase: 'download', bytes: 512, total: 1024 })}\n\n`);
    return true;
  }
  if (method !== 'POST' || path !== '/api/update/install') return false;
  setTimeout(() => response.writeHead(500, { 'Content-Type': 'application/json' })
    .end(JSON.stringify({ detail: 'SHA256-Prüfung fehlgeschlagen! Erwartet: 0123456789abcdef...' })),
  INSTALL_FAILS_AFTER_MS);
  return true;
}

// A log stream replays the channel and adds one line, then stays open as the server's does.
function logStream(state, channel, response) {
  const refused = debugGate(state);
  if (refused) {
    response.writeHead(refused.status, { 'Content-Type': 'application/json' }).end(JSON.stringify(refused.body));
    return;
  }
  response.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
  for (const entry of logEntries(channel, 4)) response.write(`data: ${JSON.stringify(entry)}\n\n`);
}

function serveStatic(staticDir, path, response) {
  const relative = normalize(decodeURIComponent(path)).replace(/^[/\\]+/, '');
  const full = join(staticDir, relative);
  if (!full.startsWith(staticDir + sep) || !existsSync(full)) {
    response.writeHead(404, { 'Content-Type': 'application/json' }).end('{"detail": "Not Found"}');
    return;
  }
  response.writeHead(200, { 'Content-Type': TYPES[extname(full)] || 'application/octet-stream' })
    .end(readFileSync(full));
}

// A library that has been scanned and seen, in a stand-in of its own; `change` adjusts its state first.
export function startScannedLibrary(staticDir, change = () => {}) {
  const state = initialState({ firstStart: false });
  state.indexed = true;
  state.folders.push(LIBRARY);
  for (const file of state.files) file.seen = true;
  change(state);
  return startFakeApi(staticDir, state);
}

export function startFakeApi(staticDir, state = initialState()) {
  const requests = [];
  const table = routes(state, staticDir);
  const server = createServer((request, response) => {
    let raw = '';
    request.on('data', (chunk) => { raw += chunk; });
    request.on('end', () => {
      const url = new URL(request.url, 'http://localhost');
      if (url.pathname === '/') {
        const page = readFileSync(join(staticDir, 'index.html'), 'utf8')
          .replace(/(\/static\/[^"]+\.(?:css|js))"/g, '$1?v=3.10.2"');
        response.writeHead(200, { 'Content-Type': 'text/html' }).end(page);
        return;
      }
      if (url.pathname === '/debug') {
        if (state.settings.debug_enabled) serveStatic(staticDir, 'debug.html', response);
        else response.writeHead(403, { 'Content-Type': 'text/html' }).end('<h1>Debug-Modus nicht aktiviert</h1>');
        return;
      }
      if (url.pathname.startsWith('/static/')) {
        serveStatic(staticDir, url.pathname.slice('/static/'.length), response);
        return;
      }
      // A file upload's form is kept as its text.
      const multipart = (request.headers['content-type'] || '').startsWith('multipart/form-data');
      const body = !raw ? undefined : multipart ? { multipart: raw } : JSON.parse(raw);
      requests.push({ method: request.method, path: url.pathname, query: url.searchParams, body,
        headers: request.headers });
      // A route that state.held names answers once its promise is settled.
      const respond = () => {
        if (updateRoute(request.method, url.pathname, response)) return;
        const stream = /^\/api\/debug\/logs\/(\w+)$/.exec(url.pathname);
        if (stream && request.method === 'GET') {
          logStream(state, stream[1], response);
          return;
        }
        const route = table.find(([method, pattern]) => method === request.method && pattern.test(url.pathname));
        const forced = state.failures[`${request.method} ${url.pathname}`];
        let answer = forced || (route ? route[2](pattern(route).exec(url.pathname), url.searchParams, body,
          request.headers)
          : { status: 404, body: { detail: 'Not Found' } });
        if (answer?.bytes) {
          response.writeHead(200, { 'Content-Type': 'application/octet-stream' }).end(answer.bytes);
          return;
        }
        if (answer?.png) {
          response.writeHead(200, { 'Content-Type': 'image/png' }).end(answer.png);
          return;
        }
        if (!answer || !('status' in answer && 'body' in answer)) answer = { status: 200, body: answer };
        response.writeHead(answer.status, { 'Content-Type': 'application/json' }).end(JSON.stringify(answer.body));
      };
      const held = state.held?.[`${request.method} ${url.pathname}`];
      if (held) held.then(respond, respond);
      else respond();
    });
  });
  const pattern = (route) => route[1];
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      url: `http://127.0.0.1:${server.address().port}`, requests, state,
      close: () => new Promise((done) => { server.closeAllConnections?.(); server.close(done); }),
    }));
  });
}
