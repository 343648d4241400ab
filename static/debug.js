// The debug monitor at "/debug": the figures of the running processes, read
// every two seconds, and each log channel, first as it stands and then line by
// line as it grows, at most 5,000 lines a channel.
import { api, openStream } from './api.js';
import { h, replace } from './dom.js';
import { formatNumber } from './format.js';
import { applyStatic, currentLanguage, k, loadLanguage, pickLanguage, t } from './i18n.js';
import { lineBuffer } from './line_buffer.js';

const CHANNELS = ['scanner', 'server', 'api', 'watcher'];
const CHILDREN = ['api', 'scanner', 'watcher'];
const MAX_LINES = 5000;
const MAX_LINE_TEXT = 2000;
const METRICS_MS = 2000;

const number = (value, digits = 0) => formatNumber(value, currentLanguage(), digits);

// A value from the API as a short text, whatever its kind.
function text(value) {
  if (value === null || value === undefined || value === '') return '–';
  const written = typeof value === 'object' ? JSON.stringify(value) : String(value);
  return written.length > MAX_LINE_TEXT ? `${written.slice(0, MAX_LINE_TEXT)}…` : written;
}

function uptime(seconds) {
  const total = Math.max(0, Math.floor(Number(seconds) || 0));
  const two = (value) => String(value).padStart(2, '0');
  return `${Math.floor(total / 3600)}:${two(Math.floor(total / 60) % 60)}:${two(total % 60)}`;
}

function lineView(entry) {
  const time = Number.isFinite(entry.ts) ? new Date(entry.ts * 1000).toLocaleTimeString(currentLanguage()) : '';
  const level = String(entry.level || 'info').toLowerCase().replace(/[^a-z]/g, '');
  return h('div', { class: `log-line level-${level}` }, h('span', { class: 'muted' }, time), ' ',
    h('span', { class: 'log-level' }, level.toUpperCase()), ' ', text(entry.msg));
}

function logPanel(channel) {
  const buffer = lineBuffer(MAX_LINES);
  const lines = h('div', { class: 'log-lines', role: 'log', tabindex: 0 });
  const status = h('span', { class: 'muted' }, t('common.loading'));
  const show = (entries) => {
    const { added, dropped } = buffer.add(entries);
    if (added.length) {
      const following = lines.scrollTop + lines.clientHeight >= lines.scrollHeight - 4;
      for (let i = 0; i < dropped; i += 1) lines.firstChild?.remove();
      lines.append(...added.map(lineView));
      if (following) lines.scrollTop = lines.scrollHeight;
    }
    status.className = 'muted';
    status.textContent = t('debug.lines', { count: number(buffer.lines.length) });
  };
  api.get(`/api/debug/logs/${channel}/snapshot`)
    .then((entries) => show(Array.isArray(entries) ? entries : []))
    .catch((error) => {
      status.className = 'error';
      status.textContent = error.message;
    })
    .finally(() => openStream(`/api/debug/logs/${channel}`, (entry) => show([entry])));
  return h('section', { class: 'settings-group log-panel' },
    h('div', { class: 'page-head' }, h('h2', {}, channel), status), lines);
}

const CHILD_HEADS = [k('debug.child'), k('debug.status'), k('debug.pid'), k('debug.restarts'), k('debug.ram'),
  k('debug.cpu'), k('debug.note')];

// Each cell carries its column's name, which a narrow window shows beside the value.
function childRows(metrics) {
  const states = metrics.supervisor_status || {};
  const figures = metrics.process_metrics || {};
  const names = [...new Set([...CHILDREN, ...Object.keys(states), ...Object.keys(figures)])];
  return names.map((name) => {
    const state = states[name] || {};
    const figure = figures[name] || {};
    const cells = [[name], [text(state.status), `state-${text(state.status)}`], [text(state.pid)],
      [text(state.restarts)], [figure.ram_mb === undefined ? '–' : `${number(figure.ram_mb, 1)} MB`],
      [figure.cpu_pct === undefined ? '–' : `${number(figure.cpu_pct, 1)} %`], [text(state.error ?? state.exit_code)]];
    return h('tr', { role: 'row' }, cells.map(([value, kind], index) => h('td', { role: 'cell', class: kind,
      'data-label': t(CHILD_HEADS[index]) }, value)));
  });
}

function metricsView(metrics) {
  const facts = [
    [k('debug.pid'), text(metrics.pid)], [k('debug.rss'), `${number(metrics.rss_mb, 1)} MB`],
    // The server's "cpu_percent" is the load of the whole machine; the table below has each process's own share.
    [k('debug.cpu_machine'), metrics.cpu_percent === null ? '–' : `${number(metrics.cpu_percent, 1)} %`],
    [k('debug.threads'), text(metrics.thread_count)], [k('debug.uptime'), uptime(metrics.uptime_seconds)],
    [k('debug.runtime'), text(metrics.runtime_version)],
    [k('debug.scan'), `${text(metrics.scan_phase)} · ${text(metrics.scanner_progress)} · ${text(metrics.scanner_folder)}`],
    [k('debug.scan_errors'), text(metrics.scanner_errors)],
    [k('debug.watcher'), t(metrics.watcher_active ? k('debug.yes') : k('debug.no'))],
  ];
  return [h('dl', { class: 'facts' }, facts.map(([key, value]) => [h('dt', {}, t(key)), h('dd', {}, value)])),
    h('table', { class: 'table stacked', role: 'table' }, h('thead', {}, h('tr', { role: 'row' },
      CHILD_HEADS.map((key) => h('th', { role: 'columnheader' }, t(key))))),
    h('tbody', {}, childRows(metrics)))];
}

// Reads the figures again two seconds after each answer, so slow answers never pile up.
async function pollMetrics(box) {
  try {
    replace(box, metricsView(await api.get('/api/debug/metrics')));
  } catch (error) {
    replace(box, h('p', { class: 'error' }, error.message));
  }
  setTimeout(() => pollMetrics(box), METRICS_MS);
}

async function boot() {
  const settings = await api.get('/api/settings').catch(() => null);
  const available = await api.get('/api/languages').then((list) => list.map((entry) => entry.code))
    .catch(() => ['de', 'en']);
  await loadLanguage(pickLanguage(settings?.ui_language, navigator.languages, available), (url) => api.get(url));
  applyStatic(document);
  pollMetrics(document.getElementById('metrics'));
  replace(document.getElementById('logs'), CHANNELS.map(logPanel));
}

boot();
