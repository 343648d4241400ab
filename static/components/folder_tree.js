// The sidebar's folder tree as one keyboard tree: one item per folder, one Tab
// stop for the whole tree, each item saying whether it is open and which folder
// the listing shows. Arrows move, open and close, Enter or a click lists the
// folder. A folder's figure (the route's) is the number of models its listing
// shows; the tree is drawn anew only when its data changes.
import { h, replace } from '../dom.js';
import { formatNumber } from '../format.js';
import { currentLanguage, k, t } from '../i18n.js';

// A figure as the page's language writes it, and for screen readers what it counts.
const countText = (key, count) => h('span', { class: key === 'count' ? 'count' : 'badge new' },
  h('span', { 'aria-hidden': 'true' }, formatNumber(count, currentLanguage())),
  h('span', { class: 'sr-only' }, t(key === 'count' ? k('library.folder_models') : k('library.folder_new'), { count })));

export function folderTree({ onPick, labelledBy }) {
  const element = h('ul', { class: 'folder-tree', role: 'tree', 'aria-labelledby': labelledBy });
  let shownText = '';
  let directory = '';
  // Folders the user opened (true) or closed (false); the others follow the default.
  const chosen = new Map();
  const items = () => [...element.querySelectorAll('[role="treeitem"]')];
  const visibleItems = () => items().filter((item) => !item.closest('[role="group"][hidden]'));
  const itemOf = (path) => items().find((item) => item.dataset.path === path);
  // An item is its folder's row; the group of its subfolders follows it.
  const parentOf = (item) => item.closest('[role="group"]')?.previousElementSibling ?? null;

  const setOpen = (item, open) => {
    if (!item.hasAttribute('aria-expanded')) return;
    item.setAttribute('aria-expanded', String(open));
    item.nextElementSibling.hidden = !open;
    chosen.set(item.dataset.path, open);
  };

  // The one item in the tab order: the listed folder where it shows, else the first.
  const settleTabStop = (preferred) => {
    const shown = visibleItems();
    const stop = shown.includes(preferred) ? preferred
      : shown.find((item) => item.getAttribute('aria-selected') === 'true') || shown[0];
    for (const item of items()) item.tabIndex = item === stop ? 0 : -1;
  };

  const moveTo = (item) => {
    if (!item) return;
    settleTabStop(item);
    item.focus();
  };

  // The item names itself from its row's text: a group inside it would join its name.
  const itemFor = (node, level, position, siblings) => {
    const hasChildren = Boolean(node.children?.length);
    const defaultOpen = level === 1 || directory === node.path || directory.startsWith(`${node.path}/`);
    const open = chosen.get(node.path) ?? defaultOpen;
    const item = h('div', { class: `tree-row${node.exists === false ? ' missing' : ''}`, role: 'treeitem',
      'data-path': node.path, title: node.path, tabindex: '-1', 'aria-level': level, 'aria-posinset': position,
      'aria-setsize': siblings, 'aria-selected': String(directory === node.path),
      'aria-expanded': hasChildren ? String(open) : null },
    h('span', { class: 'twisty', 'aria-hidden': 'true' }, hasChildren ? '▸' : ''),
    h('span', { class: 'label' }, node.name || node.path),
    node.new_count ? countText('new', node.new_count) : null,
    countText('count', node.count));
    return h('li', { role: 'none' }, item, hasChildren ? itemsOf(node.children, level + 1, { hidden: !open }) : null);
  };
  const itemsOf = (nodes, level, props) => h('ul', { role: 'group', ...props },
    nodes.map((node, at) => itemFor(node, level, at + 1, nodes.length)));

  element.addEventListener('click', (event) => {
    const item = event.target.closest('[role="treeitem"]');
    if (!item) return;
    if (event.target.closest('.twisty') && item.hasAttribute('aria-expanded')) {
      setOpen(item, item.getAttribute('aria-expanded') !== 'true');
      moveTo(item);
      return;
    }
    moveTo(item);
    onPick(item.dataset.path);
  });

  element.addEventListener('keydown', (event) => {
    const item = event.target.closest('[role="treeitem"]');
    if (!item || event.altKey || event.ctrlKey || event.metaKey) return;
    const shown = visibleItems();
    const at = shown.indexOf(item);
    const open = item.getAttribute('aria-expanded');
    const parent = parentOf(item);
    const actions = {
      ArrowDown: () => moveTo(shown[at + 1]),
      ArrowUp: () => moveTo(shown[at - 1]),
      Home: () => moveTo(shown[0]),
      End: () => moveTo(shown[shown.length - 1]),
      ArrowRight: () => (open === 'false' ? setOpen(item, true) : open === 'true' && moveTo(shown[at + 1])),
      ArrowLeft: () => (open === 'true' ? setOpen(item, false) : moveTo(parent)),
      Enter: () => onPick(item.dataset.path),
      ' ': () => onPick(item.dataset.path),
    };
    if (!actions[event.key]) return;
    event.preventDefault();
    actions[event.key]();
  });

  element.addEventListener('focusin', (event) => {
    const item = event.target.closest('[role="treeitem"]');
    if (item) settleTabStop(item);
  });

  // Marks the listed folder and opens the folders on the way to it.
  function select(listed) {
    directory = listed || '';
    for (const item of items()) {
      const path = item.dataset.path;
      item.setAttribute('aria-selected', String(path === directory));
      const onTheWay = path === directory || directory.startsWith(`${path}/`);
      if (onTheWay && item.getAttribute('aria-expanded') === 'false') setOpen(item, true);
    }
    settleTabStop(element.contains(document.activeElement) ? document.activeElement : null);
  }

  // Shows `tree` (the route's answer) with `listed` as the listed folder.
  function show(tree, listed) {
    const text = JSON.stringify(tree || []);
    if (text === shownText) {
      select(listed);
      return;
    }
    shownText = text;
    directory = listed || '';
    const focused = element.contains(document.activeElement) ? document.activeElement.dataset.path : null;
    const roots = tree || [];
    replace(element, roots.map((node, at) => itemFor(node, 1, at + 1, roots.length)));
    const again = focused ? itemOf(focused) : null;
    settleTabStop(again);
    again?.focus({ preventScroll: true });
  }

  return { element, show, select };
}
