// A trash folder's records with restore and delete for good, for the user trash
// and the duplicate trash, which answer in the same shape.
import { api } from '../api.js';
import { drawInChunks } from '../chunked_list.js';
import { h, nameBreaks, replace } from '../dom.js';
import { formatBytes, formatDate } from '../format.js';
import { currentLanguage, k, t } from '../i18n.js';
import { button, confirmAsk, emptyState, toast } from '../ui.js';

// list: the listing route; restore and remove: the route of one record by its uid.
export function trashList({ list, restore, remove, restoredKey, noneKey }) {
  const summary = h('p', { class: 'muted' });
  const records = h('div', { class: 'record-list' });

  // Until the first answer: a thousand records take a moment to arrive.
  replace(records, h('p', { class: 'muted loading', role: 'status' }, t('common.loading')));
  records.setAttribute('aria-busy', 'true');

  async function load() {
    const answer = await api.get(list);
    const locale = currentLanguage();
    summary.textContent = t('trash.summary', { count: answer.count, size: formatBytes(answer.total_size, locale) });
    records.removeAttribute('aria-busy');
    if (!answer.files.length) {
      drawInChunks(records, [noneKey], emptyState);  // ends a drawing still under way
      return answer;
    }
    drawInChunks(records, answer.files.slice().reverse(), (record) => h('div', { class: 'record' },
      h('div', { class: 'record-info' }, h('strong', {}, nameBreaks(record.filename)),
        h('div', { class: 'path' }, record.original_path),
        h('div', { class: 'muted' }, t('trash.record', { size: formatBytes(record.filesize, locale),
          when: formatDate(record.moved_at, locale) })),
        record.exists === false ? h('div', { class: 'error' }, t('trash.gone')) : null),
      h('div', { class: 'row' },
        button(k('trash.restore'), async () => {
          const restored = await api.post(restore(encodeURIComponent(record.uid)));
          toast(t(restoredKey, { path: restored.path }), 'info');
          await load();
        }, { kind: 'primary' }),
        button(k('trash.delete'), async () => {
          if (!(await confirmAsk(t('trash.delete_confirm', { name: record.filename }), k('trash.delete')))) return;
          await api.del(remove(encodeURIComponent(record.uid)));
          toast(t('trash.deleted', { name: record.filename }), 'info');
          await load();
        }, { kind: 'danger' }))));
    return answer;
  }

  return { element: h('div', {}, summary, records), load };
}
