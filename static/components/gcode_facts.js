// What the G-code data view shows of one print's metadata: the settings the
// G-code carried, labelled in the page's language, figures with their units,
// times and durations as the language writes them. The record's own
// bookkeeping (ids, flags, addresses, the version it is stored as) is not
// shown, nor is a value the G-code did not give (the server writes 0 or "").
import { formatDate, formatDuration, formatNumber } from '../format.js';
import { k, t } from '../i18n.js';

const known = (value) => value !== null && value !== undefined && value !== '' && value !== 0 && value !== '0';
const figure = (value) => Number(value);

// How a value is written: `digits` fraction digits and a unit after it.
const measured = (digits, unit) => (value, locale) => (Number.isFinite(figure(value)) && figure(value) > 0
  ? `${formatNumber(value, locale, digits)} ${unit}` : null);
const count = (value, locale) => (Number.isFinite(figure(value)) && figure(value) > 0
  ? formatNumber(value, locale) : null);
const text = (value) => String(value).trim() || null;
const minutes = (value) => (figure(value) > 0 ? formatDuration(value) : null);
const when = (value, locale) => formatDate(value, locale);
const yes = (value) => (value === true || figure(value) === 1 ? t('common.yes') : null);
const STATUSES = { printed: k('common.printed'), failed: k('prints.status_failed'),
  cancelled: k('prints.status_cancelled') };
const status = (value) => (STATUSES[value] ? t(STATUSES[value]) : text(value));

// The members shown, in this order; every other member is left out.
export const GCODE_FACTS = [
  ['printed_at', k('gcode.printed_at'), when],
  ['status', k('gcode.status'), status],
  ['printer_model', k('gcode.printer'), text],
  ['slicer', k('gcode.slicer'), text],
  ['slicer_version', k('gcode.slicer_version'), text],
  ['print_profile', k('gcode.profile'), text],
  ['estimated_time_min', k('gcode.print_time'), minutes],
  ['filament_type', k('gcode.filament'), text],
  ['filament_color_name', k('gcode.color_name'), text],
  ['filament_color', k('gcode.color'), text],
  ['filament_weight_g', k('gcode.weight'), measured(1, 'g')],
  ['filament_length_mm', k('gcode.length'), (value, locale) => measured(2, 'm')(figure(value) / 1000, locale)],
  ['nozzle_diameter', k('gcode.nozzle'), measured(2, 'mm')],
  ['nozzle_temp', k('gcode.nozzle_temp'), measured(0, '°C')],
  ['layer_height_gcode', k('gcode.layer_height'), measured(2, 'mm')],
  ['total_layers', k('gcode.layers'), count],
  ['max_z_height', k('gcode.height'), measured(1, 'mm')],
  ['wall_loops', k('gcode.walls'), count],
  ['infill_pattern', k('gcode.infill'), text],
  ['support_enabled', k('gcode.supports'), yes],
  ['bed_type', k('gcode.bed'), text],
  ['outer_wall_speed', k('gcode.outer_wall_speed'), measured(0, 'mm/s')],
  ['inner_wall_speed', k('gcode.inner_wall_speed'), measured(0, 'mm/s')],
  ['travel_speed', k('gcode.travel_speed'), measured(0, 'mm/s')],
  ['retraction_length', k('gcode.retraction'), measured(2, 'mm')],
  ['acceleration', k('gcode.acceleration'), measured(0, 'mm/s²')],
  ['object_count', k('gcode.objects'), count],
  ['notes', k('gcode.notes'), text],
];

// [label, text] of each member that holds a known value, in the language `locale`.
export function gcodeFacts(meta, locale) {
  const facts = [];
  for (const [name, labelKey, write] of GCODE_FACTS) {
    const value = meta?.[name];
    if (!known(value) || typeof value === 'object') continue;
    const written = write(value, locale);
    if (written && written !== '–') facts.push([t(labelKey), written]);
  }
  return facts;
}
