// The line that says a scan runs: shown from the moment a scan is asked for
// until it has ended, and for at least MIN_SHOWN_MS, so that a scan of a few
// files is seen too. The header and the set-up and library screens show one.
import { h, replace } from '../dom.js';
import { formatNumber } from '../format.js';
import { currentLanguage, serverText, t } from '../i18n.js';
import { onScan } from '../scan.js';
import { progressBar } from '../ui.js';

export const MIN_SHOWN_MS = 2500;

const folderNameOf = (progress) => String(progress.folder || '').split('/').filter(Boolean).pop()
  || progress.folder || '';

// "Scanning <folder>: 3 / 8 · folder 1 of 2 · 1 error" of a running scan. While
// the folder is still searched its total grows: the line says how many files
// were found so far, not "0 / <found so far>".
export function scanText(progress) {
  const locale = currentLanguage();
  const folder = folderNameOf(progress);
  const figures = progress.phase === 'discovery'
    ? t('scan.discovering', { folder, count: formatNumber(progress.total_files || 0, locale) })
    : t('scan.running', { folder, processed: formatNumber(progress.processed, locale),
      total: formatNumber(progress.total_files, locale) });
  return [figures,
    progress.queue_total > 1 ? t('scan.queue', { done: progress.queue_done, total: progress.queue_total }) : '',
    progress.errors ? t('scan.errors', { count: progress.errors }) : ''].filter(Boolean).join(' · ');
}

// The short form of a running scan for the header: how much of it is done.
export function scanShort(progress) {
  const total = Number(progress.total_files) || 0;
  if (total <= 0 || progress.phase === 'discovery') return t('scan.short_starting');
  const percent = Math.min(100, Math.floor((100 * (Number(progress.processed) || 0)) / total));
  return t('scan.short', { percent: formatNumber(percent, currentLanguage()) });
}

// The message at a scan's end: that it finished, or, where the drive refused
// its writes (full, read-only), that failure as the server words it.
export function scanEndMessage(progress) {
  if (progress?.storage_error) return { text: serverText(progress.storage_error), kind: 'error' };
  return { text: finishedText(progress), kind: 'info' };
}

// The end of a run with the files it went through: all its folders', or the last folder's.
export function finishedText(progress) {
  const whole = Number(progress?.global_processed);
  const count = whole > 0 ? whole : Number(progress?.processed);
  if (!Number.isFinite(count) || count <= 0) return t('scan.finished');
  return t('scan.finished_count', { count: formatNumber(count, currentLanguage()) });
}

// What a view of the scan (the header's, a screen's line) does with one event
// of the scan monitor: 'starting' once a scan is asked for, 'running' with the
// figures of a running one, 'finished' at the answer that ends a run, 'idle'
// when no scan runs nor is awaited; null leaves the view as it is. The header
// and the lines take the same steps from the same answers, so they start and
// end together.
export function scanViewStep(event) {
  if (event.requested) return 'starting';
  if (!event.progress) return null;
  if (event.ending) return 'finished';
  if (event.progress.running) return 'running';
  return event.awaited ? null : 'idle';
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
    const step = scanViewStep(event);
    if (step === 'starting') {
      following = true;
      view.show(h('span', {}, t('scan.starting')), progressBar(0, 0, t('scan.starting')));
    } else if (step === 'running') {
      following = true;
      const text = scanText(event.progress);
      view.show(h('span', { class: 'scan-text', title: event.progress.current_file || '' }, text),
        progressBar(event.progress.processed, event.progress.phase === 'discovery' ? 0 : event.progress.total_files,
          text));
    } else if (step === 'finished') {
      if (following) view.settle(h('span', {}, scanEndMessage(event.progress).text));
      following = false;
    } else if (step === 'idle') {
      following = false;
      view.hide();
    }
    if (event.finished) onFinished?.(event.finished);
  });
  return { element, stop };
}
