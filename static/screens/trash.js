// The trash: trashed files with where they came from, restoring one, deleting
// one for good, and emptying the whole trash.
import { api } from '../api.js';
import { h, replace } from '../dom.js';
import { formatBytes, formatDate } from '../format.js';
import { currentLanguage, k, t } from '../i18n.js';
import { registerScreen } from '../router.js';
import { button, confirmAsk, emptyState, showError, toast } from '../ui.js';

registerScreen('trash', {
  navKey: k('nav.trash'),
  mount(root) {
    const summary = h('p', { class: 'muted' });
    const list = h('div', { class: 'record-list' });
    const emptyButton = button(k('trash.empty_all'), async () => {
      if (!(await confirmAsk(t('trash.empty_confirm'), k('trash.empty_all')))) return;
      const answer = await api.del('/api/trash');
      toast(t('trash.emptied', { count: answer.deleted }), 'info');
      await load();
    }, { kind: 'danger' });

    async function load() {
      const answer = await api.get('/api/trash');
      const locale = currentLanguage();
      summary.textContent = t('trash.summary', { count: answer.count, size: formatBytes(answer.total_size, locale) });
      emptyButton.hidden = !answer.count;
      replace(list, answer.files.length ? answer.files.slice().reverse().map((record) => h('div', { class: 'record' },
        h('div', { class: 'record-info' }, h('strong', {}, record.filename),
          h('div', { class: 'path' }, record.original_path),
          h('div', { class: 'muted' }, t('trash.record', { size: formatBytes(record.filesize, locale),
            when: formatDate(record.moved_at, locale) }))),
        h('div', { class: 'row' },
          button(k('trash.restore'), async () => {
            const restored = await api.post(`/api/trash/${encodeURIComponent(record.uid)}/restore`);
            toast(t('trash.restored', { path: restored.path }), 'info');
            await load();
          }, { kind: 'primary' }),
          button(k('trash.delete'), async () => {
            if (!(await confirmAsk(t('trash.delete_confirm', { name: record.filename }), k('trash.delete')))) return;
            await api.del(`/api/trash/${encodeURIComponent(record.uid)}`);
            await load();
          }, { kind: 'danger' }))))
        : emptyState(k('trash.none')));
    }

    root.append(h('div', { class: 'page' }, h('div', { class: 'page-head' }, h('h1', {}, t('trash.title')), emptyButton),
      summary, list));
    load().catch(showError);
  },
});
