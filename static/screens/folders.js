// Library folders: the registered folders with their figures, their order,
// rescanning and removing one (with the clean-up that follows), and adding more
// through the folder browser.
import { api } from '../api.js';
import { h, replace } from '../dom.js';
import { formatBytes, formatDate, formatNumber } from '../format.js';
import { currentLanguage, k, t } from '../i18n.js';
import { registerScreen } from '../router.js';
import { onScan, pollScanSoon } from '../scan.js';
import { throttledRefresh } from '../throttled_refresh.js';
import { folderBrowser } from '../components/folder_browser.js';
import { button, confirmAsk, emptyState, modal, showError, toast } from '../ui.js';

const CLEANING_POLL_MS = 2000;
// At most one reading of the figures a second while a scan brings rows.
const FIGURES_DELAY_MS = 1000;

export function libraryFolders() {
  const list = h('div', { class: 'library-folders' });
  const cleaning = h('p', { class: 'muted', hidden: true });
  const root = h('div', {}, list, cleaning);
  let folders = [];
  let cleaningTimer = null;

  const figuresText = (folder) => {
    const locale = currentLanguage();
    return t('folders.figures', { files: formatNumber(folder.file_count, locale),
      size: formatBytes(folder.total_size, locale), scanned: formatDate(folder.last_scan, locale) });
  };

  // The same folders in the same order (and state) only get their figures anew, so that
  // nothing under the user's hands is replaced while a scan runs.
  async function reload() {
    const previous = folders;
    folders = await api.get('/api/library/folders');
    const samePaths = previous.length === folders.length && folders.length > 0
      && folders.every((folder, index) => folder.path === previous[index].path
        && folder.exists === previous[index].exists);
    const shown = list.querySelectorAll('.folder-figures');
    if (samePaths && shown.length === folders.length) {
      folders.forEach((folder, index) => { shown[index].textContent = figuresText(folder); });
    } else {
      render();
    }
    await followCleaning();
  }

  function render() {
    replace(list, folders.length ? folders.map((folder, index) => h('div', { class: 'folder-card' },
      h('div', { class: 'folder-info' },
        h('strong', {}, folder.name || folder.path),
        h('div', { class: 'path' }, folder.path),
        h('div', { class: 'muted folder-figures' }, figuresText(folder)),
        folder.exists ? null : h('div', { class: 'error' }, t('folders.missing'))),
      h('div', { class: 'row' },
        orderButton(k('folders.up'), k('folders.up_title'), index, -1),
        orderButton(k('folders.down'), k('folders.down_title'), index, 1),
        button(k('folders.rescan'), async () => {
          await api.post('/api/library/rescan', { path: folder.path });
          pollScanSoon();
          toast(t('folders.rescan_started', { path: folder.path }), 'info');
        }),
        button(k('folders.remove'), () => remove(folder), { kind: 'danger' }))))
      : emptyState(k('folders.none')));
  }

  // Up and down are offered only where the folder can move that way.
  function orderButton(labelKey, titleKey, index, step) {
    const el = button(labelKey, () => move(index, step), { title: titleKey });
    const target = index + step;
    el.disabled = target < 0 || target >= folders.length;
    el.setAttribute('aria-label', t(titleKey));
    return el;
  }

  async function move(index, step) {
    const target = index + step;
    if (target < 0 || target >= folders.length) return;
    const order = folders.map((folder) => folder.path);
    [order[index], order[target]] = [order[target], order[index]];
    await api.put('/api/library/folders/reorder', { order });
    await reload();
  }

  async function remove(folder) {
    if (!(await confirmAsk(t('folders.remove_confirm', { path: folder.path }), k('folders.remove')))) return;
    await api.del('/api/library/folders', { path: folder.path });
    toast(t('folders.removed', { path: folder.path }), 'info');
    await reload();
  }

  async function followCleaning() {
    clearTimeout(cleaningTimer);
    const paths = await api.get('/api/library/cleaning');
    cleaning.hidden = !paths.length;
    cleaning.textContent = t('folders.cleaning', { list: paths.join(', ') });
    if (paths.length && root.isConnected) {
      cleaningTimer = setTimeout(() => followCleaning().then(() => !cleaning.hidden || reload()).catch(showError),
        CLEANING_POLL_MS);
    }
  }

  // The figures follow a running scan as its rows arrive, and are read once more at its end;
  // a list no longer shown stops following.
  let reading = false;
  const readAgain = () => {
    reading = true;
    reload().catch(showError).finally(() => { reading = false; });
  };
  const duringScan = throttledRefresh(readAgain, { delay: FIGURES_DELAY_MS, isBlocked: () => reading });
  const stopFollowing = onScan((event) => {
    if (!event.finished && !event.updates) return;
    if (!root.isConnected) {
      duringScan.stop();
      stopFollowing();
      return;
    }
    if (event.finished) duringScan.now();
    else if (event.updates) duringScan.soon();
  });
  reload().catch(showError);
  return { element: root, reload };
}

export function addFolderDialog(onAdded) {
  const dialog = modal({ title: t('folders.add_title'), wide: true,
    body: folderBrowser({ onAdded: (entry) => { onAdded?.(entry); dialog.close(); } }) });
}

registerScreen('folders', {
  navKey: k('nav.folders'),
  mount(root) {
    const folders = libraryFolders();
    root.append(h('div', { class: 'page' },
      h('div', { class: 'page-head' }, h('h1', {}, t('folders.title')),
        button(k('folders.add'), () => addFolderDialog(() => folders.reload().catch(showError)), { kind: 'primary' })),
      folders.element));
  },
});
