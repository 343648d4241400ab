// Shared pieces of every screen: messages, busy buttons, dialogs, stars,
// progress bars, badges and thumbnails.
import { h, localUrl } from './dom.js';
import { svgIcon } from './icons.js';
import { k, t } from './i18n.js';

export const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// An open modal dialog lies above everything else on the page: the messages move
// under the title bar of the topmost one while it is open, and back under the
// page's header when it closes.
let titleBarWatch = null;

function raiseToasts() {
  const box = document.getElementById('toasts');
  if (!box) return null;
  const titleBar = [...document.querySelectorAll('dialog[open]')].pop()?.querySelector('header');
  if (titleBar && box.previousElementSibling !== titleBar) {
    titleBar.after(box);
    stickUnder(box, titleBar);
  }
  if (!titleBar && box.parentElement !== document.body) returnToasts(box);
  return box;
}

// In a dialog the messages stick under its title bar as it is drawn.
function stickUnder(box, titleBar) {
  const place = () => box.style.setProperty('--dialog-bar-h', `${titleBar.getBoundingClientRect().height}px`);
  titleBarWatch?.disconnect();
  titleBarWatch = typeof ResizeObserver === 'function' ? new ResizeObserver(place) : null;
  titleBarWatch?.observe(titleBar);
  place();
}

function returnToasts(box) {
  titleBarWatch?.disconnect();
  titleBarWatch = null;
  const header = document.getElementById('topbar');
  if (header) header.after(box);
  else document.body.append(box);
}

// The header and the message band below it stay on top while the page
// scrolls: the band lies under the header as drawn (the open menu of a narrow
// window makes it higher), and the sidebar sticks under both (app.css).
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

export function toast(message, kind = 'error') {
  const box = raiseToasts();
  if (!box) return;
  const item = h('div', { class: `toast ${kind}`, role: kind === 'error' ? 'alert' : 'status' },
    h('span', { title: message }, message),
    h('button', { class: 'icon', 'aria-label': t('common.close'), onclick: () => item.remove() }, '×'));
  box.append(item);
  setTimeout(() => item.remove(), kind === 'error' ? 15000 : 5000);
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
  dialog.addEventListener('close', () => {
    const box = document.getElementById('toasts');
    if (box && dialog.contains(box)) returnToasts(box);
    dialog.remove();
    raiseToasts();
    onClose?.();
  });
  document.body.append(dialog);
  dialog.showModal();
  raiseToasts();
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

// `label` names the bar for screen readers (the text shown beside it).
export function progressBar(value, max, label) {
  const bar = h('div', { class: 'progress', role: 'progressbar', 'aria-valuemin': 0,
    'aria-valuemax': max || 0, 'aria-valuenow': value || 0, 'aria-label': label }, h('div', { class: 'fill' }));
  bar.firstChild.style.width = `${max > 0 ? Math.min(100, (100 * value) / max) : 0}%`;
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
