// Duplicates: groups of files with the same content, moving one copy into the
// duplicate trash, and that trash with restore and delete.
import { api } from '../api.js';
import { drawInChunks } from '../chunked_list.js';
import { h } from '../dom.js';
import { formatBytes, formatDate } from '../format.js';
import { currentLanguage, k, t } from '../i18n.js';
import { registerScreen } from '../router.js';
import { trashList } from '../components/trash_list.js';
import { button, confirmAsk, emptyState, showError, thumbnail, toast, typeBadge } from '../ui.js';

registerScreen('duplicates', {
  navKey: k('nav.duplicates'),
  mount(root) {
    const summary = h('p', { class: 'muted' });
    // Until the first answer: grouping a large library takes a moment.
    const groups = h('div', { class: 'dup-groups', 'aria-busy': 'true' },
      h('p', { class: 'muted loading', role: 'status' }, t('common.loading')));
    const trash = trashList({ list: '/api/duplicates/trash', restore: (uid) => `/api/duplicates/restore/${uid}`,
      remove: (uid) => `/api/duplicates/trash/${uid}`, restoredKey: k('duplicates.restored'),
      noneKey: k('duplicates.trash_none') });

    const fileRow = (file) => h('div', { class: 'record' },
      h('div', { class: 'record-thumb' }, thumbnail(file.thumbnail)),
      h('div', { class: 'record-info' }, h('strong', {}, file.filename), ' ', typeBadge(file.file_type),
        h('div', { class: 'path' }, file.filepath),
        h('div', { class: 'muted' }, t('duplicates.file', { size: formatBytes(file.filesize, currentLanguage()),
          when: formatDate(file.modified, currentLanguage()) }), file.favorite ? ' ♥' : '')),
      button(k('duplicates.move'), async () => {
        if (!(await confirmAsk(t('duplicates.move_confirm', { name: file.filename }), k('duplicates.move')))) return;
        await api.post(`/api/duplicates/move/${file.id}`);
        toast(t('duplicates.moved', { name: file.filename }), 'info');
        await Promise.all([loadGroups(), trash.load()]);
      }, { kind: 'danger' }));

    async function loadGroups() {
      const answer = await api.get('/api/duplicates');
      summary.textContent = t('duplicates.summary', { groups: answer.group_count, copies: answer.total_duplicates });
      groups.removeAttribute('aria-busy');
      if (!answer.groups.length) {
        drawInChunks(groups, [k('duplicates.none')], emptyState);
        return;
      }
      // About four files a group: a slice of 25 groups draws about as much as 100 trash records.
      drawInChunks(groups, answer.groups, (group) => h('section', { class: 'dup-group' },
        h('h3', {}, t('duplicates.group', { count: group.count, size: formatBytes(group.filesize, currentLanguage()) })),
        group.files.map(fileRow)), { size: 25 });
    }

    root.append(h('div', { class: 'page' }, h('h1', {}, t('nav.duplicates')), summary, groups,
      h('h2', {}, t('duplicates.trash_title')), trash.element));
    loadGroups().catch(showError);
    trash.load().catch(showError);
  },
});
