// Builds DOM elements from plain values. Strings always become text nodes and
// attribute values, never markup, so text from the API can be passed straight in.

const PROPERTIES = new Set(['value', 'checked', 'disabled', 'selected', 'indeterminate']);

export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith('on') && typeof value === 'function') {
      el.addEventListener(name.slice(2), value);
    } else if (name === 'class') {
      el.className = value;
    } else if (PROPERTIES.has(name)) {
      el[name] = value;
    } else {
      el.setAttribute(name, value === true ? '' : String(value));
    }
  }
  append(el, children);
  return el;
}

export function append(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    el.append(typeof child === 'object' ? child : document.createTextNode(String(child)));
  }
  return el;
}

export function replace(el, ...children) {
  el.replaceChildren();
  return append(el, children);
}

// Only addresses of this server are used as image sources or links.
export function localUrl(url) {
  return typeof url === 'string' && /^\/(api|thumbnails)\//.test(url) ? url : null;
}

// A file name as text that a narrow line breaks at the name's own separators
// (after "_", "-" and ".", and between a small and a capital letter) rather than
// inside a word: a <wbr> at each, but none that would leave fewer than three
// characters on a side.
const MIN_PIECE = 3;

export function nameBreaks(name) {
  const pieces = String(name ?? '').split(/(?<=[_\-.])|(?<=\p{Ll})(?=\p{Lu})/u);
  const merged = [];
  for (const piece of pieces) {
    const last = merged.length - 1;
    if (last >= 0 && (merged[last].length < MIN_PIECE || piece.length < MIN_PIECE)) merged[last] += piece;
    else merged.push(piece);
  }
  return merged.flatMap((piece, index) => (index ? [document.createElement('wbr'), piece] : [piece]));
}
