// Both language files cover every key that the page uses, hold the same keys
// and the same {fields}, and carry no key that nothing uses; their server
// tables word every text of the programs that can reach the page.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageTexts, pageTextsOf, tableWords } from './server_texts.mjs';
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

// German texts are worded in English by en.json, the few English ones in German by de.json:
// every detail a route throws and every German text of any layer that is not
// only logged (an exception's text reaches the page as the reason of a detail).
test('every text of the server that can reach the page has an entry in the server table of the other language', () => {
  const texts = pageTexts();
  assert.ok(texts.length > 150, `only ${texts.length} texts found`);
  const layers = new Set(texts.map(({ file }) => file.split('/')[0]));
  for (const layer of ['platform', 'http', 'routes']) assert.ok(layers.has(layer), `nothing found in ${layer}`);
  const unknown = texts.filter((found) => !tableWords(en._server, found) && !tableWords(de._server, found));
  assert.deepEqual(unknown.map(({ file, text, before, after }) => `${file}: ${before ? '…' : ''}${text}${after ? '…' : ''}`),
    []);
});

test('the reading of the sources finds thrown, German and joined texts and leaves logs and comments', () => {
  const source = [
    'throw http::HttpError(404, std::string("Not here"));',
    '// "Kommentar nicht gelesen"',
    'log_line("  Datei geloescht: " + name);',
    'throw Error("Paket nicht lesbar: " + std::string(e.what()));',
    'return path + " nicht gefunden";',
    'const std::string kSuffix = " zu lang";',
    'fail(500, "Zeile \\u2014 eins " "und zwei");',
    'const char* kind = "json";',
  ].join('\n');
  assert.deepEqual(pageTextsOf(source), [
    { text: 'Not here', before: false, after: false },
    { text: 'Paket nicht lesbar: ', before: false, after: true },
    { text: ' nicht gefunden', before: true, after: false },
    { text: ' zu lang', before: true, after: true },
    { text: 'Zeile \u2014 eins und zwei', before: false, after: false },
  ]);
  const table = { 'Paket nicht lesbar: {reason}': 'x', 'Zeile \u2014 eins und zwei': 'y', 'Name zu lang': 'z' };
  assert.deepEqual(pageTextsOf(source).map((found) => tableWords(table, found)), [false, true, false, true, true]);
});

test('the server tables word every field of their texts', () => {
  for (const [code, file] of [['de', de], ['en', en]]) {
    for (const [text, wording] of Object.entries(file._server)) {
      assert.equal(fields(wording), fields(text), `${code}: ${text}`);
    }
  }
});
