// Interface texts: every visible text comes from lang/<code>.json. German is the
// fallback for a missing key; `k` marks a key literal that is looked up later.

const FALLBACK = 'de';
let dictionaries = {};
let language = FALLBACK;

export function k(key) {
  return key;
}

export function translate(dicts, lang, key, vars) {
  const text = dicts[lang]?.[key] ?? dicts[FALLBACK]?.[key] ?? key;
  if (!vars) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name) => (name in vars ? String(vars[name]) : whole));
}

export function t(key, vars) {
  return translate(dictionaries, language, key, vars);
}

// "auto" takes the first browser language that has a file, German otherwise.
export function pickLanguage(setting, browserLanguages, available) {
  if (setting && setting !== 'auto' && available.includes(setting)) return setting;
  for (const tag of browserLanguages || []) {
    const code = String(tag).toLowerCase().split('-')[0];
    if (available.includes(code)) return code;
  }
  return FALLBACK;
}

export async function loadLanguage(code, fetchJson) {
  const codes = code === FALLBACK ? [FALLBACK] : [FALLBACK, code];
  const loaded = {};
  for (const c of codes) {
    try {
      loaded[c] = await fetchJson(`/static/lang/${c}.json`);
    } catch {
      loaded[c] = {};
    }
  }
  dictionaries = loaded;
  language = code;
  if (globalThis.document) document.documentElement.lang = code;
}

export function currentLanguage() {
  return language;
}

// Texts of the static page: data-i18n (text), data-i18n-title, data-i18n-placeholder.
export function applyStatic(root) {
  for (const el of root.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
  for (const el of root.querySelectorAll('[data-i18n-title]')) el.title = t(el.dataset.i18nTitle);
  for (const el of root.querySelectorAll('[data-i18n-placeholder]')) {
    el.placeholder = t(el.dataset.i18nPlaceholder);
  }
}
