// Both language files cover every key that the page uses, hold the same keys
// and the same {fields}, and carry no key that nothing uses; their server
// tables word every error text that the routes send.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { STATIC_DIR, languageFile, unmarkedKeyLiterals, usedKeys } from './static_files.mjs';

const de = languageFile('de');
const en = languageFile('en');
const texts = (file) => Object.keys(file).filter((key) => !key.startsWith('_'));
const fields = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join(',');

test('the files name their language', () => {
  assert.deepEqual(de._meta, { code: 'de', name: 'Deutsch' });
  assert.deepEqual(en._meta, { code: 'en', name: 'English' });
});

test('both files have the same keys, each a non-empty text with the same fields', () => {
  assert.deepEqual(texts(en).sort(), texts(de).sort());
  for (const key of texts(de)) {
    for (const [code, file] of [['de', de], ['en', en]]) {
      assert.equal(typeof file[key], 'string', `${code} ${key}`);
      assert.ok(file[key].trim(), `${code} ${key} is empty`);
    }
    assert.equal(fields(en[key]), fields(de[key]), `fields of ${key}`);
  }
});

test('every key the page uses exists in both files', () => {
  const missing = [];
  for (const [key, files] of usedKeys()) {
    for (const [code, file] of [['de', de], ['en', en]]) {
      if (!(key in file)) missing.push(`${code}: ${key} (${[...files].join(', ')})`);
    }
  }
  assert.deepEqual(missing, []);
});

test('every key in the files is used', () => {
  const used = usedKeys();
  assert.deepEqual(texts(de).filter((key) => !used.has(key)), []);
});

test('key literals are written as t() or k(), so that this check sees them', () => {
  const groups = new Set(texts(de).map((key) => key.split('.')[0]));
  assert.deepEqual(unmarkedKeyLiterals(groups), []);
});

// The fixed texts that the server sends as an error's detail, read from the
// sources: { text, open } where `open` marks a text that a variable part follows.
function serverDetails() {
  const found = new Map();
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (entry.name.endsWith('.cpp')) {
        const text = readFileSync(path, 'utf8').replace(/"\s*\n\s*"/g, '');
        const thrown = /HttpError\(\d+,\s*(?:std::string\()?"([^"]+)"\)?\s*(\+)?/g;
        for (const match of text.matchAll(thrown)) found.set(`${match[1]}${match[2] ? '…' : ''}`, Boolean(match[2]));
      }
    }
  };
  for (const dir of ['routes', 'http']) walk(join(STATIC_DIR, '..', 'src', dir));
  return [...found].map(([text, open]) => ({ text: open ? text.slice(0, -1) : text, open }));
}

// German texts are worded in English by en.json, the few English ones in German by de.json;
// a text with a variable part is known when an entry starts with it and a field follows.
test('every error text of the server has an entry in the server table of the other language', () => {
  const keys = [...Object.keys(en._server), ...Object.keys(de._server)];
  const fieldFollows = (key, text) => key.startsWith(text) && /^\{\w+\}/.test(key.slice(text.length));
  const known = ({ text, open }) => (open ? keys.some((key) => fieldFollows(key, text)) : keys.includes(text));
  const details = serverDetails();
  assert.ok(details.length > 50, `only ${details.length} texts found`);
  assert.deepEqual(details.filter((detail) => !known(detail)).map(({ text, open }) => (open ? `${text}{…}` : text)), []);
});

test('the server tables word every field of their texts', () => {
  for (const [code, file] of [['de', de], ['en', en]]) {
    for (const [text, wording] of Object.entries(file._server)) {
      assert.equal(fields(wording), fields(text), `${code}: ${text}`);
    }
  }
});
