// The notice that the API found the library database damaged at its start,
// moved it aside and began a new index: shown above the screens, with where
// the old file lies, until the user closes it.
import { h } from './dom.js';
import { t } from './i18n.js';

// The notice element for a health answer, or null when the database was sound.
export function databaseNotice(health) {
  const movedTo = health?.database_rebuilt?.moved_to;
  if (typeof movedTo !== 'string' || !movedTo) return null;
  const notice = h('div', { class: 'banner', role: 'status' },
    h('span', {}, t('database.rebuilt', { path: movedTo })), ' ',
    h('button', { class: 'icon', 'aria-label': t('common.close'), onclick: () => notice.remove() }, '×'));
  return notice;
}
