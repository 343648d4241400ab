// First start: pick library folders through the folder browser, see the scan
// run and its result (how many models were indexed, which files could not be
// read), see the slicers that were found, then finish the set-up.
import { api } from '../api.js';
import { h, replace } from '../dom.js';
import { formatNumber } from '../format.js';
import { currentLanguage, k, t } from '../i18n.js';
import { navigate, registerScreen } from '../router.js';
import { folderBrowser } from '../components/folder_browser.js';
import { scanLine } from '../components/scan_line.js';
import { unreadableFiles } from '../file_state.js';
import { button, showError } from '../ui.js';
import { libraryFolders } from './folders.js';

const DETECT_POLL_MS = 2000;
const NAMED_UNREADABLE = 10;

function slicerList() {
  const box = h('div', { class: 'slicer-found' }, h('p', { class: 'muted' }, t('settings.detecting')));
  const follow = async () => {
    const status = await api.get('/api/slicers/detect-status');
    if (!status.finished && box.isConnected) {
      setTimeout(() => follow().catch(showError), DETECT_POLL_MS);
      return;
    }
    replace(box, status.slicers.length
      ? h('ul', {}, status.slicers.map((slicer) => h('li', {}, `${slicer.icon || ''} ${slicer.name}`,
        h('span', { class: 'muted path' }, slicer.path))))
      : h('p', { class: 'muted' }, t('setup.slicers_none')));
  };
  follow().catch(showError);
  return box;
}

async function finishSetup() {
  await api.post('/api/setup-complete');
  navigate('library');
}

// "29 models indexed, 1 could not be read: empty.stl" (the files the database check counts as unreadable)
// and the way into the library.
async function scanResult(box) {
  const [folders, unreadable] = await Promise.all([api.get('/api/library/folders'), unreadableFiles(api)]);
  const locale = currentLanguage();
  const files = folders.reduce((sum, folder) => sum + (Number(folder.file_count) || 0), 0);
  const indexed = Math.max(0, files - unreadable.length);
  const names = unreadable.slice(0, NAMED_UNREADABLE).map((file) => file.filename);
  if (unreadable.length > NAMED_UNREADABLE) names.push('…');
  box.hidden = false;
  box.classList.toggle('has-unreadable', unreadable.length > 0);
  replace(box,
    h('p', {}, h('strong', {}, t('setup.result_indexed', { count: formatNumber(indexed, locale) })),
      unreadable.length ? t('setup.result_unreadable', { count: formatNumber(unreadable.length, locale),
        list: names.join(', ') }) : null),
    h('div', { class: 'row' }, button(k('setup.open_library'), finishSetup, { kind: 'primary' })));
}

registerScreen('setup', {
  titleKey: k('setup.title'),
  mount(root) {
    const folders = libraryFolders();
    const result = h('div', { class: 'scan-result', role: 'status', hidden: true });
    const scan = scanLine({ onFinished: () => scanResult(result).catch(showError) });
    root.append(h('div', { class: 'page setup' },
      h('h1', {}, t('setup.title')),
      h('p', {}, t('setup.intro')),
      h('section', {}, h('h2', {}, t('setup.step_folders')), h('p', { class: 'muted' }, t('setup.folders_hint')),
        folderBrowser({ onAdded: () => folders.reload().catch(showError) })),
      h('section', {}, h('h2', {}, t('setup.added_folders')), scan.element, result, folders.element),
      h('section', {}, h('h2', {}, t('setup.step_slicers')), slicerList(),
        h('p', { class: 'muted' }, t('setup.slicers_hint'))),
      h('div', { class: 'row end' }, button(k('setup.finish'), finishSetup, { kind: 'primary' }))));
    return { unmount: scan.stop };
  },
});
