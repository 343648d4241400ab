// Figures, sizes, dates and durations as the chosen language writes them.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

// Making a formatter costs far more than formatting with it (a list of a
// thousand records spent most of its drawing there): one per language and form.
const formatters = new Map();

function cachedFormatter(Kind, locale, options) {
  const key = `${Kind.name}|${locale}|${JSON.stringify(options)}`;
  let formatter = formatters.get(key);
  if (!formatter) {
    formatter = new Kind(locale, options);
    formatters.set(key, formatter);
  }
  return formatter;
}

export function numberFormatter(locale, options = {}) {
  return cachedFormatter(Intl.NumberFormat, locale, options);
}

export function formatNumber(value, locale, fractionDigits = 0) {
  if (value === null || value === undefined || Number.isNaN(Number(value))) return '–';
  return numberFormatter(locale, { maximumFractionDigits: fractionDigits }).format(Number(value));
}

export function formatBytes(bytes, locale) {
  if (bytes === null || bytes === undefined || Number.isNaN(Number(bytes))) return '–';
  let value = Math.max(0, Number(bytes));
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = unit === 0 || value >= 100 ? 0 : 1;
  return `${formatNumber(value, locale, digits)} ${UNITS[unit]}`;
}

// Times are stored as local "YYYY-MM-DDTHH:MM:SS(.ffffff)" or "YYYY-MM-DD HH:MM:SS".
export function parseStoredTime(text) {
  const match = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2}))?)?/.exec(String(text || ''));
  if (!match) return null;
  const [, y, mo, d, hh = '0', mi = '0', ss = '0'] = match;
  const date = new Date(Number(y), Number(mo) - 1, Number(d), Number(hh), Number(mi), Number(ss));
  return Number.isNaN(date.getTime()) ? null : date;
}

export function formatDate(text, locale) {
  if (!text) return '–';
  const date = parseStoredTime(text);
  if (!date) return String(text);
  return cachedFormatter(Intl.DateTimeFormat, locale, { dateStyle: 'medium', timeStyle: 'short' }).format(date);
}

export function formatDuration(minutes) {
  const total = Math.round(Number(minutes));
  if (!Number.isFinite(total) || total <= 0) return '–';
  const hours = Math.floor(total / 60);
  const rest = total % 60;
  return hours ? `${hours} h ${String(rest).padStart(2, '0')} min` : `${rest} min`;
}

export function formatDimensions(bbox, locale) {
  if (!Array.isArray(bbox) || bbox.length !== 3 || bbox.some((v) => v === null)) return '–';
  return `${bbox.map((v) => formatNumber(v, locale, 1)).join(' × ')} mm`;
}

// Compares dotted version texts piece by piece as numbers: -1, 0 or 1.
export function compareVersions(a, b) {
  const pa = String(a).split('.').map((p) => parseInt(p, 10) || 0);
  const pb = String(b).split('.').map((p) => parseInt(p, 10) || 0);
  for (let i = 0; i < Math.max(pa.length, pb.length); i += 1) {
    if (i >= pa.length) return -1;
    if (i >= pb.length) return 1;
    if (pa[i] !== pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  return 0;
}
