// Settings: language and display, scanning, G-code folders and slicers (with
// the search for installed ones).
import { api } from '../api.js';
import { h, replace } from '../dom.js';
import { k, t } from '../i18n.js';
import { registerScreen } from '../router.js';
import { loadSettings } from '../store.js';
import { button, field, showError, sleep, toast } from '../ui.js';

const DETECT_POLL_MS = 2000;

// The settings shown, by group: key, kind of control, label.
const GROUPS = [
  [k('settings.group_display'), [['ui_language', 'language', k('settings.language')],
    ['show_ratings', 'check', k('settings.show_ratings')],
    ['delete_no_confirm', 'check', k('settings.delete_no_confirm')]]],
  [k('settings.group_scan'), [['scan_workers', 'number', k('settings.scan_workers')],
    ['ignore_hidden', 'check', k('settings.ignore_hidden')], ['exclude_paths', 'lines', k('settings.exclude_paths')],
    ['watcher_enabled', 'check', k('settings.watcher_enabled')],
    ['watcher_interval', 'number', k('settings.watcher_interval')]]],
  [k('settings.group_gcode'), [['gcode_watch_enabled', 'check', k('settings.gcode_watch_enabled')],
    ['gcode_watch_folders', 'lines', k('settings.gcode_watch_folders')]]],
  [k('settings.group_expert'), [['debug_enabled', 'check', k('settings.debug_enabled')]]],
];
// The server takes an interval from 1 s to one day; it keeps at most as many
// workers as it names for this machine (64 where an older server names none).
const RANGES = { scan_workers: [1, 64], watcher_interval: [1, 86400] };
const rangesOf = (settings) => ({ ...RANGES,
  scan_workers: [1, Number.isInteger(settings.scan_workers_max) && settings.scan_workers_max >= 1
    ? settings.scan_workers_max : RANGES.scan_workers[1]] });
// The settings typed but not saved when the screen was left: shown again on return.
let draft = null;

// A whole number within [min, max] as typed, or null: nothing is rounded or
// clamped into range, for a value the user did not type must not be stored.
export function wholeNumberIn(text, [min, max]) {
  const trimmed = String(text ?? '').trim();
  if (!/^[+-]?\d{1,15}$/.test(trimmed)) return null;
  const number = Number(trimmed);
  return number >= min && number <= max ? number : null;
}

// The setting that a refusal of the server names ({"detail": [{"loc": ["body", key], ...}]}).
export function refusedSetting(detail) {
  if (!Array.isArray(detail)) return null;
  const loc = detail.find((entry) => Array.isArray(entry?.loc))?.loc;
  return loc && loc[0] === 'body' && typeof loc[1] === 'string' ? loc[1] : null;
}

// A control for one setting and the function that reads its value back
// (undefined for a value that cannot be taken).
function control(kind, key, value, languages, ranges) {
  if (kind === 'check') return [h('input', { type: 'checkbox', checked: Boolean(value) }), (el) => el.checked];
  if (kind === 'number') {
    const [min, max] = ranges[key];
    // A count stored above what this machine takes (workers set on a larger
    // one) is shown as the count the machine uses, which a save stores.
    const shown = Number.isInteger(value) && value > max ? max : value;
    return [h('input', { type: 'number', min, max, step: 1, value: shown ?? '' }),
      (el) => wholeNumberIn(el.value, ranges[key]) ?? undefined];
  }
  if (kind === 'lines') {
    const area = h('textarea', { rows: 3 });
    area.value = (Array.isArray(value) ? value : []).join('\n');
    return [area, (el) => el.value.split('\n').map((line) => line.trim()).filter(Boolean)];
  }
  const select = h('select', {}, h('option', { value: 'auto' }, t('settings.language_auto')),
    languages.map((entry) => h('option', { value: entry.code }, entry.name)));
  select.value = value || 'auto';
  return [select, (el) => el.value];
}

function slicerEditor(initial) {
  const rows = h('div', { class: 'slicer-rows' });
  const found = h('div', { class: 'slicer-found' });
  let entries = (Array.isArray(initial) ? initial : []).map((entry) => ({ ...entry }));

  const input = (entry, key, labelKey) => {
    const el = h('input', { type: 'text', value: entry[key] ?? '', 'aria-label': t(labelKey),
      placeholder: t(labelKey), oninput: () => { entry[key] = el.value; } });
    return el;
  };
  const draw = () => replace(rows, entries.length ? entries.map((entry, index) => h('div', { class: 'slicer-row' },
    input(entry, 'name', k('common.name')), input(entry, 'path', k('settings.slicer_path')),
    input(entry, 'args', k('settings.slicer_args')),
    h('button', { type: 'button', class: 'icon', title: t('settings.slicer_remove'),
      onclick: () => { entries.splice(index, 1); draw(); } }, '×')))
    : h('p', { class: 'muted' }, t('settings.slicers_none')));

  const showFound = (list) => replace(found, list.length ? list.map((slicer) => {
    const known = entries.some((entry) => entry.path === slicer.path);
    return h('div', { class: 'row' }, `${slicer.icon || ''} ${slicer.name}`, h('span', { class: 'path' }, slicer.path),
      known ? h('span', { class: 'muted' }, t('settings.slicer_known')) : button(k('settings.slicer_take'), () => {
        entries.push({ name: slicer.name, icon: slicer.icon || '', path: slicer.path, args: slicer.args || '{file}' });
        draw();
        showFound(list);
      }));
  }) : h('p', { class: 'muted' }, t('settings.detect_none')));

  const detect = async () => {
    replace(found, h('p', { class: 'muted' }, t('settings.detecting')));
    let list = await api.get('/api/slicers/detect');
    while (!list.length) {
      const status = await api.get('/api/slicers/detect-status');
      if (!status.running) {
        list = status.slicers;
        break;
      }
      await sleep(DETECT_POLL_MS);
    }
    showFound(list);
  };

  draw();
  return {
    element: h('div', {}, rows, h('div', { class: 'row' },
      button(k('settings.slicer_add'), () => { entries.push({ name: '', icon: '', path: '', args: '{file}' }); draw(); }),
      button(k('settings.detect'), detect)), found),
    value: () => entries.map((entry) => ({ name: (entry.name || '').trim(), icon: entry.icon || '',
      path: (entry.path || '').trim(), args: (entry.args || '').trim() || '{file}' })),
    set(list) {
      entries = list.map((entry) => ({ ...entry }));
      draw();
    },
  };
}

// What a control holds as typed, to keep and to compare: a check's state, any other's text.
const rawValue = (el) => (el.type === 'checkbox' ? el.checked : el.value);
const setRaw = (el, value) => {
  if (el.type === 'checkbox') el.checked = Boolean(value);
  else el.value = value;
};

// The default G-code folders, listed beside the user's own while the G-code watch is on.
function defaultFolders(settings, watchCheck) {
  const folders = Array.isArray(settings.gcode_default_folders) ? settings.gcode_default_folders : [];
  const box = h('div', { class: 'gcode-default-folders' }, h('span', {}, t('settings.gcode_default_folders')),
    h('ul', { class: 'plain' }, folders.map((folder) => h('li', { class: 'path' }, String(folder.path ?? '')))));
  const follow = () => { box.hidden = !watchCheck.checked || !folders.length; };
  watchCheck.addEventListener('change', follow);
  follow();
  return box;
}

// An error about one field, beside it in full and tied to it, until the value is corrected.
function fieldErrors() {
  const shown = new Map();
  return {
    show(el, text) {
      this.clear(el);
      const id = `${el.id}-error`;
      const note = h('p', { class: 'field-error error', id }, text);
      el.closest('.field').append(note);
      el.setAttribute('aria-invalid', 'true');
      el.setAttribute('aria-describedby', id);
      shown.set(el, note);
    },
    clear(el) {
      shown.get(el)?.remove();
      shown.delete(el);
      el.removeAttribute('aria-invalid');
      el.removeAttribute('aria-describedby');
    },
    has: (el) => shown.has(el),
  };
}

async function buildForm(root, screen) {
  const [settings, languages] = await Promise.all([loadSettings(true), api.get('/api/languages')]);
  const ranges = rangesOf(settings);
  const controls = {};
  const labels = {};
  const savedNotes = {};
  const groups = GROUPS.map(([titleKey, fields]) => h('section', { class: 'settings-group' }, h('h2', {}, t(titleKey)),
    fields.map(([key, kind, labelKey]) => {
      controls[key] = control(kind, key, settings[key], languages, ranges);
      controls[key][0].id = `setting-${key}`;
      labels[key] = labelKey;
      const box = field(labelKey, controls[key][0], kind === 'lines' ? k('settings.one_per_line') : null);
      // The range this machine takes, before anything is typed.
      if (key === 'scan_workers') {
        const [min, max] = ranges[key];
        box.append(h('small', { class: 'range' }, t('settings.workers_range', { min: String(min), max: String(max) })));
      }
      if (key === 'gcode_watch_folders') box.append(defaultFolders(settings, controls.gcode_watch_enabled[0]));
      savedNotes[key] = h('small', { class: 'stored-note', role: 'status' });
      box.append(savedNotes[key]);
      return box;
    })));
  const slicers = slicerEditor(settings.slicers);
  const errors = fieldErrors();

  // What the form holds as typed; the screen keeps it when left unsaved.
  const typed = () => ({ controls: Object.fromEntries(Object.entries(controls).map(([key, [el]]) => [key, rawValue(el)])),
    slicers: slicers.value() });
  let loaded = JSON.stringify(typed());
  if (draft) {
    for (const [key, value] of Object.entries(draft.controls)) if (controls[key]) setRaw(controls[key][0], value);
    slicers.set(draft.slicers);
  }
  const restored = draft && JSON.stringify(typed()) !== loaded;
  draft = null;
  screen.keep = () => {
    const now = typed();
    draft = JSON.stringify(now) === loaded ? null : now;
  };
  screen.unsaved = () => JSON.stringify(typed()) !== loaded;

  // A value that cannot be taken is named, and nothing is saved. Its limits are
  // written as the field takes them, without grouping ("86400").
  const refuse = (key) => {
    const [min, max] = ranges[key] || [];
    const text = min === undefined ? t('settings.refused', { field: t(labels[key]) })
      : t('settings.out_of_range', { field: t(labels[key]), min: String(min), max: String(max) });
    toast(text);
    const [el, read] = controls[key];
    errors.show(el, text);
    const corrected = () => {
      if (read(el) === undefined) return;
      errors.clear(el);
      el.removeEventListener('input', corrected);
    };
    el.addEventListener('input', corrected);
    el.focus();
  };

  // After a save: each number field shows the value as stored, with a word where it is not the one typed.
  const showStored = (body, stored) => {
    for (const key of Object.keys(RANGES)) {
      const differs = stored[key] !== undefined && stored[key] !== body[key];
      savedNotes[key].textContent = differs ? t('settings.stored_as', { value: String(stored[key]),
        typed: String(body[key]) }) : '';
      if (differs) controls[key][0].value = String(stored[key]);
    }
  };

  const post = async (body) => {
    try {
      return await api.post('/api/settings', body);
    } catch (error) {
      const key = refusedSetting(error.detail);
      if (error.status !== 422 || !(key in labels)) throw error;
      refuse(key);
      return null;
    }
  };

  const save = async () => {
    const body = { slicers: slicers.value() };
    for (const [key, [el, read]] of Object.entries(controls)) body[key] = read(el);
    const invalid = Object.keys(controls).find((key) => body[key] === undefined);
    if (invalid) {
      refuse(invalid);
      return;
    }
    const answer = await post(body);
    if (!answer) return;
    const stored = await loadSettings(true);
    for (const [el] of Object.values(controls)) if (errors.has(el)) errors.clear(el);
    showStored(body, stored);
    loaded = JSON.stringify(typed());
    if (answer.exclude_changed) toast(t('settings.exclude_changed'), 'info');
    if ((settings.ui_language || 'auto') !== body.ui_language) {
      window.location.reload();
      return;
    }
    toast(t('settings.saved'), 'info');
  };

  const kept = restored ? h('p', { class: 'notice', role: 'status' }, t('settings.draft_kept'), ' ',
    button(k('settings.draft_discard'), () => buildForm(root, screen))) : null;
  replace(root, h('div', { class: 'page settings' },
    h('div', { class: 'page-head' }, h('h1', {}, t('nav.settings')),
      button(k('common.save'), save, { kind: 'primary' })),
    kept,
    groups.slice(0, 3),
    h('section', { class: 'settings-group' }, h('h2', {}, t('settings.group_slicers')), slicers.element),
    groups.slice(3)));
}

registerScreen('settings', {
  navKey: k('nav.settings'),
  mount(root) {
    // The form's hooks: keep() takes what was typed when the screen is left,
    // unsaved() asks whether anything is typed that was not saved.
    const screen = { keep: () => {}, unsaved: () => false };
    // A reload or a closed tab loses what was typed: the browser asks first.
    const beforeUnload = (event) => {
      if (!screen.unsaved()) return;
      event.preventDefault();
      event.returnValue = '';
    };
    window.addEventListener('beforeunload', beforeUnload);
    root.append(h('p', { class: 'loading' }, t('common.loading')));
    buildForm(root, screen).catch((error) => {
      showError(error);
      replace(root, h('p', { class: 'empty error' }, error.message));
    });
    return { unmount() {
      window.removeEventListener('beforeunload', beforeUnload);
      screen.keep();
    } };
  },
});
