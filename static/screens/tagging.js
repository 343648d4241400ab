// Categories and tags: the suggested category set, editing, keyword scans,
// the automatic tagging of the library or of one file, and the word cloud of
// file-name words that feeds a category's keywords.
import { api } from '../api.js';
import { h, replace } from '../dom.js';
import { k, t } from '../i18n.js';
import { registerScreen } from '../router.js';
import { fileSearch } from '../components/file_search.js';
import { svgIcon } from '../icons.js';
import {
  button, categoryIcon, confirmAsk, emptyState, field, modal, progressBar, run, showError, tagChip, toast,
} from '../ui.js';
import { addKeyword, wordSizes } from '../word_cloud.js';

const ICON_MATCHES = 24;

const textInput = (value, labelKey, maxlength = 200) => h('input', { type: 'text', value: value ?? '', maxlength,
  'aria-label': t(labelKey), placeholder: t(labelKey) });

// Long requests: a running line with a bar that moves until the answer comes.
async function withRunningLine(line, textKey, action) {
  replace(line, h('span', {}, t(textKey)), progressBar(0, 0));
  line.hidden = false;
  line.lastChild.classList.add('running');
  try {
    return await action();
  } finally {
    line.hidden = true;
  }
}

function iconPicker(category, onChosen) {
  const input = textInput(category.name, k('tagging.icon_search'));
  const results = h('div', { class: 'chips' });
  const search = async () => {
    const answer = await api.get('/api/icons/search', { q: input.value.trim(), limit: ICON_MATCHES });
    if (answer.error) {
      replace(results, h('p', { class: 'muted' }, t('tagging.icons_offline')));
      return;
    }
    replace(results, answer.icons.length ? answer.icons.map((icon) => {
      const el = h('button', { type: 'button', class: 'chip', title: t('tagging.icon_choose'),
        onclick: () => run(el, async () => {
          await api.post(`/api/icons/${category.id}`, { svg_url: icon.svg_url });
          dialog.close();
          await onChosen();
        }) }, String(icon.id));
      return el;
    }) : emptyState(k('tagging.icons_none')));
  };
  const dialog = modal({ title: t('tagging.icon_title', { name: category.name }),
    body: h('div', {}, h('div', { class: 'row' }, input, button(k('tagging.search'), search)), results) });
  search().catch(showError);
}

function categoryRow(cat, reload, line) {
  const name = textInput(cat.name, k('common.name'));
  const icon = textInput(cat.icon, k('tagging.icon'), 40);
  const keywords = textInput(cat.keywords, k('tagging.keywords'), 2000);
  keywords.classList.add('keywords');
  const ask = async (key, path, doneKey) => {
    if (!(await confirmAsk(t(key, { name: cat.name })))) return;
    const answer = await api.post(path);
    toast(t(doneKey, { count: answer.removed }), 'info');
    await reload();
  };
  return h('div', { class: 'record category-row', 'data-id': cat.id }, categoryIcon(cat.icon),
    h('div', { class: 'record-info' }, h('div', { class: 'row' }, name, icon, h('span', { class: 'muted' },
      t('tagging.count', { count: cat.count ?? 0 }))), keywords,
    h('div', { class: 'row' },
      button(k('common.save'), async () => {
        await api.put(`/api/categories/${cat.id}`, { name: name.value.trim(), icon: icon.value.trim(),
          keywords: keywords.value.trim() });
        toast(t('tagging.saved'), 'info');
        await reload();
      }),
      button(k('tagging.choose_icon'), () => iconPicker(cat, reload)),
      button(k('tagging.auto_scan'), async () => {
        const answer = await withRunningLine(line, k('tagging.scanning'), () => api.post(`/api/categories/${cat.id}/auto-scan`));
        toast(t('tagging.scanned', { matched: answer.matched, added: answer.newly_assigned, removed: answer.removed }),
          'info');
        await reload();
      }),
      button(k('tagging.cleanup'), () => ask(k('tagging.cleanup_confirm'), `/api/auto-tag/cleanup/${cat.id}`,
        k('tagging.removed'))),
      button(k('tagging.untag_all'), () => ask(k('tagging.untag_confirm'), `/api/categories/${cat.id}/untag-all`,
        k('tagging.removed')), { kind: 'danger' }),
      button(k('tagging.delete'), async () => {
        if (!(await confirmAsk(t('tagging.delete_category_confirm', { name: cat.name }), k('tagging.delete')))) return;
        await api.del(`/api/categories/${cat.id}`);
        await reload();
      }, { kind: 'danger' }))));
}

function tagRow(tag, reload) {
  const name = textInput(tag.name, k('common.name'));
  const color = h('input', { type: 'color', value: /^#[0-9a-f]{6}$/i.test(tag.color || '') ? tag.color : '#888888',
    'aria-label': t('tagging.color') });
  return h('div', { class: 'row tag-row' }, tagChip(tag), name, color,
    button(k('common.save'), async () => {
      await api.put(`/api/tags/${tag.id}`, { name: name.value.trim(), color: color.value });
      await reload();
    }),
    button(k('tagging.untag_all'), async () => {
      if (!(await confirmAsk(t(k('tagging.untag_confirm'), { name: tag.name })))) return;
      const answer = await api.post(`/api/tags/${tag.id}/untag-all`);
      toast(t(k('tagging.removed'), { count: answer.removed }), 'info');
      await reload();
    }, { kind: 'danger' }),
    button(k('tagging.delete'), async () => {
      if (!(await confirmAsk(t('tagging.delete_tag_confirm', { name: tag.name }), k('tagging.delete')))) return;
      await api.del(`/api/tags/${tag.id}`);
      await reload();
    }, { kind: 'danger' }));
}

// Suggestions for one file, each one to be confirmed before it is applied.
function fileSuggestion(file, reload) {
  const box = h('div', { class: 'settings-group' }, h('h3', {}, file.filename));
  run(null, async () => {
    const answer = await api.post(`/api/files/${file.id}/auto-tag`);
    const pick = (item) => ({ item, box: h('input', { type: 'checkbox', checked: true }) });
    const cats = answer.categories.map(pick);
    const tags = answer.tags.map(pick);
    if (!cats.length && !tags.length) {
      box.append(emptyState(k('tagging.no_suggestions')));
      return;
    }
    const label = ({ item, box: check }, kind) => h('label', { class: 'check' }, check, kind, ` ${item.name}`);
    box.append(h('div', { class: 'check-list' }, cats.map((c) => label(c, svgIcon('folder'))),
      tags.map((c) => label(c, '#'))),
      answer.reasons?.length ? h('p', { class: 'muted' }, answer.reasons.join(' · ')) : null,
      button(k('tagging.apply'), async () => {
        const ids = (list) => list.filter((entry) => entry.box.checked).map((entry) => entry.item.id);
        const applied = await api.post('/api/auto-tag/apply', { suggestions: [{ file_id: file.id, tag_ids: ids(tags),
          category_ids: ids(cats) }] });
        toast(t('tagging.applied', { count: applied.applied }), 'info');
        await reload();
      }, { kind: 'primary' }));
  });
  return box;
}

registerScreen('tagging', {
  navKey: k('tagging.nav'),
  mount(root) {
    const suggestions = h('div', {});
    const categories = h('div', {});
    const tags = h('div', {});
    const cloud = h('div', { class: 'word-cloud' });
    const cloudTarget = h('select', { 'aria-label': t('tagging.cloud_target') });
    const line = h('div', { class: 'running-line', role: 'status', hidden: true });
    const single = h('div', {});
    const overwrite = h('input', { type: 'checkbox' });
    let known = [];

    const loadSuggestions = async () => {
      const answer = await api.get('/api/categories/suggestions');
      replace(suggestions, answer.missing ? h('div', { class: 'selection-bar' },
        h('span', {}, t('tagging.suggestions_missing', { missing: answer.missing, total: answer.total })),
        button(k('tagging.import_suggestions'), async () => {
          const done = await api.post('/api/categories/suggestions');
          toast(t('tagging.imported', { count: done.added }), 'info');
          await reload();
        }, { kind: 'primary' })) : null);
    };
    const loadCategories = async () => {
      known = await api.get('/api/categories');
      const chosen = cloudTarget.value;
      replace(cloudTarget, known.map((cat) => h('option', { value: cat.id }, cat.name)));
      if (known.some((cat) => String(cat.id) === chosen)) cloudTarget.value = chosen;
      replace(categories, known.length ? known.map((cat) => categoryRow(cat, reload, line))
        : emptyState(k('tagging.no_categories')));
    };
    const loadTags = async () => {
      const list = await api.get('/api/tags');
      replace(tags, list.length ? list.map((tag) => tagRow(tag, reload)) : emptyState(k('tagging.no_tags')));
    };
    const addWord = async (word) => {
      const cat = known.find((entry) => String(entry.id) === cloudTarget.value);
      if (!cat) throw new Error(t('tagging.no_categories'));
      const keywords = addKeyword(cat.keywords, word);
      if (keywords === null) {
        toast(t('tagging.word_known', { word, name: cat.name }), 'info');
        return;
      }
      await api.put(`/api/categories/${cat.id}`, { keywords });
      toast(t('tagging.word_added', { word, name: cat.name }), 'info');
      await loadCategories();
    };
    const loadCloud = async () => {
      const words = await api.get('/api/auto-tag/word-cloud', { limit: 80 });
      replace(cloud, words.length ? wordSizes(words).map(({ word, count, size }) => {
        const el = h('button', { type: 'button', class: 'word', title: t('tagging.word_title', { word, count }),
          onclick: () => run(el, () => addWord(word)) }, word);
        el.style.fontSize = `${size}rem`;
        return el;
      }) : emptyState(k('tagging.no_words')));
    };
    async function reload() {
      await Promise.all([loadSuggestions(), loadCategories(), loadTags()]);
    }

    const name = textInput('', k('common.name'));
    const newCategory = h('div', { class: 'row' }, name, button(k('tagging.add_category'), async () => {
      if (!name.value.trim()) return;
      await api.post('/api/categories', { name: name.value.trim(), keywords: '' });
      name.value = '';
      await reload();
    }));
    root.append(h('div', { class: 'page tagging' }, h('h1', {}, t('tagging.title')), suggestions, line,
      h('section', { class: 'settings-group' }, h('h2', {}, t('tagging.auto_title')),
        h('div', { class: 'row' }, h('label', { class: 'check' }, overwrite, t('tagging.overwrite')),
          button(k('tagging.run'), async () => {
            const answer = await withRunningLine(line, k('tagging.running'),
              () => api.post('/api/auto-tag/run', {}, { overwrite: overwrite.checked ? 'true' : 'false' }));
            toast(t('tagging.run_done', { count: answer.affected }), 'info');
            await reload();
          }, { kind: 'primary' })),
        field(k('tagging.single_file'), fileSearch({ onPick: (file) => replace(single, fileSuggestion(file, reload)) })),
        single),
      h('h2', {}, t('common.categories')), newCategory, categories,
      h('h2', {}, t('tagging.cloud_title')), h('div', { class: 'row' }, field(k('tagging.cloud_target'), cloudTarget),
        button(k('tagging.cloud_reload'), loadCloud)), cloud,
      h('h2', {}, t('common.tags')), tags));
    reload().catch(showError);
    loadCloud().catch(showError);
  },
});
