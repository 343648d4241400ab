// Screens are registered by name; the address's hash "#/<name>?<query>" picks
// one, so reload and Back keep the view. A screen that stays gets update().

const screens = new Map();
const listeners = new Set();
let container = null;
let fallback = '';
let current = { name: '', instance: null };

export function registerScreen(name, definition) {
  screens.set(name, { name, ...definition });
}

// The key of the words that name a screen (its title, else its navigation link).
export function screenTitleKey(name) {
  const screen = screens.get(name);
  return screen?.titleKey || screen?.navKey || '';
}

export function navScreens() {
  return [...screens.values()].filter((screen) => screen.navKey);
}

export function parseHash(hash) {
  const text = String(hash || '').replace(/^#\/?/, '');
  const mark = text.indexOf('?');
  const name = decodeURIComponent(mark < 0 ? text : text.slice(0, mark));
  return { name, params: new URLSearchParams(mark < 0 ? '' : text.slice(mark + 1)) };
}

export function hashFor(name, params) {
  const query = new URLSearchParams(params || {}).toString();
  return `#/${encodeURIComponent(name)}${query ? `?${query}` : ''}`;
}

export function navigate(name, params, { replace = false } = {}) {
  const hash = hashFor(name, params);
  if (hash === location.hash) return;
  if (replace) {
    history.replaceState(null, '', hash);
    if (container) route();
  } else {
    location.hash = hash;
  }
}

export function onRoute(listener) {
  listeners.add(listener);
}

export function currentScreen() {
  return current.name;
}

function route() {
  let { name, params } = parseHash(location.hash);
  if (!screens.has(name)) {
    name = fallback;
    params = new URLSearchParams();
  }
  if (name === current.name && current.instance?.update) {
    current.instance.update(params);
  } else {
    current.instance?.unmount?.();
    container.replaceChildren();
    current = { name, instance: null };
    current.instance = screens.get(name).mount(container, params) || null;
  }
  for (const listener of listeners) listener(name);
}

export function startRouter(element, fallbackName) {
  container = element;
  fallback = fallbackName;
  window.addEventListener('hashchange', route);
  route();
}
