// Work on the selected cards of the library grid: favourite on or off,
// categories added, removed or replaced, and moving the files to another
// library folder with the three conflict strategies and a line per file.
import { api } from '../api.js';
import { h, replace } from '../dom.js';
import { formatBytes } from '../format.js';
import { currentLanguage, k, t } from '../i18n.js';
import { moveOutcome, needsChoice } from '../grid_logic.js';
import { button, confirmAsk, field, modal, toast } from '../ui.js';

const STRATEGIES = [['ask', k('grid.strategy_ask')], ['skip', k('grid.strategy_skip')],
  ['rename', k('grid.strategy_rename')]];
const MODES = [['add', k('grid.mode_add')], ['remove', k('grid.mode_remove')], ['replace', k('grid.mode_replace')],
  ['clear', k('grid.mode_clear')]];
const REASONS = {
  source_missing: k('grid.reason_source_missing'), source_locked: k('grid.reason_source_locked'),
  disk_full: k('grid.reason_disk_full'), target_unreachable: k('grid.reason_target_unreachable'),
  target_not_writable: k('grid.reason_target_not_writable'), already_in_target: k('grid.reason_already_in_target'),
  conflict_skipped: k('grid.reason_conflict_skipped'), db_update_failed: k('grid.reason_db_update_failed'),
  inconsistent_state: k('grid.reason_inconsistent_state'),
};
const LINE_KEYS = { moved: k('grid.line_moved'), renamed: k('grid.line_renamed'), skipped: k('grid.line_skipped'),
  failed: k('grid.line_failed') };

const options = (list) => list.map(([value, key]) => h('option', { value }, t(key)));

function folderPaths(tree) {
  const paths = [];
  const walk = (nodes) => {
    for (const node of nodes || []) {
      paths.push(node.path);
      walk(node.children);
    }
  };
  walk(tree);
  return paths;
}

function moveDialog(files, tree, onDone) {
  const names = new Map(files.map((file) => [file.id, file.filename]));
  const target = h('input', { type: 'text', class: 'path-input', list: 'move-targets', maxlength: 4096,
    'aria-label': t('grid.move_target') });
  const targets = h('datalist', { id: 'move-targets' }, folderPaths(tree).map((path) => h('option', { value: path })));
  const strategy = h('select', { 'aria-label': t('grid.strategy') }, options(STRATEGIES));
  const report = h('div', { class: 'move-report' });
  let moved = false;
  const line = (entry) => h('li', { class: entry.kind === 'failed' ? 'error' : '' },
    t(LINE_KEYS[entry.kind], { name: names.get(entry.file_id) || `#${entry.file_id}`, to: entry.to || '',
      reason: t(REASONS[entry.reason] || k('grid.reason_unknown'), { reason: entry.reason }) }));
  const send = async (chosen) => {
    const answer = await api.post('/api/files/move', { file_ids: files.map((file) => file.id),
      target_path: target.value.trim(), conflict_strategy: chosen });
    if (needsChoice(answer)) {
      const locale = currentLanguage();
      replace(report, h('p', {}, t('grid.conflicts', { count: answer.conflicts.length })),
        h('ul', {}, answer.conflicts.map((c) => h('li', {}, t('grid.conflict', { name: c.filename,
          existing: formatBytes(c.existing_size, locale), incoming: formatBytes(c.incoming_size, locale) }))),
        answer.errors.map((entry) => line({ ...entry, kind: 'failed' }))),
        h('div', { class: 'row' }, button(k('grid.strategy_skip'), () => send('skip')),
          button(k('grid.strategy_rename'), () => send('rename'), { kind: 'primary' })));
      return;
    }
    const lines = moveOutcome(answer);
    moved ||= lines.some((entry) => entry.kind === 'moved' || entry.kind === 'renamed');
    replace(report, h('ul', {}, lines.map(line)));
    toast(t('grid.moved', { count: (answer.moved || []).length, total: files.length }),
      answer.status === 'ok' ? 'info' : 'error');
  };
  modal({ title: t('grid.move_title', { count: files.length }), wide: true,
    body: h('div', {}, field(k('grid.move_target'), target), targets, field(k('grid.strategy'), strategy), report),
    actions: [button(k('grid.move'), () => send(strategy.value), { kind: 'primary' })],
    onClose: () => { if (moved) onDone(); } });
}

// The buttons of the selection bar.
export function bulkActions({ files, categories, tree, onDone }) {
  const ids = () => files().map((file) => file.id);
  const category = h('select', { 'aria-label': t('common.categories') },
    categories.map((cat) => h('option', { value: cat.id }, cat.name)));
  const mode = h('select', { 'aria-label': t('grid.mode') }, options(MODES));
  const favorite = (on) => async () => {
    const answer = await api.post('/api/files/favorite/bulk', { file_ids: ids(), favorite: on });
    toast(t('grid.favorites_set', { count: answer.updated }), 'info');
    onDone();
  };
  return [
    button(k('grid.favorite_on'), favorite(true)),
    button(k('grid.favorite_off'), favorite(false)),
    category, mode,
    button(k('grid.apply_categories'), async () => {
      if (['replace', 'clear'].includes(mode.value)
        && !(await confirmAsk(t('grid.categories_confirm', { count: ids().length })))) return;
      const answer = await api.post('/api/files/categories/bulk', { file_ids: ids(),
        category_ids: mode.value === 'clear' || !category.value ? [] : [Number(category.value)], mode: mode.value });
      toast(t('grid.categories_set', { count: answer.updated }), 'info');
      onDone();
    }),
    button(k('grid.move'), () => moveDialog(files(), tree, onDone)),
  ];
}
