// First start: pick library folders through the folder browser, see the scan
// begin and the slicers that were found, then finish the set-up.
import { api } from '../api.js';
import { h, replace } from '../dom.js';
import { k, t } from '../i18n.js';
import { navigate, registerScreen } from '../router.js';
import { folderBrowser } from '../components/folder_browser.js';
import { button, showError } from '../ui.js';
import { libraryFolders } from './folders.js';

const DETECT_POLL_MS = 2000;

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

registerScreen('setup', {
  mount(root) {
    const folders = libraryFolders();
    root.append(h('div', { class: 'page setup' },
      h('h1', {}, t('setup.title')),
      h('p', {}, t('setup.intro')),
      h('section', {}, h('h2', {}, t('setup.step_folders')), h('p', { class: 'muted' }, t('setup.folders_hint')),
        folderBrowser({ onAdded: () => folders.reload().catch(showError) })),
      h('section', {}, h('h2', {}, t('setup.added_folders')), folders.element),
      h('section', {}, h('h2', {}, t('setup.step_slicers')), slicerList(),
        h('p', { class: 'muted' }, t('setup.slicers_hint'))),
      h('div', { class: 'row end' }, button(k('setup.finish'), async () => {
        await api.post('/api/setup-complete');
        navigate('library');
      }, { kind: 'primary' }))));
  },
});
