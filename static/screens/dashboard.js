// The dashboard, the start screen once set-up is done: key figures, the newest,
// uncategorised and last viewed models, the library folders, recent activity
// and charts of the library and of the print log. Each part loads on its own,
// so one failing route leaves the others readable.
import { api } from '../api.js';
import { h, replace } from '../dom.js';
import { formatBytes, formatDate, formatNumber } from '../format.js';
import { currentLanguage, k, serverText, t } from '../i18n.js';
import { navigate, registerScreen } from '../router.js';
import { barChart } from '../components/bar_chart.js';
import { monthLabel, weekItems } from '../chart_periods.js';
import { activityIconName, svgIcon } from '../icons.js';
import { emptyState, thumbnail, typeBadge } from '../ui.js';

const number = (value) => formatNumber(value, currentLanguage());
const bytes = (value) => formatBytes(value, currentLanguage());
// Between the parts of one figure ("2,298 / 2 / 1"): narrow spaces that do not break.
const FIGURE_SEPARATOR = '\u202f/\u202f';

function tile(labelKey, value, note) {
  return h('div', { class: 'kpi' }, h('div', { class: 'kpi-value' }, value), h('div', { class: 'kpi-label' }, t(labelKey)),
    note ? h('div', { class: 'muted' }, note) : null);
}

function kpiTiles(kpi, center) {
  return h('div', { class: 'kpi-row' },
    tile(k('dashboard.kpi_files'), number(kpi.total_files)),
    tile(k('dashboard.kpi_size'), bytes(kpi.total_size)),
    tile(k('dashboard.kpi_favorites'), number(kpi.fav_count), t('dashboard.kpi_share', { pct: number(kpi.fav_pct) })),
    tile(k('dashboard.kpi_types'), [kpi.stl_count, kpi.tmf_count, kpi.obj_count].map(number).join(FIGURE_SEPARATOR),
      t('dashboard.kpi_types_note')),
    tile(k('dashboard.kpi_prints'), number(center.total_prints),
      t('dashboard.kpi_printed_files', { count: number(center.printed_files) })),
    tile(k('dashboard.kpi_folders'), number(center.folder_count)));
}

function fileList(files, emptyKey) {
  if (!Array.isArray(files) || !files.length) return emptyState(emptyKey);
  return h('div', { class: 'mini-list' }, files.map((file) => h('button', { type: 'button', class: 'mini-card',
    title: file.filename, onclick: () => navigate('library', { file: String(file.id) }) },
  h('div', { class: 'mini-thumb' }, thumbnail(file.thumbnail)),
  h('span', { class: 'mini-name' }, file.filename), typeBadge(file.file_type))));
}

function welcomePanels(welcome) {
  const section = (titleKey, count, files, emptyKey) => h('section', { class: 'dash-panel' },
    h('h2', {}, t(titleKey, { count: number(count) })), fileList(files, emptyKey));
  return [
    section(k('dashboard.new_files'), welcome.new_count, welcome.new_files, k('dashboard.none_new')),
    section(k('dashboard.uncategorized'), welcome.uncategorized_count, welcome.uncategorized,
      k('dashboard.none_uncategorized')),
    section(k('dashboard.recent_viewed'), welcome.recent_viewed?.length, welcome.recent_viewed,
      k('dashboard.none_viewed')),
    h('section', { class: 'dash-panel' }, h('h2', {}, t('dashboard.folders')),
      welcome.folders?.length ? h('ul', { class: 'plain' }, welcome.folders.map((folder) => h('li', {},
        h('span', { class: 'path' }, folder.path), ' ', t('dashboard.folder_files', { count: number(folder.file_count) }))))
        : emptyState(k('dashboard.none_folders'))),
  ];
}

// The server's emoji would be a box on a machine without an emoji font.
function activityIcon(entry) {
  const name = activityIconName(entry);
  return name ? svgIcon(name) : entry.icon;
}

function activityPanel(center) {
  const entries = Array.isArray(center.activity) ? center.activity : [];
  return h('section', { class: 'dash-panel' }, h('h2', {}, t('dashboard.activity')),
    entries.length ? h('ul', { class: 'plain activity' }, entries.map((entry) => h('li', {},
      h('span', { class: 'activity-icon' }, activityIcon(entry)),
      h('span', {}, serverText(entry.text)),
      h('span', { class: 'muted' }, formatDate(entry.time, currentLanguage())))))
      : emptyState(k('dashboard.none_activity')));
}

function chartPanel(titleKey, items, format = number, note = null) {
  const list = Array.isArray(items) ? items.filter((item) => item && item.label !== null) : [];
  return h('section', { class: 'dash-panel' }, h('h2', {}, t(titleKey)),
    list.length ? barChart(list, { format, title: t(titleKey) }) : emptyState(k('dashboard.no_data')), note);
}

// A calendar week as a chart label; the year is a name, not a figure to group.
const weekWords = ({ week, year, withYear }) => (withYear
  ? t('dashboard.week_year', { week, year: String(year) }) : t('dashboard.week', { week }));

// A category icon in a chart label: an emoji text, not the name of a downloaded picture.
const emojiIcon = (icon) => (typeof icon === 'string' && !icon.startsWith('cached:') ? icon : '');

function chartPanels(charts, kpi) {
  const dup = charts.duplicates || {};
  const ratings = (charts.rating_dist || []).map((item) => ({ label: '★'.repeat(Number(item.label) || 0),
    value: item.value }));
  if (charts.unrated_count) ratings.unshift({ label: t('dashboard.unrated'), value: charts.unrated_count });
  return [
    chartPanel(k('dashboard.chart_types'), charts.format_dist),
    chartPanel(k('dashboard.chart_storage'), [{ label: t('dashboard.storage_library'), value: kpi.total_size },
      { label: t('dashboard.storage_wasted'), value: dup.wasted_bytes }], bytes,
    h('p', { class: 'muted' }, t('dashboard.duplicates_note', { groups: number(dup.groups), files: number(dup.files) }))),
    chartPanel(k('dashboard.chart_prints'), (charts.print_timeline || [])
      .map((item) => ({ ...item, label: monthLabel(item.label, currentLanguage()) }))),
    chartPanel(k('dashboard.chart_indexed'), weekItems(charts.recent_trend || [], weekWords)),
    chartPanel(k('dashboard.chart_ratings'), ratings),
    chartPanel(k('dashboard.chart_materials'), charts.material_ranking),
    chartPanel(k('dashboard.chart_categories'), (charts.category_dist || [])
      .map((item) => ({ label: `${emojiIcon(item.icon)} ${item.label}`.trim(), value: item.value }))),
    chartPanel(k('dashboard.chart_most_printed'), (charts.most_printed || [])
      .map((item) => ({ label: item.name, value: item.count }))),
  ];
}

// Fills a box once its routes have answered; a failure shows its detail in the box.
function load(box, requests, render) {
  Promise.all(requests)
    .then((answers) => replace(box, render(...answers)))
    .catch((error) => replace(box, h('p', { class: 'error' }, error.message)))
    .finally(() => box.removeAttribute('aria-busy'));
}

registerScreen('dashboard', {
  navKey: k('dashboard.nav'),
  mount(root) {
    const loading = () => h('div', { class: 'dash-part', 'aria-busy': 'true' },
      h('p', { class: 'loading' }, t('common.loading')));
    const figures = loading();
    const lists = loading();
    const charts = loading();
    root.append(h('div', { class: 'page dashboard' },
      h('div', { class: 'page-head' }, h('h1', {}, t('dashboard.title')),
        h('a', { class: 'button', href: '#/library' }, t('dashboard.open_library'))),
      figures, lists, charts));
    const kpi = api.get('/api/stats/kpi');
    kpi.catch(() => {});  // each part below shows the failure
    load(figures, [kpi, api.get('/api/command-center')], (figuresKpi, center) => [kpiTiles(figuresKpi, center),
      h('div', { class: 'dash-grid' }, activityPanel(center))]);
    load(lists, [api.get('/api/welcome-data')], (welcome) => h('div', { class: 'dash-grid' }, welcomePanels(welcome)));
    load(charts, [api.get('/api/stats/charts'), kpi], (data, chartsKpi) => h('div', { class: 'dash-grid' },
      chartPanels(data, chartsKpi)));
  },
});
