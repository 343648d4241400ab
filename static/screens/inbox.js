// The G-code inbox: G-codes found in the watched folders with the model they
// belong to (import into the 3MF or dismiss), prints waiting for their G-code,
// G-code tools around one model, and the archive of embedded prints. The
// header's badge counts the waiting G-codes; it asks the server every 10 s.
import { api } from '../api.js';
import { h, localUrl, replace } from '../dom.js';
import { formatBytes, formatDate, formatDuration, formatNumber } from '../format.js';
import { currentLanguage, k, t } from '../i18n.js';
import { startPolling } from '../poller.js';
import { registerScreen } from '../router.js';
import { fileSearch, thumbnailPath } from '../components/file_search.js';
import { gcodeFacts } from '../components/gcode_facts.js';
import { gcodeUploadButton } from '../components/prints.js';
import { svgIcon } from '../icons.js';
import { GCODE_TARGET_TYPE, gcodeTargets, onlyUnfitMatches } from '../gcode_targets.js';
import { button, confirmAsk, emptyState, field, modal, showError, thumbnail, toast, typeBadge } from '../ui.js';

const POLL_MS = 10000;
const IGNORE_HOURS = [[0, k('inbox.ignore_none')], [24, k('inbox.ignore_day')], [168, k('inbox.ignore_week')]];
const MATCH_TEXTS = { library: k('inbox.match_library'), pending: k('inbox.match_pending'),
  none: k('inbox.match_none') };
const listeners = new Set();
let poll = null;
let latest = [];

// The header badge; the inbox screen follows the same answers.
export function startInboxBadge(badge) {
  poll = startPolling(() => api.get('/api/gcode/pending'), (list) => {
    latest = Array.isArray(list) ? list : [];
    badge.hidden = latest.length === 0;
    badge.textContent = formatNumber(latest.length, currentLanguage());
    badge.title = t('inbox.badge', { count: latest.length });
    // The figure alone says nothing to a screen reader: the badge is named by what it counts.
    badge.setAttribute('aria-label', badge.title);
    for (const listener of listeners) listener(latest);
  }, { interval: POLL_MS });
}

const refreshInbox = () => poll?.refresh();
const checkbox = (checked) => h('input', { type: 'checkbox', checked });

const targetOption = (id, name, type) => h('option', { value: id }, `${name} (${String(type).toUpperCase()})`);
const targetOptions = (n) => gcodeTargets(n).map((target) => targetOption(target.id, target.name, target.type));

// The thumbnails of all 3MF models, so that a chosen target shows its picture.
let modelPictures = null;
const pictureOf = async (id) => {
  modelPictures ||= api.get('/api/files/3mf-thumbs').then((list) => new Map(list.map((e) => [e.id, e.thumbnail])),
    (error) => {
      modelPictures = null;
      throw error;
    });
  return (await modelPictures).get(id);
};

function notificationRow(n, onImported) {
  const picture = h('div', { class: 'record-thumb' }, thumbnail(thumbnailPath(n.thumbnail_path)));
  const target = h('select', { 'aria-label': t('inbox.target'), onchange: () => pictureOf(Number(target.value))
    .then((url) => replace(picture, thumbnail(url))).catch(showError) }, targetOptions(n));
  // The matched models cannot take G-code: the user is told why none is offered.
  const unfit = h('p', { class: 'notice', role: 'note', hidden: !onlyUnfitMatches(n) }, t('inbox.no_fit_target'));
  const deleteSource = checkbox(true);
  const hours = h('select', { 'aria-label': t('inbox.ignore') },
    IGNORE_HOURS.map(([value, key]) => h('option', { value }, t(key))));
  hours.value = '24';
  const addTarget = (file) => {
    target.append(targetOption(file.id, file.filename, file.file_type));
    unfit.hidden = true;
    target.value = String(file.id);
    target.dispatchEvent(new Event('change'));
    importButton.disabled = false;
  };
  // Without a target there is nothing to import into: the button waits for one.
  const importButton = button(k('inbox.import'), async () => {
    if (!target.value) throw new Error(t('inbox.no_target'));
    const answer = await api.post('/api/gcode/import', { gcode_path: n.gcode_path, file_id: Number(target.value),
      pending_id: n.pending_id ?? null, delete_source: deleteSource.checked });
    toast(t('inbox.imported', { name: answer.file_name, version: answer.gcode_version }), 'info');
    await Promise.all([refreshInbox(), onImported()]);
  }, { kind: 'primary' });
  importButton.disabled = !target.value;
  return h('article', { class: 'record inbox-item' },
    picture,
    h('div', { class: 'record-info' }, h('strong', {}, n.gcode_filename), h('div', { class: 'path' }, n.gcode_path),
      h('div', { class: 'muted' }, t(MATCH_TEXTS[n.match_type] || MATCH_TEXTS.none, { name: n.file_name || '' })),
      h('div', { class: 'row' }, field(k('inbox.target'), target), fileSearch({ types: GCODE_TARGET_TYPE, onPick: addTarget })),
      unfit,
      h('div', { class: 'row' },
        h('label', { class: 'check' }, deleteSource, t('inbox.delete_source')),
        importButton,
        hours,
        button(k('inbox.dismiss'), async () => {
          await api.post('/api/gcode/dismiss', { notification_id: n.id, ignore_hours: Number(hours.value) });
          await refreshInbox();
        }))));
}

function linkRow(gcodeFile, modelFile, onLinked) {
  const deleteSource = checkbox(false);
  return h('div', { class: 'row' }, typeBadge(gcodeFile.file_type), h('span', {}, `${gcodeFile.filename} → ${modelFile.filename}`),
    h('label', { class: 'check' }, deleteSource, t('inbox.delete_source')),
    button(k('inbox.link'), async () => {
      const answer = await api.post('/api/gcode/reverse-link', { gcode_file_id: gcodeFile.file_id ?? gcodeFile.id,
        target_file_id: modelFile.file_id ?? modelFile.id, delete_source: deleteSource.checked });
      toast(t('inbox.imported', { name: answer.file_name, version: answer.gcode_version }), 'info');
      onLinked?.();
    }));
}

async function reprint(path, body) {
  const answer = await api.post(path, body);
  toast(t('inbox.reprinted', { slicer: answer.slicer || '' }), 'info');
}

// What can be done for one 3MF model: its G-codes, a G-code from the watched
// folders, marking a print as waiting, printing its newest version again.
function modelTools(model, onPendingAdded) {
  const suggestions = h('div', {});
  const listing = h('div', { class: 'folder-list' });
  const browse = async (path) => {
    const answer = await api.get('/api/gcode/browse', { path });
    replace(listing, answer.parent ? h('div', { class: 'folder-row' }, h('button', { type: 'button', class: 'link',
      onclick: () => browse(answer.parent).catch(showError) }, svgIcon('up'), ` ${t('browser.up')}`)) : null,
    answer.items.length ? answer.items.map((item) => h('div', { class: 'folder-row' }, item.type === 'directory'
      ? h('button', { type: 'button', class: 'link', onclick: () => browse(item.path).catch(showError) },
        svgIcon('folder'), ` ${item.name}`)
      : h('span', {}, svgIcon('file'), ` ${item.name}`),
    item.type === 'directory' ? null : h('span', { class: 'row' }, formatBytes(item.size, currentLanguage()),
      button(k('inbox.import'), async () => {
        const answer2 = await api.post('/api/gcode/import', { gcode_path: item.path, file_id: model.id,
          delete_source: false });
        toast(t('inbox.imported', { name: answer2.file_name, version: answer2.gcode_version }), 'info');
      })))) : emptyState(k('inbox.browse_empty')));
  };
  const loadSuggestions = async () => {
    const list = await api.get(`/api/gcode/suggest-for-model/${model.id}`);
    replace(suggestions, list.length ? list.map((g) => linkRow(g, model, loadSuggestions)) : emptyState(k('inbox.no_gcodes')));
  };
  loadSuggestions().catch(showError);
  return h('section', { class: 'settings-group' }, h('h3', {}, model.filename),
    h('div', { class: 'row' },
      button(k('inbox.mark_pending'), async () => {
        await api.post('/api/prints/pending', { file_id: model.id, slicer_name: '', thumb_url: '' });
        toast(t('inbox.marked_pending', { name: model.filename }), 'info');
        await onPendingAdded();
      }),
      button(k('inbox.reprint_newest'), () => reprint(`/api/files/${model.id}/reprint`,
        { version_index: 0, slicer_index: null })),
      button(k('inbox.browse'), () => browse(''))),
    h('h3', {}, t('inbox.gcodes_for_model')), suggestions, listing);
}

function pendingPrints() {
  const list = h('div', {});
  const load = async () => {
    const items = await api.get('/api/prints/pending');
    replace(list, items.length ? items.map((item) => h('div', { class: 'record' },
      h('div', { class: 'record-thumb' }, thumbnail(thumbnailPath(item.thumbnail_path))),
      h('div', { class: 'record-info' }, h('strong', {}, item.filename || `#${item.file_id}`),
        h('div', { class: 'muted' }, [item.slicer_name, formatDate(item.created_at, currentLanguage())]
          .filter(Boolean).join(' · '))),
      button(k('inbox.delete'), async () => {
        if (!(await confirmAsk(t('inbox.pending_delete_confirm', { name: item.filename || '' }), k('inbox.delete')))) return;
        await api.del(`/api/prints/pending/${item.id}`);
        await load();
      }, { kind: 'danger' }))) : emptyState(k('inbox.no_pending')));
  };
  load().catch(showError);
  return { list, load };
}

function libraryGcodes() {
  const list = h('div', {});
  api.get('/api/files/page', { filetype: 'gcode', limit: 50, include_total: 0 }).then((answer) => {
    replace(list, answer.files.length ? answer.files.map((file) => {
      const found = h('div', {});
      return h('div', { class: 'record' }, h('div', { class: 'record-info' }, h('strong', {}, file.filename),
        h('div', { class: 'path' }, file.filepath), found),
      button(k('inbox.suggest_models'), async () => {
        const models = await api.get(`/api/gcode/suggest-models/${file.id}`);
        replace(found, models.length ? models.map((m) => linkRow(file, m)) : emptyState(k('inbox.no_match')));
      }));
    }) : h('div', { class: 'hint' }, h('p', {}, t('inbox.no_library_gcodes')),
      h('a', { href: '#/settings' }, t('inbox.gcode_folders_link'))));
  }).catch(showError);
  return list;
}

// The G-code data of an archived print: its plate picture where the archive
// holds one (a picture that fails to load goes), then the facts the G-code gave.
function gcodeMeta(print) {
  return async () => {
    const meta = await api.get(`/api/prints/${print.id}/gcode-meta`);
    const plate = localUrl(meta.plate_thumbnail);
    modal({ title: print.filename, body: [
      plate ? h('img', { class: 'plate', src: plate, alt: t('prints.plate'),
        onerror: (event) => event.target.remove() }) : null,
      h('dl', { class: 'facts' }, gcodeFacts(meta, currentLanguage())
        .map(([label, value]) => [h('dt', {}, label), h('dd', {}, value)]))] });
  };
}

function archive() {
  const list = h('div', {});
  const load = async () => {
    const items = await api.get('/api/prints/archived');
    const locale = currentLanguage();
    replace(list, items.length ? items.map((p) => h('article', { class: 'print' },
      localUrl(p.plate_thumbnail) ? h('img', { class: 'plate', src: p.plate_thumbnail, alt: t('prints.plate'),
        loading: 'lazy' }) : null,
      h('div', { class: 'print-body' }, h('strong', {}, p.filename), ' · ', formatDate(p.printed_at, locale),
        h('div', { class: 'muted' }, [p.printer_model, p.filament_type, formatDuration(p.estimated_time_min)]
          .filter((v) => v && v !== '–').join(' · ')),
        h('div', { class: 'row' }, button(k('inbox.gcode_meta'), gcodeMeta(p)),
          button(k('inbox.reprint'), () => reprint(`/api/prints/${p.id}/reprint`, { slicer_index: null })),
          gcodeUploadButton(p, () => load().catch(showError))))))
      : emptyState(k('inbox.archive_empty')));
  };
  load().catch(showError);
  return { list, load };
}

registerScreen('inbox', {
  navKey: k('inbox.nav'),
  mount(root) {
    const found = h('div', { class: 'inbox-list' });
    const tools = h('div', {});
    modelPictures = null;
    const pending = pendingPrints();
    const archived = archive();
    let shownKey = null;
    const render = (list) => {
      const key = list.map((n) => n.id).join(',');
      if (key === shownKey) return;
      shownKey = key;
      replace(found, list.length ? list.map((n) => notificationRow(n, archived.load)) : emptyState(k('inbox.empty')));
    };
    listeners.add(render);
    render(latest);
    refreshInbox();
    root.append(h('div', { class: 'page' }, h('h1', {}, t('inbox.title')), found,
      h('h2', {}, t('inbox.pending_title')), pending.list,
      h('h2', {}, t('inbox.model_title')), fileSearch({ types: '3mf', onPick: (m) => replace(tools, modelTools(m, pending.load)) }), tools,
      h('h2', {}, t('inbox.library_gcodes')), libraryGcodes(),
      h('h2', {}, t('inbox.archive_title')), archived.list));
    return { unmount: () => listeners.delete(render) };
  },
});
