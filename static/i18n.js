// Interface texts: every visible text comes from lang/<code>.json. German is the
// fallback for a missing key; `k` marks a key literal that is looked up later.
// "{count:one|other}" in a text picks a word by the number's plural form. A file's
// "_server" table words the texts that the server sends in its own language.

import { numberFormatter } from './format.js';

const FALLBACK = 'de';
let dictionaries = {};
let language = FALLBACK;

export function k(key) {
  return key;
}

// German and English have one singular form: exactly one. A count arrives formatted ("1", "1.234") or as a number.
const isOne = (value) => String(value).trim() === '1';

// A number given to a text is written as the language writes figures ("3,030", "3.030").
const written = (value, lang) => (typeof value === 'number' && Number.isFinite(value)
  ? numberFormatter(lang).format(value) : String(value));

function fill(text, vars, lang = FALLBACK) {
  if (!vars) return text;
  return text
    .replace(/\{(\w+):([^{}|]*)\|([^{}]*)\}/g,
      (whole, name, one, other) => (name in vars ? (isOne(vars[name]) ? one : other) : whole))
    .replace(/\{(\w+)\}/g, (whole, name) => (name in vars ? written(vars[name], lang) : whole));
}

export function translate(dicts, lang, key, vars) {
  return fill(dicts[lang]?.[key] ?? dicts[FALLBACK]?.[key] ?? key, vars, lang);
}

const patterns = new Map();

// "Pfad nicht gefunden: {path}" as an anchored pattern with a named group per field.
function serverPattern(text) {
  if (!patterns.has(text)) {
    const source = text.split(/(\{\w+\})/).map((part) => {
      const field = /^\{(\w+)\}$/.exec(part);
      return field ? `(?<${field[1]}>[\\s\\S]+?)` : part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    }).join('');
    patterns.set(text, new RegExp(`^${source}$`));
  }
  return patterns.get(text);
}

// Fields that hold a server text of their own (a failure passed up from a
// lower layer, the kind of a name), worded by the same table.
const NESTED_FIELDS = new Set(['reason', 'kind']);

// A count in a server text is a bare figure ("1000"): it is written as `lang` writes figures.
const COUNT_FIELD = 'count';
const countsWritten = (fields) => (/^\d{1,15}$/.test(fields[COUNT_FIELD] ?? '')
  ? { ...fields, [COUNT_FIELD]: Number(fields[COUNT_FIELD]) } : fields);

// A text from the server in the words of `table` (its figures as `lang` writes
// them); a text the table does not know stays as it is.
export function translateServerText(table, text, lang = FALLBACK) {
  if (typeof text !== 'string' || !table || typeof table !== 'object') return text;
  if (Object.hasOwn(table, text) && !text.includes('{')) return table[text];
  for (const [pattern, wording] of Object.entries(table)) {
    const match = serverPattern(pattern).exec(text);
    if (!match) continue;
    const fields = { ...match.groups };
    for (const [name, value] of Object.entries(fields)) {
      // Each nested text is shorter than the whole, so the wording ends.
      if (NESTED_FIELDS.has(name) && value.length < text.length) fields[name] = translateServerText(table, value, lang);
    }
    return fill(wording, countsWritten(fields), lang);
  }
  return text;
}

export function serverText(text) {
  return translateServerText(dictionaries[language]?._server, text, language);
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
