// The print history of one model: recorded prints with their plate pictures,
// a form to record a print, changing or deleting a recorded one, and the
// upload of a print's G-code (also offered by the inbox's print archive).
import { api } from '../api.js';
import { h, localUrl, replace } from '../dom.js';
import { formatDate, formatDuration, formatNumber } from '../format.js';
import { currentLanguage, k, t } from '../i18n.js';
import { button, confirmAsk, emptyState, field, showError, toast } from '../ui.js';

const STATUSES = { printed: k('common.printed'), failed: k('prints.status_failed'),
  cancelled: k('prints.status_cancelled') };

function statusSelect(value) {
  const select = h('select', {}, Object.entries(STATUSES).map(([status, key]) => h('option', { value: status },
    t(key))));
  if (value && !(value in STATUSES)) select.append(h('option', { value }, value));
  select.value = value || 'printed';
  return select;
}

// The plate picture of a history item: the address the server names ("" where
// the archive holds no picture); an embedded record of an answer that names
// none is addressed by its place among the records, newest first.
export function plateAddress(item, fileId, place) {
  if ('plate_thumbnail' in item || item.id !== undefined || !item.embedded_in_3mf) {
    return localUrl(item.plate_thumbnail);
  }
  return `/api/files/${encodeURIComponent(fileId)}/plate-preview/${place}`;
}

const noPlate = () => h('div', { class: 'plate no-plate', 'aria-hidden': 'true' }, '⬡');

// A print_log row carries every column, gcode_path among them; a record of
// the model's archive (paired with a row or not) holds none.
const isArchiveRecord = (item) => !('gcode_path' in item);

// For each history item its place among the archive's records, newest first
// (null for a row): the rows that no record pairs with stand between them.
export function recordPlaces(items) {
  let place = 0;
  return items.map((item) => (isArchiveRecord(item) ? place++ : null));
}

// "G-Code hochladen" for a recorded print: the chosen file is embedded into
// its model, then `onDone` runs.
export function gcodeUploadButton(print, onDone) {
  const input = h('input', { type: 'file', accept: '.gcode,.3mf', hidden: true });
  const trigger = button(k('inbox.upload_gcode'), () => input.click());
  input.addEventListener('change', async () => {
    if (!input.files.length) return;
    const form = new FormData();
    form.append('file', input.files[0]);
    trigger.disabled = true;
    try {
      const answer = await api.upload(`/api/prints/${print.id}/upload-gcode`, form);
      toast(t(answer.embedded ? k('inbox.uploaded_embedded') : k('inbox.uploaded')), 'info');
      await onDone();
    } catch (error) {
      showError(error);
    } finally {
      trigger.disabled = false;
      input.value = '';
    }
  });
  return [trigger, input];
}

// `takesGcode`: the model can hold G-code (a 3MF), so its prints offer the upload.
export function printsSection(fileId, onChanged, { takesGcode = false } = {}) {
  const box = h('section', { class: 'prints' });
  const list = h('div', { class: 'print-list' });

  async function load() {
    try {
      const items = await api.get(`/api/files/${fileId}/prints`);
      const places = recordPlaces(items);
      replace(list, items.length ? items.map((item, i) => printRow(item, places[i]))
        : emptyState(k('prints.none')));
    } catch (error) {
      showError(error);
    }
  }

  function printRow(item, place) {
    const locale = currentLanguage();
    const url = plateAddress(item, fileId, place);
    const figures = [
      item.printer_model || item.printer,
      item.filament_type || item.material,
      item.filament_color,
      formatDuration(item.estimated_time_min || item.duration_min),
      item.filament_weight_g ? `${formatNumber(item.filament_weight_g, locale, 1)} g` : '',
      item.layer_height_gcode ? `${formatNumber(item.layer_height_gcode, locale, 2)} mm` : '',
    ].filter((v) => v && v !== '–');
    const row = h('article', { class: 'print' },
      // A record whose G-code brought no picture shows the placeholder, as does a picture that fails.
      url ? h('img', { class: 'plate', src: url, alt: t('prints.plate'), loading: 'lazy',
        onerror: (event) => event.target.replaceWith(noPlate()) }) : noPlate(),
      h('div', { class: 'print-body' },
        h('div', {}, h('strong', {}, formatDate(item.printed_at, locale)), ' · ',
          t(STATUSES[item.status] || k('prints.status_other'), { status: item.status || '' })),
        figures.length ? h('div', { class: 'muted' }, figures.join(' · ')) : null,
        item.notes ? h('p', { class: 'print-notes' }, item.notes) : null,
        item.id === undefined ? null : h('div', { class: 'row' },
          button(k('prints.edit'), () => replace(row, editForm(item))),
          button(k('prints.delete'), async () => {
            if (!(await confirmAsk(t('prints.delete_confirm'), k('prints.delete')))) return;
            await api.del(`/api/prints/${item.id}`);
            onChanged();
            await load();
          }, { kind: 'danger' }),
          takesGcode ? gcodeUploadButton(item, async () => {
            onChanged();
            await load();
          }) : null)));
    return row;
  }

  function editForm(item) {
    const status = statusSelect(item.status);
    const material = h('input', { type: 'text', maxlength: 200 });
    material.value = item.material || '';
    const notes = h('textarea', { rows: 2, maxlength: 5000 });
    notes.value = item.notes || '';
    return h('div', { class: 'print-form' }, field(k('prints.status'), status), field(k('prints.material'), material),
      field(k('prints.print_notes'), notes),
      h('div', { class: 'row' }, button(k('common.save'), async () => {
        await api.patch(`/api/prints/${item.id}`, { notes: notes.value, status: status.value, material: material.value });
        onChanged();
        await load();
      }), button(k('common.cancel'), load)));
  }

  function addForm() {
    const status = statusSelect('printed');
    const printer = h('input', { type: 'text', maxlength: 200 });
    const material = h('input', { type: 'text', maxlength: 200 });
    const minutes = h('input', { type: 'number', min: 0, step: 1 });
    const notes = h('textarea', { rows: 2, maxlength: 5000 });
    const form = h('details', { class: 'print-add' }, h('summary', {}, t('prints.add')),
      h('div', { class: 'print-form' }, field(k('prints.status'), status), field(k('prints.printer'), printer),
        field(k('prints.material'), material), field(k('prints.duration'), minutes), field(k('prints.print_notes'), notes),
        button(k('prints.record'), async () => {
          await api.post(`/api/files/${fileId}/prints`, {
            status: status.value, printer: printer.value.trim(), material: material.value.trim(),
            duration_min: Number(minutes.value) || 0, notes: notes.value,
          });
          toast(t('prints.recorded'), 'info');
          for (const input of [printer, material, minutes, notes]) input.value = '';
          form.open = false;
          onChanged();
          await load();
        })));
    return form;
  }

  replace(box, h('h3', {}, t('prints.title')), list, addForm());
  load().catch(showError);
  return box;
}
