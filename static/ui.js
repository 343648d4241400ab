// Shared pieces of every screen: messages, busy buttons, dialogs, stars,
// progress bars, badges and thumbnails.
import { h, localUrl } from './dom.js';
import { svgIcon } from './icons.js';
import { k, t } from './i18n.js';

export const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

export function toast(message, kind = 'error') {
  const box = document.getElementById('toasts');
  if (!box) return;
  const item = h('div', { class: `toast ${kind}`, role: kind === 'error' ? 'alert' : 'status' },
    h('span', {}, message),
    h('button', { class: 'icon', 'aria-label': t('common.close'), onclick: () => item.remove() }, '×'));
  box.append(item);
  setTimeout(() => item.remove(), kind === 'error' ? 15000 : 5000);
}

export function showError(error) {
  toast(error?.message || String(error));
}

// Runs an action with its button disabled; a failure shows its detail text.
export async function run(button, action) {
  if (button) button.disabled = true;
  try {
    return await action();
  } catch (error) {
    showError(error);
    return undefined;
  } finally {
    if (button) button.disabled = false;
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
    dialog.remove();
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

export function stars(rating, onSet) {
  const box = h('span', { class: 'stars', role: onSet ? 'radiogroup' : 'img',
    'aria-label': t('details.rating_value', { rating: rating || 0 }) });
  for (let i = 1; i <= 5; i += 1) {
    const on = i <= (rating || 0);
    box.append(onSet
      ? h('button', { type: 'button', class: on ? 'star on' : 'star', title: t('common.stars', { rating: i }),
        onclick: (event) => run(event.currentTarget, () => onSet(i === rating ? 0 : i)) }, '★')
      : h('span', { class: on ? 'star on' : 'star' }, '★'));
  }
  return box;
}

export function progressBar(value, max) {
  const bar = h('div', { class: 'progress', role: 'progressbar', 'aria-valuemin': 0,
    'aria-valuemax': max || 0, 'aria-valuenow': value || 0 }, h('div', { class: 'fill' }));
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
