// Finding a library file by name: a search field and the first matches as
// buttons; `types` limits the file types ("3mf" for G-code targets).
import { api } from '../api.js';
import { h, replace } from '../dom.js';
import { k, t } from '../i18n.js';
import { emptyState, showError, typeBadge } from '../ui.js';

const MATCHES = 12;
const TYPING_PAUSE_MS = 300;

export function fileSearch({ types = '', onPick }) {
  const input = h('input', { type: 'search', placeholder: t('inbox.search_model'), 'aria-label': t('inbox.search_model'),
    maxlength: 200 });
  const results = h('div', { class: 'search-results' });
  let timer = null;
  let asked = 0;
  const search = async () => {
    const mine = ++asked;
    const text = input.value.trim();
    if (!text) {
      replace(results);
      return;
    }
    const answer = await api.get('/api/files/page', { search: text, filetype: types, limit: MATCHES,
      include_total: 0 });
    if (mine !== asked) return;
    replace(results, answer.files.length ? answer.files.map((file) => h('button', { type: 'button', class: 'link',
      onclick: () => onPick(file) }, typeBadge(file.file_type), ' ', file.filename))
      : emptyState(k('inbox.no_match')));
  };
  input.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(() => search().catch(showError), TYPING_PAUSE_MS);
  });
  return h('div', { class: 'file-search' }, input, results);
}

export function thumbnailPath(name) {
  return name ? `/api/thumbnails/${encodeURIComponent(name)}` : null;
}
