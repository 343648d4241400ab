// The library grid: one page of cards at a time from GET /api/files/page, the
// sidebar's filters, the folder tree and pins, and trashing several cards at once.
import { api } from '../api.js';
import { h, replace } from '../dom.js';
import { formatBytes, formatNumber } from '../format.js';
import { currentLanguage, k, t } from '../i18n.js';
import {
  FILE_TYPES, PAGE_SIZES, SORTS, filterKey, pageCount, pageQuery, parseState, stateToParams, toggleType,
} from '../library_state.js';
import { navigate, registerScreen } from '../router.js';
import { onScan, pollScanSoon } from '../scan.js';
import { loadSettings } from '../store.js';
import {
  button, categoryIcon, confirmAsk, emptyState, run, showError, stars, tagChip, thumbnail, toast, typeBadge,
} from '../ui.js';
import { openDetails } from './details.js';
import { bulkActions } from '../components/bulk_actions.js';
import { gridStep, pageOfPosition } from '../grid_logic.js';
import { scanLine } from '../components/scan_line.js';
import { isUnreadable } from '../file_state.js';
import { svgIcon } from '../icons.js';
import { throttledRefresh } from '../throttled_refresh.js';
import { folderTree } from '../components/folder_tree.js';

const SORT_LABELS = {
  name: k('common.name'), size: k('common.size'), triangles: k('common.triangles'),
  date: k('library.sort_date'), rating: k('common.rating'),
};
const TYPE_COUNTS = { stl: 'stl', '3mf': 'tmf', obj: 'obj', step: 'step', f3d: 'f3d', gcode: 'gcode_files' };
// A count as the page's language writes it ("3,030", "3.030").
const figure = (value) => formatNumber(value, currentLanguage());
const TRASH_REASONS = {
  source_missing: k('trash.reason_source_missing'), source_locked: k('trash.reason_source_locked'),
  unknown_fs_error: k('trash.reason_unknown_fs_error'), manifest_write_failed: k('trash.reason_manifest_write_failed'),
  db_cleanup_failed: k('trash.reason_db_cleanup_failed'), inconsistent_state: k('trash.reason_inconsistent_state'),
};
const NO_FILTERS = Object.fromEntries(['search', 'filetype', 'directory', 'folder', 'tag', 'category', 'favorite',
  'rating', 'new', 'printed', 'has_gcode'].map((name) => [name, '']));
// While a scan writes rows, the page is read again at most once in this time.
const RELOAD_DELAY = 2000;
// How long typing must pause before the search asks: short enough to feel
// at once, long enough to skip the letters of a word typed in one go.
const SEARCH_PAUSE_MS = 150;

// A toolbar action: an icon and its label, which a narrow toolbar keeps for
// screen readers and as the title (app.css), so that the toolbar stays one row.
function toolbarAction(labelKey, icon, action) {
  const el = button(labelKey, action, { kind: 'toolbar-action', title: labelKey });
  replace(el, svgIcon(icon), h('span', { class: 'action-label' }, t(labelKey)));
  return el;
}

class LibraryScreen {
  constructor(root, params) {
    this.state = parseState(params);
    // Totals by filter key, each with the age of the library it was counted in: a total
    // from before the last change is still shown, and asked for again with the next page.
    this.totals = new Map();
    this.totalsAge = 0;
    this.files = null;
    this.selected = new Set();
    this.sidebarData = null;
    this.settings = {};
    this.loadToken = 0;
    this.loading = false;
    this.scanRefresh = throttledRefresh(() => this.loadPage({ quiet: true }), { delay: RELOAD_DELAY,
      isBlocked: () => this.loading || Boolean(document.querySelector('dialog[open]')) });
    this.sidebarFilters = h('div', { class: 'sidebar-filters' });
    this.folderTree = folderTree({ labelledBy: 'folder-tree-title', onPick: (path) => {
      this.go({ directory: path });
      this.showResults();
    } });
    this.treeSection = h('section', { hidden: true }, h('h3', { id: 'folder-tree-title' },
      t('library.section_folders')), this.folderTree.element);
    this.sidebar = h('aside', { class: 'sidebar', id: 'library-filters', tabindex: '-1',
      'aria-label': t('library.filters') }, this.sidebarFilters, this.treeSection);
    this.sidebar.addEventListener('click', (event) => {
      if (event.target.closest('.side-item, .filters-close')) this.showResults();
    });
    this.toolbar = h('div', { class: 'toolbar' });
    this.chips = h('div', { class: 'active-filters' });
    this.selectionBar = h('div', { class: 'selection-bar', hidden: true });
    this.grid = h('div', { class: 'grid', role: 'list', 'data-skip-target': '', tabindex: '-1',
      'aria-label': t('nav.library') });
    this.grid.addEventListener('keydown', (event) => this.moveFocus(event));
    this.pager = h('nav', { class: 'pager', 'aria-label': t('library.pages') });
    this.scan = scanLine();
    // The grid comes first, so that keyboard and narrow windows reach it before the sidebar.
    this.layout = h('div', { class: 'library' },
      h('section', { class: 'library-main' }, this.scan.element, this.toolbar, this.chips, this.selectionBar, this.grid,
        this.pager), this.sidebar);
    root.append(this.layout);
    this.buildToolbar();
    loadSettings().then((settings) => { this.settings = settings; this.renderGrid(); this.renderSidebar(); })
      .catch(showError);
    this.loadSidebar();
    this.loadPage();
    this.stopScan = onScan((event) => this.onScanEvent(event));
    this.syncDetails();
  }

  update(params) {
    const previous = this.state;
    this.state = parseState(params);
    const listing = filterKey(previous) !== filterKey(this.state) || previous.page !== this.state.page
      || previous.limit !== this.state.limit;
    if (listing) {
      this.syncToolbar();
      this.renderSidebar();
      this.loadPage();
    }
    this.syncDetails();
  }

  unmount() {
    this.stopScan();
    this.scan.stop();
    this.scanRefresh.stop();
    const details = this.details;
    this.details = null;
    details?.close();
  }

  go(changes) {
    navigate('library', stateToParams({ ...this.state, page: 1, file: '', ...changes }));
  }

  // --- listing ---------------------------------------------------------------

  // A quiet load reads the same page again for a running scan: the selection,
  // the focused card and the scroll position stay, and an opened file is not sought.
  async loadPage({ quiet = false } = {}) {
    const token = ++this.loadToken;
    const key = filterKey(this.state);
    const age = this.totalsAge;
    this.loading = true;
    this.grid.setAttribute('aria-busy', 'true');
    // A newer listing (the next letter typed) cancels the one still asked for.
    this.pageRequest?.abort();
    const request = new AbortController();
    this.pageRequest = request;
    try {
      const answer = await api.get('/api/files/page', pageQuery(this.state, this.totals.get(key)?.age !== age),
        { signal: request.signal });
      if (token !== this.loadToken) return;
      if (typeof answer.total === 'number') this.totals.set(key, { total: answer.total, age });
      const pages = pageCount(this.totals.get(key)?.total, this.state.limit);
      if (!answer.files.length && this.state.page > pages) {
        navigate('library', stateToParams({ ...this.state, page: pages }), { replace: true });
        return;
      }
      this.files = answer.files;
      if (quiet) {
        this.showKeepingView();
      } else {
        this.selected.clear();
        this.renderGrid();
      }
      if (this.toTop) {
        this.toTop = false;
        window.scrollTo({ top: 0 });
        this.grid.focus({ preventScroll: true });
      }
      this.renderPager();
      if (!quiet) this.renderSelection();
      if (!quiet && this.state.file) this.jumpToFile(Number(this.state.file)).catch(showError);
    } catch (error) {
      if (token !== this.loadToken) return;
      showError(error);
      replace(this.grid, h('p', { class: 'empty error' }, error.message));
    } finally {
      if (token === this.loadToken) {
        this.loading = false;
        this.grid.removeAttribute('aria-busy');
      }
    }
  }

  // Shows this.files in place of the cards shown: selected cards that are still
  // there stay selected, the focused card keeps the focus and the window does not scroll.
  showKeepingView() {
    const kept = new Set(this.files.map((file) => file.id));
    const before = this.selected.size;
    for (const id of this.selected) if (!kept.has(id)) this.selected.delete(id);
    const active = document.activeElement;
    const focusedCard = active && active !== this.grid && this.grid.contains(active) ? active.closest('.card') : null;
    const control = active?.classList.contains('select') ? '.select' : '.card-open';
    const top = window.scrollY;
    this.renderGrid();
    if (focusedCard) {
      const again = this.grid.querySelector(`.card[data-id="${Number(focusedCard.dataset.id)}"] ${control}`);
      (again || this.grid).focus({ preventScroll: true });
    }
    if (window.scrollY !== top) window.scrollTo({ top });
    if (this.selected.size !== before) this.renderSelection();
  }

  forgetTotals() {
    this.totalsAge += 1;
  }

  onScanEvent(event) {
    if (event.updates) {
      this.forgetTotals();
      const removed = new Set(event.updates.removed_ids || []);
      if (this.files?.some((file) => removed.has(file.id))) {
        this.files = this.files.filter((file) => !removed.has(file.id));
        this.showKeepingView();
      }
      if (event.updates.files?.length) this.scanRefresh.soon();
    }
    if (event.finished) {
      this.forgetTotals();
      this.loadSidebar();
      this.scanRefresh.now();
    }
  }

  renderGrid() {
    if (!this.files) return;
    if (!this.files.length) {
      replace(this.grid, emptyState(this.hasFilters() ? k('library.empty_filtered') : k('library.empty')));
      return;
    }
    replace(this.grid, this.files.map((file) => this.card(file)));
    const back = this.focusAfterRender;
    this.focusAfterRender = null;
    // Once the user has scrolled on, the card takes the focus where it stands; once
    // the focus has gone elsewhere, it stays there.
    const active = document.activeElement;
    if (back && (!active || active === document.body || active === this.grid)) {
      this.focusCard(back.id, { preventScroll: window.scrollY !== back.scrollY });
    }
  }

  cardButtons() {
    return [...this.grid.querySelectorAll('.card-open')];
  }

  focusCard(id, options) {
    const card = this.grid.querySelector(`.card[data-id="${Number(id)}"] .card-open`);
    card?.focus(options);
    return Boolean(card);
  }

  // Arrow keys move between the cards (up and down by a row), Home and End to the first and last.
  moveFocus(event) {
    const buttons = this.cardButtons();
    const at = buttons.indexOf(document.activeElement);
    if (at < 0 || event.altKey || event.ctrlKey || event.metaKey) return;
    const columns = getComputedStyle(this.grid).gridTemplateColumns.split(' ').filter(Boolean).length || 1;
    const next = gridStep(event.key, at, buttons.length, columns);
    if (next === null) return;
    event.preventDefault();
    buttons[next].focus();
  }

  card(file) {
    const locale = currentLanguage();
    const checkbox = h('input', {
      type: 'checkbox', class: 'select', checked: this.selected.has(file.id),
      'aria-label': t('library.select_card', { name: file.filename }),
      onchange: (event) => {
        if (event.target.checked) this.selected.add(file.id);
        else this.selected.delete(file.id);
        card.classList.toggle('selected', event.target.checked);
        this.renderSelection();
      },
    });
    const unreadable = isUnreadable(file);
    const card = h('article', { class: `card${this.selected.has(file.id) ? ' selected' : ''}${unreadable ? ' unreadable' : ''}`,
      role: 'listitem', 'data-id': file.id },
    checkbox,
    h('button', { type: 'button', class: 'card-open', title: file.filename, onclick: () => this.openFile(file.id) },
      h('div', { class: 'card-thumb' }, thumbnail(file.thumbnail)),
      h('div', { class: 'card-name' }, file.filename),
      unreadable ? h('div', { class: 'unreadable-note' }, t('library.unreadable')) : null),
    h('div', { class: 'card-meta' }, typeBadge(file.file_type),
      h('span', {}, formatBytes(file.filesize, locale)),
      file.favorite ? h('span', { class: 'fav', title: t('library.favorite') }, '♥') : null,
      !file.seen ? h('span', { class: 'badge new' }, t('library.new_badge')) : null,
      file.print_count ? h('span', { title: t('library.print_count') }, svgIcon('printer'), ` ${figure(file.print_count)}`) : null,
      this.settings.show_ratings !== false && file.rating ? stars(file.rating) : null));
    return card;
  }

  openFile(id) {
    navigate('library', stateToParams({ ...this.state, file: String(id) }));
  }

  // The pager's buttons stay the same elements, so that one keeps the focus while the page is read again.
  renderPager() {
    const total = this.totals.get(filterKey(this.state))?.total;
    const pages = pageCount(total, this.state.limit);
    const { page } = this.state;
    if (!this.pagerParts) {
      const goPage = (step) => {
        this.toTop = true;
        navigate('library', stateToParams({ ...this.state, page: this.state.page + step, file: '' }));
      };
      this.pagerParts = {
        previous: h('button', { type: 'button', onclick: () => goPage(-1) }, t('library.previous')),
        info: h('span', { class: 'page-info' }),
        next: h('button', { type: 'button', onclick: () => goPage(1) }, t('library.next')),
        total: h('span', { class: 'total' }),
      };
      replace(this.pager, Object.values(this.pagerParts));
    }
    const parts = this.pagerParts;
    parts.previous.disabled = page <= 1;
    parts.next.disabled = page >= pages;
    parts.info.textContent = t('library.page_of', { page, pages });
    parts.total.textContent = t('library.total', { count: formatNumber(total, currentLanguage()) });
  }

  // --- selection -------------------------------------------------------------

  renderSelection() {
    const count = this.selected.size;
    this.selectionBar.hidden = count === 0;
    replace(this.selectionBar, h('span', {}, t('library.selected', { count })),
      bulkActions({ files: () => this.files.filter((file) => this.selected.has(file.id)),
        categories: this.sidebarData?.categories || [], tree: this.tree, onDone: () => this.reloadAll() }),
      button(k('common.trash'), () => this.trashSelected(), { kind: 'danger' }),
      h('button', { type: 'button', onclick: () => { this.selected.clear(); this.renderGrid(); this.renderSelection(); } },
        t('library.clear_selection')));
  }

  async trashSelected() {
    const ids = [...this.selected];
    if (!this.settings.delete_no_confirm
      && !(await confirmAsk(t('library.trash_selected_confirm', { count: ids.length }), k('common.trash')))) {
      return;
    }
    const answer = await api.post('/api/files/trash/batch', { file_ids: ids });
    if (answer.trashed?.length) toast(t('library.trashed', { count: answer.trashed.length }), 'info');
    if (answer.errors?.length) {
      const reasons = answer.errors.map((e) => `${e.file_id}: ${t(TRASH_REASONS[e.reason] || k('trash.reason_unknown'))}`);
      toast(t('library.trash_errors', { list: reasons.join(', ') }));
    }
    this.forgetTotals();
    this.loadSidebar();
    this.loadPage();
  }

  reloadAll() {
    this.forgetTotals();
    this.loadSidebar();
    this.loadPage();
  }

  // New thumbnails for the files the filters show; the scan line counts them.
  async regenerateThumbs() {
    const s = this.state;
    const answer = await api.post('/api/library/regenerate-thumbs', { path: s.directory, tag: Number(s.tag) || null,
      category: Number(s.category) || null, filetype: s.filetype, favorite: Boolean(s.favorite), new_only: Boolean(s.new) });
    toast(t('grid.regenerating', { count: answer.affected }), 'info');
    pollScanSoon();
  }

  // A file opened by address that this page does not show: go to its page.
  async jumpToFile(id) {
    if (!this.files || this.files.some((file) => file.id === id)) return;
    const { offset, limit, include_total: total, ...filters } = pageQuery(this.state, false);
    const { position } = await api.get('/api/files/position', { ...filters, file_id: id });
    const page = pageOfPosition(position, this.state.limit);
    if (page && page !== this.state.page) navigate('library', stateToParams({ ...this.state, page }), { replace: true });
  }

  // --- toolbar ---------------------------------------------------------------

  buildToolbar() {
    this.search = h('input', { type: 'search', class: 'search', placeholder: t('library.search'),
      'aria-label': t('library.search') });
    let timer;
    this.search.addEventListener('input', () => {
      clearTimeout(timer);
      timer = setTimeout(() => this.go({ search: this.search.value.trim() }), SEARCH_PAUSE_MS);
    });
    this.sort = h('select', { 'aria-label': t('library.sort'), onchange: () => this.go({ sort: this.sort.value }) },
      SORTS.map((name) => h('option', { value: name }, t(SORT_LABELS[name]))));
    this.order = h('button', { type: 'button', class: 'order',
      onclick: () => this.go({ order: this.state.order === 'asc' ? 'desc' : 'asc' }) });
    this.limit = h('select', { 'aria-label': t('library.page_size'),
      onchange: () => this.go({ limit: Number(this.limit.value) }) },
    PAGE_SIZES.map((size) => h('option', { value: size }, t('library.per_page', { count: size }))));
    this.filtersToggle = h('button', { type: 'button', class: 'filters-toggle', 'aria-expanded': 'false',
      'aria-controls': 'library-filters', onclick: () => this.foldFilters(!this.filtersOpen()) },
    svgIcon('filter'), ` ${t('library.filters')}`);
    // Keyboard users pass the cards to reach the filters (narrow windows have the filter button first).
    const skip = h('button', { type: 'button', class: 'filters-skip link', onclick: () => this.focusFilters() },
      t('library.skip_to_filters'));
    replace(this.toolbar, this.filtersToggle, this.search, skip, this.sort, this.order, this.limit,
      h('span', { class: 'spacer' }),
      toolbarAction(k('library.mark_all_seen'), 'check', async () => {
        const answer = await api.post('/api/files/mark-all-seen');
        toast(t('library.marked_seen', { count: answer.marked }), 'info');
        this.loadSidebar();
        this.loadPage();
      }),
      toolbarAction(k('grid.regenerate_thumbs'), 'image', () => this.regenerateThumbs()),
      toolbarAction(k('library.rescan'), 'refresh', async () => {
        await api.post('/api/library/rescan', {});
        pollScanSoon();
        toast(t('library.rescan_started'), 'info');
      }));
    this.syncToolbar();
  }

  syncToolbar() {
    if (document.activeElement !== this.search) this.search.value = this.state.search;
    this.sort.value = this.state.sort;
    this.limit.value = String(this.state.limit);
    const descending = this.state.order === 'desc';
    const orderName = descending ? t('library.descending') : t('library.ascending');
    replace(this.order, h('span', { 'aria-hidden': 'true' }, descending ? '↓' : '↑'),
      h('span', { class: 'order-label' }, orderName));
    this.order.title = orderName;
    this.order.setAttribute('aria-pressed', String(descending));
    this.renderChips();
  }

  // --- the filter panel of narrow windows ---------------------------------------

  filtersOpen() {
    return this.layout.classList.contains('filters-open');
  }

  foldFilters(open) {
    this.layout.classList.toggle('filters-open', open);
    this.filtersToggle.setAttribute('aria-expanded', String(open));
  }

  focusFilters() {
    const first = this.sidebar.querySelector('.side-item, [role="treeitem"][tabindex="0"]');
    (first || this.sidebar).focus();
  }

  // A pick in the open panel of a narrow window folds it and shows the cards it selects.
  showResults() {
    const narrow = this.filtersOpen() && this.filtersToggle.offsetParent !== null;
    this.foldFilters(false);
    if (!narrow) return;
    window.scrollTo({ top: 0 });
    this.filtersToggle.focus({ preventScroll: true });
  }

  hasFilters() {
    return Object.keys(NO_FILTERS).some((name) => this.state[name]);
  }

  renderChips() {
    const s = this.state;
    const data = this.sidebarData;
    const tag = data?.tags.find((item) => String(item.id) === s.tag);
    const category = data?.categories.find((item) => String(item.id) === s.category);
    const chips = [
      s.search && [t('library.chip_search', { text: s.search }), { search: '' }],
      s.filetype && [s.filetype.toUpperCase().replaceAll(',', ', '), { filetype: '' }],
      s.directory && [t('library.chip_folder', { name: s.directory.split('/').filter(Boolean).pop() || '/' }),
        { directory: '' }],
      s.folder && [t('library.chip_folder', { name: s.folder }), { folder: '' }],
      s.tag && [t('library.chip_tag', { name: tag ? tag.name : s.tag }), { tag: '' }],
      s.category && [t('library.chip_category', { name: category ? category.name : s.category }), { category: '' }],
      s.favorite && [t('library.favorites'), { favorite: '' }],
      s.rating && [t('common.stars', { rating: s.rating }), { rating: '' }],
      s.new && [t('library.new'), { new: '' }],
      s.printed && [t('common.printed'), { printed: '' }],
      s.has_gcode && [t('library.has_gcode'), { has_gcode: '' }],
    ].filter(Boolean);
    replace(this.chips, chips.map(([label, change]) => h('button', { type: 'button', class: 'chip removable',
      title: t('library.remove_filter'), onclick: () => this.go(change) }, label, ' ×')),
    s.directory ? button(k('library.pin_folder'), () => this.togglePin(s.directory)) : null,
    chips.length > 1 ? h('button', { type: 'button', class: 'link', onclick: () => this.go(NO_FILTERS) },
      t('library.clear_filters')) : null);
  }

  // --- sidebar ---------------------------------------------------------------

  async loadSidebar() {
    try {
      const [data, tree, pins] = await Promise.all([api.get('/api/sidebar-data'), api.get('/api/folders/tree'),
        api.get('/api/folder-pins')]);
      Object.assign(this, { sidebarData: data, tree, pins });
      this.renderSidebar();
      this.renderChips();
    } catch (error) {
      showError(error);
    }
  }

  async togglePin(path) {
    const answer = await api.post('/api/folder-pins', { path });
    toast(t(answer.pinned ? k('library.pinned') : k('library.unpinned'), { path: answer.path }), 'info');
    this.loadSidebar();
  }

  renderSidebar() {
    const data = this.sidebarData;
    if (!data) return;
    const s = this.state;
    const c = data.counts;
    const item = (label, count, active, change, extra) => h('button', {
      type: 'button', class: 'side-item', 'aria-pressed': String(Boolean(active)), onclick: () => this.go(change),
    }, extra, h('span', { class: 'label' }, label), count === null || count === undefined ? null
      : h('span', { class: 'count' }, figure(count)));
    const section = (titleKey, items) => (items.length
      ? h('section', {}, h('h3', {}, t(titleKey)), items) : null);
    const showRatings = this.settings.show_ratings !== false;
    const refocus = this.keptFilterFocus();
    replace(this.sidebarFilters,
      h('button', { type: 'button', class: 'filters-close' }, t('library.show_results')),
      section(k('library.section_library'), [
        item(t('library.all'), c.total, !this.hasFilters(), NO_FILTERS),
        item(t('library.new'), c.new, s.new, { new: s.new ? '' : '1' }),
        item(t('library.favorites'), c.favorites, s.favorite, { favorite: s.favorite ? '' : '1' }),
        item(t('common.printed'), c.printed, s.printed, { printed: s.printed ? '' : '1' }),
        item(t('library.has_gcode'), c.has_gcode, s.has_gcode, { has_gcode: s.has_gcode ? '' : '1' }),
      ]),
      section(k('library.section_types'), FILE_TYPES.map((type) => item(type.toUpperCase(), c[TYPE_COUNTS[type]] ?? 0,
        s.filetype.split(',').includes(type), { filetype: toggleType(s.filetype, type) }))),
      showRatings ? section(k('common.rating'), ['5', '4', '3', '2', '1'].map((r) => item(
        stars(Number(r)), c.ratings?.[r] ?? 0, s.rating === r, { rating: s.rating === r ? '' : r }))) : null,
      section(k('common.tags'), data.tags.map((tag) => item(tagChip(tag), tag.count,
        s.tag === String(tag.id), { tag: s.tag === String(tag.id) ? '' : String(tag.id) }))),
      section(k('common.categories'), data.categories.map((cat) => item(cat.name, cat.count,
        s.category === String(cat.id), { category: s.category === String(cat.id) ? '' : String(cat.id) },
        categoryIcon(cat.icon)))),
      section(k('library.section_pins'), (this.pins || []).map((pin) => h('div', { class: 'pin-row' },
        item(pin.name || pin.path, pin.count, s.directory === pin.path, { directory: pin.path }),
        h('button', { type: 'button', class: 'icon', title: t('library.unpin'),
          onclick: (event) => run(event.currentTarget, () => this.togglePin(pin.path)) }, '×')))));
    refocus();
    this.treeSection.hidden = !this.tree?.length;
    this.folderTree.show(this.tree, s.directory);
  }

  // A filter chosen by keyboard keeps the focus while the filters are drawn again.
  keptFilterFocus() {
    const controls = () => [...this.sidebarFilters.querySelectorAll('button')];
    const at = controls().indexOf(document.activeElement);
    return () => { if (at >= 0) controls()[at]?.focus({ preventScroll: true }); };
  }

  // --- details ---------------------------------------------------------------

  syncDetails() {
    const id = this.state.file;
    if (this.details && this.details.id !== id) {
      const previous = this.details;
      this.details = null;
      previous.close();
    }
    if (!id || this.details) return;
    this.details = openDetails(Number(id), {
      onOpen: (otherId) => this.openFile(otherId),
      onClosed: (changed) => {
        if (this.details?.id === id) {
          this.details = null;
          navigate('library', stateToParams({ ...this.state, file: '' }));
        }
        // Focus goes back to the card that was opened, also once the page has been read again.
        if (!this.focusCard(id) || changed) this.focusAfterRender = { id, scrollY: window.scrollY };
        if (changed) {
          this.forgetTotals();
          this.loadSidebar();
          this.loadPage();
        }
      },
    });
    this.details.id = id;
  }
}

registerScreen('library', { navKey: k('nav.library'), mount: (root, params) => new LibraryScreen(root, params) });
