// Starts the page: language, navigation, the scan indicator in the header, the
// heartbeat, and the screen that the address names (the set-up on first start).
import { api } from './api.js';
import { h, replace } from './dom.js';
import { applyStatic, loadLanguage, pickLanguage, t } from './i18n.js';
import { navScreens, navigate, onRoute, parseHash, screenTitleKey, startRouter } from './router.js';
import { onScan, startScanMonitor } from './scan.js';
import { keepSettings } from './store.js';
import { svgIcon } from './icons.js';
import { followTopHeights, progressBar, showError, toast } from './ui.js';
import { finishedText, heldVisibility, scanEndMessage, scanShort, scanText, scanViewStep } from './components/scan_line.js';
import './screens/dashboard.js';
import './screens/library.js';
import './screens/folders.js';
import './screens/duplicates.js';
import './screens/trash.js';
import { startInboxBadge } from './screens/inbox.js';
import { databaseNotice } from './database_notice.js';
import './screens/tagging.js';
import './screens/transfer.js';
import './screens/settings.js';
import './screens/setup.js';
import './screens/toolbox.js';
import './screens/system.js';

const HEARTBEAT_MS = 30000;
const KNOWN_LANGUAGES = ['de', 'en'];

async function fetchJson(url) {
  const response = await fetch(url, { credentials: 'same-origin' });
  if (!response.ok) throw new Error(String(response.status));
  return response.json();
}

// A token given in the address has become a cookie; it must not stay visible.
function dropTokenFromAddress() {
  const params = new URLSearchParams(window.location.search);
  if (!params.has('token')) return;
  params.delete('token');
  const search = params.toString();
  window.history.replaceState(null, '', `${window.location.pathname}${search ? `?${search}` : ''}${window.location.hash}`);
}

async function chooseLanguage() {
  const settings = await api.get('/api/settings').catch(() => null);
  if (settings) keepSettings(settings);
  const available = await api.get('/api/languages')
    .then((list) => list.map((entry) => entry.code)).catch(() => KNOWN_LANGUAGES);
  await loadLanguage(pickLanguage(settings?.ui_language, navigator.languages, available), fetchJson);
}

// The header is one row at every width: where the navigation's links do not fit
// beside the brand, the badge and the scan state, they fold behind the menu
// button. The parts watched keep their size whichever way the links stand, so
// folding never asks for a further look.
function foldNavWhenFull(bar, nav) {
  const fit = () => {
    bar.classList.remove('nav-folded');
    bar.classList.toggle('nav-folded', nav.scrollWidth > nav.clientWidth);
  };
  window.addEventListener('resize', fit);
  if (typeof ResizeObserver === 'function') {
    const watch = new ResizeObserver(fit);
    for (const part of bar.querySelectorAll('.brand, .inbox-badge, .scan-status')) watch.observe(part);
  }
  fit();
}

// On a narrow window the navigation folds behind a menu button.
function buildNav() {
  const nav = document.getElementById('nav');
  const bar = document.getElementById('topbar');
  const toggle = document.getElementById('nav-toggle');
  const links = navScreens().map((screen) => h('a', { href: `#/${screen.name}`, 'data-screen': screen.name },
    t(screen.navKey)));
  replace(nav, links);
  const fold = (open) => {
    bar.classList.toggle('nav-open', open);
    toggle.setAttribute('aria-expanded', String(open));
  };
  replace(toggle, svgIcon('menu'), h('span', {}, t('nav.menu')));
  foldNavWhenFull(bar, nav);
  toggle.addEventListener('click', () => fold(!bar.classList.contains('nav-open')));
  // Escape folds the open menu and gives the focus back to its button.
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || !bar.classList.contains('nav-open') || document.querySelector('dialog[open]')) return;
    fold(false);
    if (toggle.offsetParent !== null) toggle.focus();
  });
  // A screen chosen from the navigation takes the focus: the folded menu hides
  // the link that had it, and the next Tab goes on inside the new screen.
  const screen = document.getElementById('screen');
  let focusScreen = false;
  const takeFocus = () => screen.focus({ preventScroll: true });
  for (const link of links) {
    link.addEventListener('click', () => {
      if (link.getAttribute('href') !== window.location.hash) {
        focusScreen = true;
        return;
      }
      fold(false);
      takeFocus();
    });
  }
  onRoute((name) => {
    fold(false);
    const titleKey = screenTitleKey(name);
    document.title = titleKey ? t('app.screen_title', { screen: t(titleKey) }) : t('app.title');
    if (focusScreen) takeFocus();
    focusScreen = false;
    for (const link of links) {
      if (link.dataset.screen === name) link.setAttribute('aria-current', 'page');
      else link.removeAttribute('aria-current');
    }
  });
}

// The skip link leads to the screen's main content (the first card of the
// library); "/" leads to the screen's search field.
function followKeys() {
  const screen = document.getElementById('screen');
  document.querySelector('.skip-link').addEventListener('click', (event) => {
    event.preventDefault();
    const target = screen.querySelector('[data-skip-target]');
    const first = target?.querySelector('.card-open');
    (first || target || screen).focus();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key !== '/' || event.ctrlKey || event.metaKey || event.altKey) return;
    const typing = event.target.closest('input, textarea, select, [contenteditable]');
    if (typing || document.querySelector('dialog[open]')) return;
    const search = screen.querySelector('input[type="search"]');
    if (!search) return;
    event.preventDefault();
    search.focus();
  });
}

// The header's scan state in its short form, the whole text beside it for screen
// readers and as its title (with the file being read).
function headerScanParts(short, whole, { file = '', bar = null } = {}) {
  return [h('span', { class: 'scan-text', 'aria-hidden': 'true', title: file ? `${whole}\n${file}` : whole }, short),
    h('span', { class: 'sr-only' }, whole), bar];
}

function followScans() {
  const banner = document.getElementById('banner');
  const status = heldVisibility(document.getElementById('scan-status'));
  onScan((event) => {
    const step = scanViewStep(event);
    const { progress } = event;
    if (step === 'starting') status.show(...headerScanParts(t('scan.short_starting'), t('scan.starting')));
    if (step === 'running') {
      const whole = scanText(progress);
      status.show(...headerScanParts(scanShort(progress), whole, { file: progress.current_file || '',
        bar: progressBar(progress.processed, progress.phase === 'discovery' ? 0 : progress.total_files, whole) }));
    }
    if (step === 'finished') status.settle(...headerScanParts(t('scan.short_finished'), scanEndMessage(progress).text));
    if (step === 'idle') status.hide();
    if (event.finished) {
      const { text, kind } = scanEndMessage(event.finished);
      toast(text, kind);
    }
    if ('connected' in event) {
      banner.hidden = event.connected;
      if (!event.connected) banner.textContent = t('error.connection_lost', { detail: event.error.message });
    }
  });
  startScanMonitor();
  setInterval(() => api.post('/api/heartbeat').catch(() => {}), HEARTBEAT_MS);
}

function showAccessDenied(error) {
  replace(document.getElementById('screen'), h('div', { class: 'page' }, h('h1', {}, t('access.title')),
    h('p', { class: 'error' }, error.message), h('p', {}, t('access.hint'))));
}

async function boot() {
  window.addEventListener('error', (event) => toast(t('error.unexpected', { message: event.message })));
  window.addEventListener('unhandledrejection', (event) => showError(event.reason));
  dropTokenFromAddress();
  await chooseLanguage();
  applyStatic(document);
  let health = null;
  try {
    health = await api.get('/api/health');
  } catch (error) {
    if (error.status === 403) {
      showAccessDenied(error);
      return;
    }
    showError(error);
  }
  const notice = databaseNotice(health);
  if (notice) document.getElementById('banner').after(notice);
  buildNav();
  followTopHeights();
  followKeys();
  followScans();
  startInboxBadge(document.getElementById('inbox-badge'));
  if (health?.first_start && !parseHash(window.location.hash).name) navigate('setup', {}, { replace: true });
  startRouter(document.getElementById('screen'), 'dashboard');
}

boot();
