// The system panel: where Brimlow runs, the update check and installation with
// its progress, the desktop shortcut, restart and shutdown, and the way to the
// toolbox and the debug monitor.
import { api, openStream } from '../api.js';
import { h, replace } from '../dom.js';
import { compareVersions, formatBytes } from '../format.js';
import { currentLanguage, k, serverText, t } from '../i18n.js';
import { registerScreen } from '../router.js';
import { stopScanMonitor } from '../scan.js';
import { loadSettings } from '../store.js';
import { button, confirmAsk, progressBar, sleep, toast } from '../ui.js';

const SERVER_POLL_MS = 1000;
const SERVER_WAIT_TRIES = 90;
const PHASES = { download: k('system.phase_download'), preparing: k('system.phase_preparing'),
  done: k('system.phase_done') };

// After a restart or an update the page waits for the server and loads anew.
async function reloadWhenBack() {
  await sleep(2000);
  for (let i = 0; i < SERVER_WAIT_TRIES; i += 1) {
    try {
      await api.get('/api/health');
      window.location.reload();
      return;
    } catch {
      await sleep(SERVER_POLL_MS);
    }
  }
  toast(t('system.not_back'));
}

function showStopped() {
  stopScanMonitor();
  document.body.replaceChildren(h('main', { class: 'stopped' }, h('h1', {}, t('system.stopped_title')),
    h('p', {}, t('system.stopped'))));
}

function progressView(progress) {
  const phaseKey = PHASES[progress.phase];
  const locale = currentLanguage();
  return [phaseKey ? h('p', {}, t(phaseKey, { bytes: formatBytes(progress.bytes, locale),
    total: formatBytes(progress.total, locale) })) : null, progressBar(progress.bytes, progress.total)];
}

function updatePanel() {
  const box = h('div', { class: 'update', 'aria-live': 'polite' });

  // The installation answers once the package is ready; its progress comes as events meanwhile.
  const install = async (latest) => {
    const bar = h('div', {}, progressView({ phase: 'download', bytes: 0, total: 0 }));
    replace(box, h('p', {}, t('system.installing', { version: latest })), bar);
    const stop = openStream('/api/update/progress', (progress) => {
      if (progress && typeof progress === 'object') replace(bar, progressView(progress));
    });
    try {
      const answer = await api.post('/api/update/install');
      toast(answer?.message ? serverText(answer.message) : t('system.phase_done'), 'info');
      stop();
      await reloadWhenBack();
    } catch (error) {
      replace(box, h('p', { class: 'error' }, t('system.install_failed', { detail: error.message })));
    } finally {
      stop();
    }
  };

  const check = async () => {
    replace(box, h('p', { class: 'loading' }, t('system.checking')));
    const answer = await api.get('/api/check-update');
    if (!answer?.ok) {
      replace(box, h('p', { class: 'muted' }, t('system.update_unknown')));
      return;
    }
    const newer = compareVersions(answer.latest, answer.local) > 0;
    replace(box,
      h('p', {}, t(newer ? k('system.update_available') : k('system.update_current'),
        { latest: answer.latest, local: answer.local })),
      newer && answer.can_auto_update ? button(k('system.install'), async () => {
        if (await confirmAsk(t('system.install_confirm', { version: answer.latest }), k('system.install'))) {
          await install(answer.latest);
        }
      }, { kind: 'primary' }) : null,
      newer && !answer.can_auto_update ? h('p', { class: 'muted' }, t('system.update_manual')) : null);
  };

  return h('section', { class: 'settings-group' }, h('h2', {}, t('system.updates')),
    button(k('system.check_update'), check), box);
}

function placePanel() {
  const facts = h('dl', { class: 'facts' }, h('dd', { class: 'loading' }, t('common.loading')));
  Promise.all([api.get('/api/defender-status'), api.get('/api/health')])
    .then(([place, health]) => replace(facts,
      h('dt', {}, t('system.version')), h('dd', {}, health?.version ?? '–'),
      h('dt', {}, t('system.platform')), h('dd', {}, place?.platform ?? '–'),
      h('dt', {}, t('system.app_dir')), h('dd', { class: 'path' }, place?.app_dir ?? '–')))
    .catch((error) => replace(facts, h('dd', { class: 'error' }, error.message)));
  return h('section', { class: 'settings-group' }, h('h2', {}, t('system.place')), facts,
    h('div', { class: 'row' }, h('a', { class: 'button', href: '#/toolbox' }, t('toolbox.title')), debugEntry()));
}

// The debug monitor refuses to open while debug mode is off: the way to it is
// offered only then, and otherwise how to switch the mode on.
function debugEntry() {
  const entry = h('span', { class: 'debug-entry' });
  loadSettings(true).then((settings) => replace(entry, settings?.debug_enabled
    ? h('a', { class: 'button', href: '/debug', target: '_blank', rel: 'noopener' }, t('system.debug_page'))
    : h('span', { class: 'muted' }, t('system.debug_off', { group: t('settings.group_expert'),
      setting: t('settings.debug_enabled') }), ' ', h('a', { href: '#/settings' }, t('system.debug_to_settings')))))
    .catch((error) => replace(entry, h('span', { class: 'error' }, error.message)));
  return entry;
}

function processPanel() {
  return h('section', { class: 'settings-group' }, h('h2', {}, t('system.process')),
    h('div', { class: 'row' },
      button(k('system.shortcut'), async () => {
        const answer = await api.post('/api/create-shortcut');
        toast(t('system.shortcut_done', { path: answer.path }), 'info');
      }),
      button(k('system.restart'), async () => {
        if (!(await confirmAsk(t('system.restart_confirm'), k('system.restart')))) return;
        await api.post('/api/restart');
        toast(t('system.restarting'), 'info');
        await reloadWhenBack();
      }),
      button(k('system.shutdown'), async () => {
        if (!(await confirmAsk(t('system.shutdown_confirm'), k('system.shutdown')))) return;
        await api.post('/api/shutdown');
        showStopped();
      }, { kind: 'danger' })));
}

registerScreen('system', {
  navKey: k('system.nav'),
  mount(root) {
    root.append(h('div', { class: 'page system' }, h('h1', {}, t('system.title')),
      placePanel(), updatePanel(), processPanel()));
  },
});
