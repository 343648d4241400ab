// Reads the web interface's files for the checks: every file under static/, and
// the interface-text keys that the HTML and the scripts use.
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

export const STATIC_DIR = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'static');

export function staticFiles(extensions) {
  const found = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (extensions.some((ext) => entry.name.endsWith(ext))) found.push(path);
    }
  };
  walk(STATIC_DIR);
  return found.sort();
}

export function readStatic(path) {
  return { name: relative(STATIC_DIR, path), text: readFileSync(path, 'utf8') };
}

export function languageFile(code) {
  return JSON.parse(readFileSync(join(STATIC_DIR, 'lang', `${code}.json`), 'utf8'));
}

// Keys are written as t('…') or k('…') in scripts and data-i18n*="…" in markup.
const SCRIPT_KEY = /\b[tk]\(\s*(['"])([^'"]+)\1/g;
const MARKUP_KEY = /data-i18n(?:-title|-placeholder)?="([^"]+)"/g;

export function usedKeys() {
  const keys = new Map();
  const note = (key, file) => {
    if (!keys.has(key)) keys.set(key, new Set());
    keys.get(key).add(file);
  };
  for (const path of staticFiles(['.js'])) {
    const { name, text } = readStatic(path);
    for (const match of text.matchAll(SCRIPT_KEY)) note(match[2], name);
  }
  for (const path of staticFiles(['.html'])) {
    const { name, text } = readStatic(path);
    for (const match of text.matchAll(MARKUP_KEY)) note(match[1], name);
  }
  return keys;
}

// String literals that look like keys of a known group but are not wrapped in t() or k().
export function unmarkedKeyLiterals(groups) {
  const found = [];
  const literal = /(['"])([a-z][a-z0-9_]*)\.([a-z0-9_.]+)\1/g;
  for (const path of staticFiles(['.js'])) {
    const { name, text } = readStatic(path);
    for (const match of text.matchAll(literal)) {
      if (!groups.has(match[2])) continue;
      const before = text.slice(Math.max(0, match.index - 3), match.index);
      if (!/[tk]\(\s*$/.test(before)) found.push(`${name}: ${match[0]}`);
    }
  }
  return found;
}
