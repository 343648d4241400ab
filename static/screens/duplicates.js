// Duplicates: groups of files with the same content, moving one copy into the
// duplicate trash, and the duplicate trash with restore and delete.
import { api } from '../api.js';
import { h, replace } from '../dom.js';
import { formatBytes, formatDate } from '../format.js';
import { currentLanguage, k, t } from '../i18n.js';
import { registerScreen } from '../router.js';
import { button, confirmAsk, emptyState, showError, thumbnail, toast, typeBadge } from '../ui.js';

registerScreen('duplicates', {
  navKey: k('nav.duplicates'),
  mount(root) {
    const summary = h('p', { class: 'muted' });
    const groups = h('div', { class: 'dup-groups' });
    const trashSummary = h('p', { class: 'muted' });
    const trash = h('div', { class: 'record-list' });
    const emptyButton = button(k('duplicates.empty_trash'), async () => {
      if (!(await confirmAsk(t('duplicates.empty_confirm'), k('duplicates.empty_trash')))) return;
      const answer = await api.del('/api/duplicates/trash');
      toast(t('trash.emptied', { count: answer.deleted }), 'info');
      await loadTrash();
    }, { kind: 'danger' });

    function fileRow(file, group) {
      const locale = currentLanguage();
      return h('div', { class: 'record' },
        h('div', { class: 'record-thumb' }, thumbnail(file.thumbnail)),
        h('div', { class: 'record-info' }, h('strong', {}, file.filename), ' ', typeBadge(file.file_type),
          h('div', { class: 'path' }, file.filepath),
          h('div', { class: 'muted' }, t('duplicates.file', { size: formatBytes(file.filesize, locale),
            when: formatDate(file.modified, locale) }), file.favorite ? ' ♥' : '')),
        button(k('duplicates.move'), async () => {
          if (!(await confirmAsk(t('duplicates.move_confirm', { name: file.filename }), k('duplicates.move')))) return;
          await api.post(`/api/duplicates/move/${file.id}`);
          toast(t('duplicates.moved', { name: file.filename }), 'info');
          await Promise.all([loadGroups(), loadTrash()]);
        }, { kind: group.files.length > 1 ? 'danger' : '' }));
    }

    async function loadGroups() {
      const answer = await api.get('/api/duplicates');
      summary.textContent = t('duplicates.summary', { groups: answer.group_count, copies: answer.total_duplicates });
      replace(groups, answer.groups.length ? answer.groups.map((group) => h('section', { class: 'dup-group' },
        h('h3', {}, t('duplicates.group', { count: group.count, size: formatBytes(group.filesize, currentLanguage()) })),
        group.files.map((file) => fileRow(file, group))))
        : emptyState(k('duplicates.none')));
    }

    async function loadTrash() {
      const answer = await api.get('/api/duplicates/trash');
      trashSummary.textContent = t('trash.summary', { count: answer.count,
        size: formatBytes(answer.total_size, currentLanguage()) });
      emptyButton.hidden = !answer.count;
      replace(trash, answer.files.length ? answer.files.map((record) => h('div', { class: 'record' },
        h('div', { class: 'record-info' }, h('strong', {}, record.filename),
          h('div', { class: 'path' }, record.original_path),
          record.exists === false ? h('div', { class: 'error' }, t('duplicates.gone')) : null),
        h('div', { class: 'row' },
          button(k('trash.restore'), async () => {
            const restored = await api.post(`/api/duplicates/restore/${encodeURIComponent(record.uid)}`);
            toast(t('duplicates.restored', { path: restored.path }), 'info');
            await loadTrash();
          }, { kind: 'primary' }),
          button(k('trash.delete'), async () => {
            if (!(await confirmAsk(t('trash.delete_confirm', { name: record.filename }), k('trash.delete')))) return;
            await api.del(`/api/duplicates/trash/${encodeURIComponent(record.uid)}`);
            await loadTrash();
          }, { kind: 'danger' }))))
        : emptyState(k('duplicates.trash_none')));
    }

    root.append(h('div', { class: 'page' },
      h('h1', {}, t('duplicates.title')), summary, groups,
      h('div', { class: 'page-head' }, h('h2', {}, t('duplicates.trash_title')), emptyButton), trashSummary, trash));
    loadGroups().catch(showError);
    loadTrash().catch(showError);
  },
});
