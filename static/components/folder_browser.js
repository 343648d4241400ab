// A browser over the server's folders: quick links, a folder listing with the
// number of 3D files below each folder (asked again while it is being counted),
// the drive pre-scan's progress, and adding the shown folder to the library.
import { api } from '../api.js';
import { h, replace } from '../dom.js';
import { formatNumber } from '../format.js';
import { currentLanguage, k, serverText, t } from '../i18n.js';
import { pollScanSoon } from '../scan.js';
import { svgIcon } from '../icons.js';
import { button, emptyState, showError, sleep, toast } from '../ui.js';

const COUNT_WORKERS = 4;
const COUNT_RETRY_MS = 1500;
const COUNT_MAX_TRIES = 80;
const PRESCAN_POLL_MS = 2000;

function showCount(el, answer) {
  const locale = currentLanguage();
  if (answer.count === null || answer.count === undefined) el.textContent = t('browser.counting');
  else if (answer.partial) el.textContent = t('browser.count_partial', { count: formatNumber(answer.count, locale) });
  else el.textContent = t('browser.count', { count: formatNumber(answer.count, locale) });
}

export function folderBrowser({ onAdded } = {}) {
  const quick = h('nav', { class: 'quick-links', 'aria-label': t('browser.quick_links') });
  const pathInput = h('input', { type: 'text', class: 'path-input', 'aria-label': t('browser.path'),
    placeholder: t('browser.path') });
  const listing = h('div', { class: 'folder-list', role: 'list' });
  const prescan = h('p', { class: 'muted prescan', hidden: true });
  const root = h('div', { class: 'folder-browser' }, quick,
    h('div', { class: 'browser-main' },
      h('div', { class: 'row' }, pathInput, button(k('browser.go'), () => browse(pathInput.value.trim())),
        button(k('browser.add'), () => addFolder(current), { kind: 'primary' })),
      listing, prescan));
  let current = '';
  let generation = 0;

  pathInput.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') browse(pathInput.value.trim()).catch(showError);
  });

  async function browse(path) {
    const answer = await api.get('/api/browse', { path });
    current = answer.current;
    pathInput.value = current;
    const rows = answer.items.map((item) => {
      const count = h('span', { class: 'count' }, t('browser.counting'));
      return { path: item.path, count, el: h('div', { class: 'folder-row', role: 'listitem' },
        h('button', { type: 'button', class: 'link', onclick: () => browse(item.path).catch(showError) },
          svgIcon('folder'), ` ${item.name}`), count) };
    });
    // Every row of the list is an item of it, the way up and the note of an empty folder too.
    replace(listing,
      answer.parent ? h('div', { class: 'folder-row', role: 'listitem' }, h('button', { type: 'button', class: 'link',
        onclick: () => browse(answer.parent).catch(showError) }, svgIcon('up'), ` ${t('browser.up')}`)) : null,
      rows.length ? rows.map((row) => row.el)
        : h('div', { role: 'listitem' }, emptyState(k('browser.no_subfolders'))));
    loadCounts(rows);
  }

  async function loadCounts(rows) {
    const mine = ++generation;
    const queue = rows.map((row) => ({ ...row, tries: 0 }));
    const alive = () => mine === generation && root.isConnected;
    const worker = async () => {
      while (queue.length && alive()) {
        const row = queue.shift();
        try {
          const answer = await api.get('/api/browse/count', { path: row.path });
          if (!alive()) return;
          showCount(row.count, answer);
          if (answer.counting && row.tries < COUNT_MAX_TRIES) {
            row.tries += 1;
            queue.push(row);
            await sleep(COUNT_RETRY_MS);
          }
        } catch {
          row.count.textContent = '?';
        }
      }
    };
    await Promise.all(Array.from({ length: COUNT_WORKERS }, worker));
  }

  async function addFolder(path) {
    const entry = await api.post('/api/library/folders/add', { path });
    toast(t('browser.added', { path: entry.path }), 'info');
    pollScanSoon();
    onAdded?.(entry);
  }

  async function followPrescan() {
    do {
      const status = await api.get('/api/browse/prescan-status');
      prescan.hidden = !status.running;
      prescan.textContent = t('browser.prescan', { dirs: formatNumber(status.dirs, currentLanguage()),
        files: formatNumber(status.files, currentLanguage()), current: status.current });
      if (!status.running) return;
      await sleep(PRESCAN_POLL_MS);
    } while (root.isConnected);
  }

  async function start() {
    const links = await api.get('/api/browse/quick');
    replace(quick, links.map((link) => h('button', { type: 'button', class: 'side-item', title: link.path,
      onclick: () => browse(link.path).catch(showError) },
    svgIcon(link.icon), h('span', { class: 'label' }, serverText(link.name)))));
    await browse('');
    await followPrescan();
  }

  start().catch(showError);
  return root;
}
