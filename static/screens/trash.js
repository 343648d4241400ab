// The trash: trashed files with where they came from, restoring one, deleting
// one for good, and emptying the whole trash.
import { api } from '../api.js';
import { h } from '../dom.js';
import { k, t } from '../i18n.js';
import { registerScreen } from '../router.js';
import { trashList } from '../components/trash_list.js';
import { button, confirmAsk, showError, toast } from '../ui.js';

registerScreen('trash', {
  navKey: k('nav.trash'),
  mount(root) {
    const trash = trashList({ list: '/api/trash', restore: (uid) => `/api/trash/${uid}/restore`,
      remove: (uid) => `/api/trash/${uid}`, restoredKey: k('trash.restored'), noneKey: k('trash.none') });
    const emptyButton = button(k('trash.empty_all'), async () => {
      if (!(await confirmAsk(t('trash.empty_confirm'), k('trash.empty_all')))) return;
      const answer = await api.del('/api/trash');
      toast(t('trash.emptied', { count: answer.deleted }), 'info');
      await load();
    }, { kind: 'danger' });
    const load = () => trash.load().then((answer) => { emptyButton.hidden = !answer.count; });
    root.append(h('div', { class: 'page' }, h('div', { class: 'page-head' }, h('h1', {}, t('nav.trash')), emptyButton),
      trash.element));
    load().catch(showError);
  },
});
