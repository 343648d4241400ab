// Model details in a dialog: pictures, figures, favourite, rating, notes, tags,
// categories, actions (download, open, slicer, analysis, trash), prints and
// similar models of one file.
import { api } from '../api.js';
import { h, localUrl, nameBreaks, replace } from '../dom.js';
import { formatBytes, formatDate, formatDimensions, formatNumber } from '../format.js';
import { currentLanguage, k, t } from '../i18n.js';
import { loadSettings } from '../store.js';
import {
  button, categoryIcon, confirmAsk, emptyState, modal, run, showError, stars, tagChip, thumbnail, toast, typeBadge,
} from '../ui.js';
import { printsSection } from '../components/prints.js';
import { canView3d, modelView } from '../components/model_view.js';
import { isUnreadable, lacksGeometry } from '../file_state.js';
import { canTakeGcode } from '../gcode_targets.js';

const MAX_OBJECTS = 200;

// "/api/thumbnails/<base>.png" names the picture base of the model's other pictures.
function pictureBase(url) {
  const match = /^\/api\/thumbnails\/([A-Za-z0-9_-]+)\.(png|gif|webp)$/.exec(url || '');
  return match ? match[1] : '';
}

function parseObjects(text) {
  try {
    const list = JSON.parse(text || '[]');
    return Array.isArray(list) ? list.slice(0, MAX_OBJECTS).filter((o) => o && typeof o === 'object') : [];
  } catch {
    return [];
  }
}

export function openDetails(id, { onOpen, onClosed }) {
  let changed = false;
  const markChanged = () => { changed = true; };
  const body = h('div', { class: 'details' }, h('p', { class: 'loading' }, t('common.loading')));
  const dialog = modal({ title: t('details.title'), body, wide: true, onClose: () => onClosed(changed) });
  const title = dialog.querySelector('h2');

  async function load() {
    try {
      const [answer, settings] = await Promise.all([api.get('/api/files', { ids: id }),
        loadSettings().catch(() => ({}))]);
      const file = answer.files?.[0];
      if (!file) {
        replace(body, emptyState(k('details.not_found')));
        return;
      }
      replace(title, nameBreaks(file.filename));
      replace(body, render(file, settings));
      if (!file.seen) api.post(`/api/files/${id}/seen`).then(markChanged, showError);
    } catch (error) {
      showError(error);
      replace(body, h('p', { class: 'empty error' }, error.message));
    }
  }

  function render(file, settings) {
    const slicers = Array.isArray(settings.slicers) ? settings.slicers : [];
    const slicerSelect = h('select', { 'aria-label': t('details.slicer') },
      slicers.map((slicer, index) => h('option', { value: index }, slicer?.name || `#${index + 1}`)));
    const objects = file.file_type === '3mf' ? parseObjects(file.tmf_objects) : [];
    return [
      h('div', { class: 'details-top' },
        media(file, objects, slicers, slicerSelect),
        h('div', { class: 'details-side' },
          facts(file),
          metadataControls(file, settings),
          actions(file, slicers, slicerSelect, settings),
          tagsSection(file),
          categoriesSection(file),
          notesSection(file))),
      printsSection(file.id, markChanged, { takesGcode: canTakeGcode(file.file_type) }),
      similarSection(file.id),
    ];
  }

  function media(file, objects, slicers, slicerSelect) {
    const main = h('div', { class: 'details-image' }, thumbnail(file.thumbnail, file.filename));
    const strip = h('div', { class: 'picture-strip' });
    const base = pictureBase(localUrl(file.thumbnail));
    if (base) {
      api.get('/api/thumbnails/pics', { base }).then((urls) => {
        const all = [file.thumbnail, ...(urls || [])].map(localUrl).filter(Boolean);
        if (all.length < 2) return;
        replace(strip, all.map((url) => h('button', { type: 'button', class: 'picture',
          onclick: () => replace(main, thumbnail(url, file.filename)) }, thumbnail(url))));
      }, showError);
    }
    const objectList = objects.length > 1 ? h('section', { class: 'objects' },
      h('h3', {}, t('details.objects', { count: objects.length })),
      objects.map((object, index) => h('div', { class: 'object-row' },
        object.has_thumbnail && base ? thumbnail(`/api/thumbnails/${base}_obj${index}.png`) : null,
        h('span', { class: 'label' }, String(object.name ?? `#${index + 1}`)),
        slicers.length ? button(k('details.open_slicer'), async () => {
          const answer = await api.post(`/api/files/${file.id}/open-slicer-object`,
            { slicer_index: Number(slicerSelect.value), object_index: index });
          toast(t('details.opened_in', { slicer: answer.slicer }), 'info');
        }) : null))) : null;
    const view3d = canView3d(file) && !lacksGeometry(file) ? viewSwitch(main, file) : null;
    return h('div', { class: 'details-media' }, main, view3d, strip, objectList);
  }

  // Switches the main picture to the 3D view and back.
  function viewSwitch(main, file) {
    let in3d = false;
    const toggle = h('button', { type: 'button', 'aria-pressed': 'false', onclick: () => {
      in3d = !in3d;
      replace(main, in3d ? modelView(file) : thumbnail(file.thumbnail, file.filename));
      toggle.textContent = t(in3d ? k('details.view_picture') : k('grid.view_3d'));
      toggle.setAttribute('aria-pressed', String(in3d));
    } }, t('grid.view_3d'));
    return toggle;
  }

  function facts(file) {
    const locale = currentLanguage();
    // A file without read geometry shows no figures of it: its zeros were never measured.
    const read = !lacksGeometry(file);
    const rows = [
      [k('details.type'), typeBadge(file.file_type)],
      [k('common.size'), formatBytes(file.filesize, locale)],
      read && [k('common.triangles'), formatNumber(file.triangle_count, locale)],
      read && [k('details.vertices'), formatNumber(file.vertex_count, locale)],
      read && [k('details.object_count'), formatNumber(file.object_count, locale)],
      read && [k('details.dimensions'), formatDimensions(file.bbox, locale)],
      [k('details.modified'), formatDate(file.modified, locale)],
      [k('details.path'), h('span', { class: 'path' }, file.filepath)],
      file.tmf_title && [k('details.tmf_title'), file.tmf_title],
      file.tmf_author && [k('details.tmf_author'), file.tmf_author],
      file.mesh_errors && [k('details.mesh_errors'), file.mesh_errors],
    ].filter(Boolean);
    return [isUnreadable(file) ? h('p', { class: 'notice', role: 'note' }, t('details.unreadable')) : null,
      h('dl', { class: 'facts' }, rows.map(([key, value]) => [h('dt', {}, t(key)), h('dd', {}, value)]))];
  }

  // Favourite and stars are drawn anew after each change; the control that was
  // used keeps the focus in its new form.
  function metadataControls(file, settings) {
    const box = h('div', { class: 'meta-controls' });
    const draw = (focusSelector) => {
      replace(box,
        h('button', { type: 'button', class: file.favorite ? 'fav on' : 'fav', 'aria-pressed': String(file.favorite),
          onclick: (event) => run(event.currentTarget, async () => {
            const answer = await api.post(`/api/files/${file.id}/favorite`);
            file.favorite = Boolean(answer.favorite);
            markChanged();
            draw('.fav');
          }) }, file.favorite ? t('details.favorite_on') : t('details.favorite_off')),
        settings.show_ratings === false ? null : stars(file.rating, async (rating, star) => {
          const answer = await api.post(`/api/files/${file.id}/rating`, { rating });
          file.rating = answer.rating;
          markChanged();
          draw(`.star[data-star="${star}"]`);
        }));
      if (focusSelector) box.querySelector(focusSelector)?.focus();
    };
    draw();
    return box;
  }

  function actions(file, slicers, slicerSelect, settings) {
    const slicerPart = slicers.length
      ? [slicerSelect, button(k('details.open_slicer'), async () => {
        const answer = await api.post(`/api/files/${file.id}/open-slicer`, { slicer_index: Number(slicerSelect.value) });
        toast(t('details.opened_in', { slicer: answer.slicer }), 'info');
      })]
      : [h('a', { href: '#/settings' }, t('details.no_slicer'))];
    return h('div', { class: 'actions' },
      h('a', { class: 'button', href: `/api/files/${file.id}/download`, download: file.filename }, t('details.download')),
      button(k('details.open_with'), async () => {
        const answer = await api.post(`/api/files/${file.id}/open-with`);
        toast(t('details.opened_path', { path: answer?.opened || file.filepath }), 'info');
      }),
      button(k('details.open_folder'), async () => {
        const answer = await api.post('/api/open-folder', { filepath: file.filepath });
        toast(t('details.folder_opened', { path: answer?.opened || answer?.path || file.directory }), 'info');
      }),
      file.geometry_parsed ? null : button(k('details.analyze'), async () => {
        await api.post(`/api/files/${file.id}/analyze`);
        markChanged();
        await load();
      }),
      h('span', { class: 'slicer-pick' }, slicerPart),
      button(k('common.trash'), async () => {
        if (!settings.delete_no_confirm
          && !(await confirmAsk(t('details.trash_confirm', { name: file.filename }), k('common.trash')))) return;
        await api.post(`/api/files/${file.id}/trash`);
        toast(t('details.trashed', { name: file.filename }), 'info');
        markChanged();
        dialog.close();
      }, { kind: 'danger' }));
  }

  // Only the chips and the input's choices are drawn again: the input itself stays
  // in place, so that an answer arriving while a tag is typed keeps focus and text.
  function tagsSection(file) {
    let allTags = file.tags.slice();
    let ids = file.tags.map((tag) => tag.id);
    const chips = h('div', { class: 'chips' });
    const choices = h('datalist', { id: `tag-list-${file.id}` });
    const save = async (next) => {
      await api.post(`/api/files/${file.id}/tags`, { tag_ids: next });
      ids = next;
      markChanged();
      draw();
    };
    const input = h('input', { type: 'text', list: choices.id, maxlength: 100,
      placeholder: t('details.tag_placeholder'), 'aria-label': t('details.tag_placeholder') });
    const add = async () => {
      const name = input.value.trim();
      if (!name) return;
      let tag = allTags.find((item) => item.name === name);
      if (!tag) {
        tag = await api.post('/api/tags', { name });
        allTags.push(tag);
      }
      // What was typed meanwhile stays.
      if (input.value.trim() === name) input.value = '';
      if (!ids.includes(tag.id)) await save([...ids, tag.id]);
    };
    const addButton = button(k('details.add_tag'), add);
    // Enter works like the button; the input stays usable (a disabled input would lose the focus).
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && !addButton.disabled) run(addButton, add);
    });
    function draw() {
      const mine = allTags.filter((tag) => ids.includes(tag.id));
      replace(chips, mine.length ? mine.map((tag) => tagChip(tag, h('button', { type: 'button',
        class: 'icon', 'aria-label': t('details.remove_tag', { name: tag.name }),
        onclick: (event) => run(event.currentTarget, () => save(ids.filter((x) => x !== tag.id))) }, '×')))
        : h('span', { class: 'muted' }, t('details.no_tags')));
      replace(choices, allTags.map((tag) => h('option', { value: tag.name })));
    }
    api.get('/api/tags').then((tags) => {
      // A tag made here while the list was on its way is not in it.
      allTags = [...tags, ...allTags.filter((tag) => !tags.some((listed) => listed.id === tag.id))];
      draw();
    }, showError);
    draw();
    return h('section', { class: 'tags' }, h('h3', {}, t('common.tags')), chips,
      h('div', { class: 'row' }, input, addButton, choices));
  }

  function categoriesSection(file) {
    const box = h('section', { class: 'categories' }, h('h3', {}, t('common.categories')));
    let ids = file.categories.map((cat) => cat.id);
    api.get('/api/categories').then((categories) => {
      const boxes = categories.map((cat) => h('label', { class: 'check' },
        h('input', { type: 'checkbox', value: cat.id, checked: ids.includes(cat.id),
          onchange: (event) => run(null, async () => {
            const next = event.target.checked ? [...ids, cat.id] : ids.filter((x) => x !== cat.id);
            try {
              await api.post(`/api/files/${file.id}/categories`, { category_ids: next });
              ids = next;
              markChanged();
            } catch (error) {
              event.target.checked = !event.target.checked;
              throw error;
            }
          }) }),
        categoryIcon(cat.icon), cat.name));
      box.append(boxes.length ? h('div', { class: 'check-list' }, boxes) : emptyState(k('details.no_categories')));
    }, showError);
    return box;
  }

  function notesSection(file) {
    const area = h('textarea', { rows: 4, maxlength: 20000, 'aria-label': t('details.model_notes') });
    area.value = file.notes || '';
    return h('section', { class: 'notes' }, h('h3', {}, t('common.notes')), area,
      button(k('details.save_notes'), async () => {
        await api.post(`/api/files/${file.id}/notes`, { notes: area.value });
        markChanged();
        toast(t('details.notes_saved'), 'info');
      }));
  }

  function similarSection(fileId) {
    // Scoring every file of a large library takes a moment.
    const waiting = h('p', { class: 'muted loading', role: 'status' }, t('common.loading'));
    const box = h('section', { class: 'similar', 'aria-busy': 'true' }, h('h3', {}, t('details.similar')), waiting);
    api.get(`/api/files/${fileId}/similar`, { limit: 8 }).finally(() => {
      waiting.remove();
      box.removeAttribute('aria-busy');
    }).then((list) => {
      box.append(list.length ? h('div', { class: 'similar-list' }, list.map((item) => h('button', {
        type: 'button', class: 'similar-card', title: item.filename, onclick: () => onOpen(item.id) },
      thumbnail(item.thumbnail), h('span', { class: 'card-name' }, item.filename),
      h('span', { class: 'muted' }, t('details.similarity', { score: item.similarity_score })))))
        : emptyState(k('details.no_similar')));
    }, showError);
    return box;
  }

  load();
  return { close: () => dialog.close() };
}
