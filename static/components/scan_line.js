// The line that says a scan runs: shown from the moment a scan is asked for
// until it has ended, and for at least MIN_SHOWN_MS, so that a scan of a few
// files is seen too. The header and the set-up and library screens show one.
import { h, replace } from '../dom.js';
import { formatNumber } from '../format.js';
import { currentLanguage, t } from '../i18n.js';
import { onScan } from '../scan.js';
import { progressBar } from '../ui.js';

export const MIN_SHOWN_MS = 2500;

// "Scanning <folder>: 3 / 8 · folder 1 of 2 · 1 error" of a running scan.
export function scanText(progress) {
  const locale = currentLanguage();
  const folderName = String(progress.folder || '').split('/').filter(Boolean).pop() || progress.folder || '';
  return [t('scan.running', { folder: folderName, processed: formatNumber(progress.processed, locale),
    total: formatNumber(progress.total_files, locale) }),
  progress.queue_total > 1 ? t('scan.queue', { done: progress.queue_done, total: progress.queue_total }) : '',
  progress.errors ? t('scan.errors', { count: progress.errors }) : ''].filter(Boolean).join(' · ');
}

// The short form of a running scan for the header: how much of it is done.
export function scanShort(progress) {
  const total = Number(progress.total_files) || 0;
  if (total <= 0) return t('scan.short_starting');
  const percent = Math.min(100, Math.floor((100 * (Number(progress.processed) || 0)) / total));
  return t('scan.short', { percent: formatNumber(percent, currentLanguage()) });
}

// Keeps `box` shown at least MIN_SHOWN_MS once shown: show() fills it, hide() hides it when its
// time is up, and settle() shows a last text for MIN_SHOWN_MS from now and then hides it.
export function heldVisibility(box) {
  let shownAt = 0;
  let timer = null;
  const hide = () => {
    if (box.hidden) return;
    clearTimeout(timer);
    timer = setTimeout(() => { box.hidden = true; }, Math.max(0, shownAt + MIN_SHOWN_MS - Date.now()));
  };
  const show = (...children) => {
    clearTimeout(timer);
    if (box.hidden) shownAt = Date.now();
    box.hidden = false;
    replace(box, ...children);
  };
  return {
    show,
    hide,
    settle(...children) {
      show(...children);
      shownAt = Date.now();
      hide();
    },
  };
}

// The scan line of a screen; `onFinished` gets the progress of every scan that ends.
// Returns the element and `stop`, which ends the following.
export function scanLine({ onFinished } = {}) {
  const element = h('div', { class: 'scan-line', role: 'status', hidden: true });
  const view = heldVisibility(element);
  let following = false;
  const stop = onScan((event) => {
    if (event.requested) {
      following = true;
      view.show(h('span', {}, t('scan.starting')), h('div', { class: 'progress running' }, h('div', { class: 'fill' })));
    }
    if (event.progress?.running) {
      following = true;
      view.show(h('span', { class: 'scan-text', title: event.progress.current_file || '' }, scanText(event.progress)),
        progressBar(event.progress.processed, event.progress.total_files, scanText(event.progress)));
    }
    if (event.finished) {
      if (following) view.settle(h('span', {}, t('scan.finished')));
      following = false;
      onFinished?.(event.finished);
    }
  });
  return { element, stop };
}
