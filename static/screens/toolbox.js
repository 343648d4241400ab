// The maintenance toolbox: checks of the database, the library folders and the
// thumbnails, and the actions that repair what they find. Every action that
// deletes or changes data asks first, and each shows what it did.
import { api } from '../api.js';
import { h, replace } from '../dom.js';
import { formatNumber } from '../format.js';
import { currentLanguage, k, t } from '../i18n.js';
import { registerScreen } from '../router.js';
import { unreadableFiles } from '../file_state.js';
import { button, confirmAsk, showError } from '../ui.js';

const number = (value) => formatNumber(value, currentLanguage());
const megabytes = (value) => t('toolbox.mb', { value: formatNumber(value, currentLanguage(), 1) });

// The figures of an answer as a list: [member, label key, writer].
function facts(answer, rows) {
  return h('dl', { class: 'facts figures' }, rows.map(([member, labelKey, write = number]) => [
    h('dt', {}, t(labelKey)), h('dd', {}, write(answer?.[member]))]));
}

function folderList(answer) {
  return [facts(answer, [['total', k('toolbox.folders_total')], ['missing', k('toolbox.folders_missing')],
    ['cloud', k('toolbox.folders_cloud')]]),
  h('ul', { class: 'plain' }, (answer.folders || []).map((folder) => h('li', {},
    h('span', { class: 'path' }, folder.path), ' ',
    folder.exists ? null : h('span', { class: 'error' }, t('toolbox.folder_missing')), ' ',
    folder.is_cloud ? h('span', { class: 'chip' }, t('toolbox.folder_cloud')) : null)))];
}

function thumbnailTable(answer) {
  const columns = [['has_thumb', k('toolbox.thumb_has')], ['placeholder', k('toolbox.thumb_placeholder')],
    ['processed_no_thumb', k('toolbox.thumb_processed_none')], ['corrupt', k('toolbox.thumb_corrupt')]];
  return [facts(answer, [['total_missing', k('toolbox.thumb_missing')], ['thumb_on_disk', k('toolbox.thumb_on_disk')],
    ['thumb_in_db', k('toolbox.thumb_in_db')]]),
  h('table', { class: 'table' },
    h('thead', {}, h('tr', {}, h('th', {}, t('toolbox.thumb_type')), h('th', {}, t('toolbox.thumb_total')),
      columns.map(([, labelKey]) => h('th', {}, t(labelKey))))),
    h('tbody', {}, (answer.types || []).map((row) => h('tr', {}, h('td', {}, String(row.type ?? '').toUpperCase()),
      h('td', {}, number(row.total)), columns.map(([member]) => h('td', {}, number(row[member])))))))];
}

// Categories without models are no fault (the suggested set starts that way),
// so the check counts them apart from the issues, and it names the unreadable
// files it counts, which the clean-up removes.
function databaseCheck(answer) {
  const issues = Math.max(0, Number(answer.issues || 0) - Number(answer.orphan_cats || 0));
  const named = h('div', { class: 'unreadable-list' });
  if (answer.corrupt) {
    unreadableFiles(api).then((files) => replace(named, files.length ? [h('h3', {}, t('toolbox.db_unreadable_files')),
      h('ul', { class: 'plain' }, files.map((file) => h('li', {}, h('a', { href: `#/library?file=${file.id}` },
        file.filename), ' ', h('span', { class: 'path' }, file.directory))))] : null)).catch(showError);
  }
  return [facts({ ...answer, issues }, [
    ['total_files', k('toolbox.db_total')], ['issues', k('toolbox.db_issues')],
    ['placeholders', k('toolbox.db_placeholders')], ['corrupt', k('toolbox.db_corrupt')],
    ['orphan_tags', k('toolbox.db_orphan_tags')], ['orphan_prints', k('toolbox.db_orphan_prints')],
    ['lazy_3mf', k('toolbox.db_lazy')], ['duplicates', k('toolbox.db_duplicates')],
    ['orphan_cats', k('toolbox.db_empty_cats')]]), named];
}

// Each tool: a title, a hint and its buttons; `ask` marks an action that changes data.
const TOOLS = [
  { title: k('toolbox.db_title'), hint: k('toolbox.db_hint'), steps: [
    { label: k('toolbox.db_check'), method: 'get', path: '/api/toolbox/db-check', show: databaseCheck },
    { label: k('toolbox.db_cleanup'), method: 'post', path: '/api/toolbox/db-cleanup',
      ask: k('toolbox.db_cleanup_confirm'), show: (a) => facts(a, [['corrupt_removed', k('toolbox.db_corrupt')],
        ['orphan_tags_removed', k('toolbox.db_orphan_tags')], ['orphan_cats_removed', k('toolbox.db_orphan_cats')],
        ['orphan_prints_removed', k('toolbox.db_orphan_prints')], ['total_cleaned', k('toolbox.db_cleaned')]]) }] },
  { title: k('toolbox.vacuum_title'), hint: k('toolbox.vacuum_hint'), steps: [
    { label: k('toolbox.vacuum'), method: 'post', path: '/api/toolbox/vacuum', show: (a) => facts(a, [
      ['size_before_mb', k('toolbox.vacuum_before'), megabytes], ['size_after_mb', k('toolbox.vacuum_after'), megabytes],
      ['wal_before_mb', k('toolbox.vacuum_wal_before'), megabytes],
      ['wal_after_mb', k('toolbox.vacuum_wal_after'), megabytes], ['saved_mb', k('toolbox.vacuum_saved'), megabytes]]) }] },
  { title: k('toolbox.library_title'), hint: k('toolbox.library_hint'), steps: [
    { label: k('toolbox.library_check'), method: 'get', path: '/api/toolbox/library-check', show: folderList }] },
  { title: k('toolbox.thumbs_title'), hint: k('toolbox.thumbs_hint'), steps: [
    { label: k('toolbox.thumbs_check'), method: 'get', path: '/api/toolbox/thumbnail-check', show: thumbnailTable },
    { label: k('toolbox.thumbs_fix'), method: 'post', path: '/api/toolbox/thumbnail-fix',
      ask: k('toolbox.thumbs_fix_confirm'), show: (a) => h('p', {}, t('toolbox.thumbs_fixed', { count: number(a.fixed) }),
        ' ', t(a.rescan_started ? k('toolbox.rescan_started') : k('toolbox.rescan_not_started'))) }] },
  { title: k('toolbox.disk_title'), hint: k('toolbox.disk_hint'), steps: [
    { label: k('toolbox.disk_check'), method: 'get', path: '/api/toolbox/thumb-disk-check', show: (a) => facts(a, [
      ['on_disk', k('toolbox.disk_on_disk')], ['in_db', k('toolbox.disk_in_db')],
      ['orphan_disk', k('toolbox.disk_orphan_disk')], ['orphan_db', k('toolbox.disk_orphan_db')]]) },
    { label: k('toolbox.disk_cleanup'), method: 'post', path: '/api/toolbox/thumb-disk-cleanup',
      ask: k('toolbox.disk_cleanup_confirm'), show: (a) => facts(a, [
        ['deleted_from_disk', k('toolbox.disk_deleted')], ['cleared_from_db', k('toolbox.disk_cleared')]]) }] },
];

// Runs one step into the result box: busy text while it runs, the answer or the failure's detail after.
async function runStep(step, result) {
  if (step.ask && !(await confirmAsk(t(step.ask), step.label))) return;
  result.setAttribute('aria-busy', 'true');
  replace(result, h('p', { class: 'loading' }, t('toolbox.running')));
  try {
    const answer = await (step.method === 'post' ? api.post(step.path) : api.get(step.path));
    replace(result, h('h3', {}, t(step.label)), step.show(answer || {}));
  } catch (error) {
    replace(result, h('p', { class: 'error' }, error.message));
  } finally {
    result.removeAttribute('aria-busy');
  }
}

function toolSection(tool) {
  const result = h('div', { class: 'tool-result', 'aria-live': 'polite' });
  return h('section', { class: 'settings-group tool' }, h('h2', {}, t(tool.title)),
    h('p', { class: 'muted' }, t(tool.hint)),
    h('div', { class: 'row' }, tool.steps.map((step) => button(step.label, () => runStep(step, result),
      { kind: step.ask ? 'danger' : '' }))),
    result);
}

registerScreen('toolbox', {
  navKey: k('toolbox.nav'),
  mount(root) {
    root.append(h('div', { class: 'page toolbox' }, h('h1', {}, t('toolbox.title')), TOOLS.map(toolSection)));
  },
});
