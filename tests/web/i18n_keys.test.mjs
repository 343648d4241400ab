// Both language files cover every key that the page uses, hold the same keys
// and the same {fields}, and carry no key that nothing uses.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { languageFile, unmarkedKeyLiterals, usedKeys } from './static_files.mjs';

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
