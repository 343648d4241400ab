// Shared pieces of every screen: messages, busy buttons, dialogs, stars,
// progress bars, badges and thumbnails.
import { h, localUrl } from './dom.js';
import { svgIcon } from './icons.js';
import { k, t } from './i18n.js';

export const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// The messages lie over the page in the window's lower right corner (across a
// narrow window's width), so that one coming or going moves nothing. Each open
// dialog has a place of its own for the messages raised while it is the topmost
// one; what was shown before it waits beneath it (app.css), and a closing
// dialog hands its messages on. An error stays until it is dismissed.
const INFO_MS = 5000;

function messageHost() {
  const dialog = [...document.querySelectorAll('dialog[open]')].pop();
  const own = dialog?.querySelector(':scope > .toasts');
  if (own) return own;
  const page = document.getElementById('toasts');
  if (page) keepPageRoom(page);
  return page;
}

// What scrolls beneath the messages keeps room at its end as high as they lie over
// it, so that anything they cover can be scrolled out from under them. The room
// shrinks only while the end is out of view: a view scrolled to its end would move
// otherwise. `room` gives the height needed, `atEnd(room)` whether the end is seen.
function keepRoom(box, scroller, { room, atEnd, apply }) {
  let kept = 0;
  const fit = () => {
    const need = box.childElementCount ? Math.max(0, Math.ceil(room())) : 0;
    if (need === kept || (need < kept && atEnd(kept))) return;
    kept = need;
    apply(need);
  };
  new ResizeObserver(fit).observe(box);
  scroller.addEventListener('scroll', fit, { passive: true });
}

function keepPageRoom(box) {
  if (box.dataset.room || typeof ResizeObserver !== 'function') return;
  box.dataset.room = 'kept';
  const page = document.documentElement;
  keepRoom(box, window, {
    room: () => window.innerHeight - box.getBoundingClientRect().top,
    atEnd: (kept) => window.scrollY + window.innerHeight > page.scrollHeight - kept - 1,
    apply: (px) => page.style.setProperty('--message-room', `${px}px`),
  });
}

// A dialog makes room only while it scrolls: one that grew would move on the screen.
function keepDialogRoom(dialog, box) {
  if (typeof ResizeObserver !== 'function') return;
  keepRoom(box, dialog, {
    room: () => (dialog.scrollHeight > dialog.clientHeight
      ? dialog.getBoundingClientRect().bottom - box.getBoundingClientRect().top : 0),
    atEnd: (kept) => dialog.scrollTop + dialog.clientHeight > dialog.scrollHeight - kept - 1,
    apply: (px) => dialog.style.setProperty('--dialog-message-room', `${px}px`),
  });
}

// The header's height as drawn, for what sticks under it while the page
// scrolls (the open menu of a narrow window makes it higher; app.css).
export function followTopHeights() {
  const header = document.getElementById('topbar');
  if (!header || typeof ResizeObserver !== 'function') return;
  const measure = () => {
    document.documentElement.style.setProperty('--bar-h', `${header.getBoundingClientRect().height}px`);
  };
  // The border box: the folded header draws the same height with other padding.
  new ResizeObserver(measure).observe(header, { box: 'border-box' });
  measure();
}

// A message: its text is what a screen reader announces, its close button a
// control of its own beside it.
export function toast(message, kind = 'error') {
  const box = messageHost();
  if (!box) return;
  const item = h('div', { class: `toast ${kind}` },
    h('span', { class: 'toast-text', role: kind === 'error' ? 'alert' : 'status' }, String(message)),
    h('button', { type: 'button', class: 'icon', 'aria-label': t('common.close'), onclick: () => item.remove() },
      '×'));
  box.append(item);
  if (kind !== 'error') countDown(item);
}

// Information goes after a while of being seen: not while a dialog lies over it
// (the dialog's closing starts the while again) nor while its button has the focus.
function countDown(item) {
  clearTimeout(item.countdown);
  item.countdown = setTimeout(() => {
    const seen = item.checkVisibility?.({ visibilityProperty: true }) ?? item.isConnected;
    if (!seen) return;
    if (item.contains(document.activeElement)) countDown(item);
    else item.remove();
  }, INFO_MS);
}

export function showError(error) {
  toast(error?.message || String(error));
}

// Runs an action with its button disabled; a failure shows its detail text.
// A disabled button loses the focus: it gets it back when it is still shown.
export async function run(button, action) {
  const hadFocus = Boolean(button) && document.activeElement === button;
  if (button) button.disabled = true;
  try {
    return await action();
  } catch (error) {
    showError(error);
    return undefined;
  } finally {
    if (button) button.disabled = false;
    const lost = !document.activeElement || document.activeElement === document.body;
    if (hadFocus && lost && button.isConnected) button.focus();
  }
}

export function button(labelKey, action, { kind = '', title } = {}) {
  const el = h('button', { type: 'button', class: kind, title: title && t(title) }, t(labelKey));
  el.addEventListener('click', () => run(el, () => action(el)));
  return el;
}

let dialogCount = 0;

// A modal dialog named by its title; Esc and the × close it.
export function modal({ title, body, actions = [], wide = false, onClose }) {
  dialogCount += 1;
  const titleId = `dialog-title-${dialogCount}`;
  const dialog = h('dialog', { class: wide ? 'modal wide' : 'modal', 'aria-labelledby': titleId },
    h('header', {}, h('h2', { id: titleId }, title),
      h('button', { class: 'icon', 'aria-label': t('common.close'), onclick: () => dialog.close() }, '×')),
    h('div', { class: 'modal-body' }, body),
    actions.length ? h('footer', {}, actions) : null);
  const messages = h('div', { class: 'toasts' });
  dialog.append(messages);
  keepDialogRoom(dialog, messages);
  dialog.addEventListener('close', () => {
    dialog.remove();
    const next = messageHost();
    next?.append(...messages.children);
    for (const item of next?.querySelectorAll(':scope > .toast:not(.error)') || []) countDown(item);
    onClose?.();
  });
  document.body.append(dialog);
  dialog.showModal();
  return dialog;
}

export function confirmAsk(message, okKey = k('common.ok')) {
  return new Promise((resolve) => {
    let answer = false;
    const ok = h('button', { class: 'danger', onclick: () => { answer = true; dialog.close(); } }, t(okKey));
    const cancel = h('button', { onclick: () => dialog.close() }, t('common.cancel'));
    const dialog = modal({ title: t('common.confirm'), body: h('p', {}, message), actions: [cancel, ok],
      onClose: () => resolve(answer) });
    ok.focus();
  });
}

// The stars of a rating: a picture, or with `onSet` a group of five radios that the
// arrow keys move through (one of them in the tab order) and Enter or a click sets;
// the set star once more clears the rating. onSet(rating, star) gets the star pressed.
export function stars(rating, onSet) {
  const current = rating || 0;
  const label = t('details.rating_value', { rating: current });
  if (!onSet) {
    return h('span', { class: 'stars', role: 'img', 'aria-label': label }, Array.from({ length: 5 },
      (_, index) => h('span', { class: index < current ? 'star on' : 'star' }, '★')));
  }
  const radios = Array.from({ length: 5 }, (_, index) => {
    const star = index + 1;
    return h('button', { type: 'button', class: star <= current ? 'star on' : 'star', role: 'radio',
      'aria-checked': String(star === current), tabindex: star === Math.max(current, 1) ? '0' : '-1',
      'data-star': star, title: t('common.stars', { rating: star }), 'aria-label': t('common.stars', { rating: star }),
      onclick: (event) => run(event.currentTarget, () => onSet(star === current ? 0 : star, star)) }, '★');
  });
  const box = h('span', { class: 'stars', role: 'radiogroup', 'aria-label': label }, radios);
  box.addEventListener('focusin', (event) => {
    for (const radio of radios) radio.tabIndex = radio === event.target ? 0 : -1;
  });
  box.addEventListener('keydown', (event) => {
    const index = radios.indexOf(event.target);
    const next = starKeyTarget(event.key, index, radios.length);
    if (index < 0 || next === null) return;
    event.preventDefault();
    radios[next].focus();
  });
  return box;
}

const STAR_STEPS = { ArrowRight: 1, ArrowUp: 1, ArrowLeft: -1, ArrowDown: -1 };

// The star that a key leads to from star `index` (0-based) of `count`, or null.
export function starKeyTarget(key, index, count) {
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  if (!(key in STAR_STEPS)) return null;
  return (index + STAR_STEPS[key] + count) % count;
}

// A bar of `value` out of `max`, named by `label`; without a length (max not
// above 0) it runs without a figure, as a bar of unknown length says nothing of how far it is.
export function progressBar(value, max, label = t('common.progress')) {
  const known = Number(max) > 0;
  const now = Math.min(Math.max(Number(value) || 0, 0), known ? Number(max) : 0);
  const bar = h('div', { class: known ? 'progress' : 'progress running', role: 'progressbar', 'aria-label': label,
    ...(known ? { 'aria-valuemin': 0, 'aria-valuemax': Number(max), 'aria-valuenow': now } : {}) },
  h('div', { class: 'fill' }));
  if (known) bar.firstChild.style.width = `${(100 * now) / Number(max)}%`;
  return bar;
}

export function typeBadge(fileType) {
  const type = String(fileType || 'stl').toLowerCase();
  return h('span', { class: `badge type-${type.replace(/[^a-z0-9]/g, '')}` }, type.toUpperCase());
}

export function thumbnail(url, alt = '') {
  const src = localUrl(url);
  return src
    ? h('img', { src, alt, loading: 'lazy', decoding: 'async' })
    : h('div', { class: 'no-thumb', 'aria-hidden': 'true' }, '⬡');
}

// A category icon is an emoji text, or "cached:<id>" for a downloaded SVG.
export function categoryIcon(icon) {
  const cached = /^cached:(\d+)$/.exec(String(icon || ''));
  if (cached) return h('img', { class: 'cat-icon', src: `/api/icons/${cached[1]}.svg`, alt: '' });
  return h('span', { class: 'cat-icon' }, icon || svgIcon('folder'));
}

export function tagChip(tag, extra) {
  const chip = h('span', { class: 'chip' }, tag.name, extra);
  if (/^(#[0-9a-f]{3,8}|[a-z]{3,20})$/i.test(tag.color || '')) chip.style.borderColor = tag.color;
  return chip;
}

export function emptyState(key) {
  return h('p', { class: 'empty' }, t(key));
}

export function field(labelKey, control, hintKey) {
  return h('label', { class: 'field' }, h('span', {}, t(labelKey)), control,
    hintKey ? h('small', {}, t(hintKey)) : null);
}
