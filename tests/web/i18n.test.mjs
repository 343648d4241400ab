// Language choice and text lookup: the chosen language, German as fallback, the
// key itself as the last resort, and {name} fields filled in.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { loadLanguage, pickLanguage, t, translate } from '../../static/i18n.js';

const dicts = {
  de: { 'a.greet': 'Hallo {name}', 'a.only_de': 'Nur deutsch', 'a.plain': 'Text' },
  en: { 'a.greet': 'Hello {name}', 'a.plain': 'Text' },
};

test('texts fall back from the language to German to the key', () => {
  const cases = [
    ['en', 'a.greet', { name: 'Ada' }, 'Hello Ada'],
    ['en', 'a.only_de', undefined, 'Nur deutsch'],
    ['en', 'a.missing', undefined, 'a.missing'],
    ['fr', 'a.greet', { name: 'Ada' }, 'Hallo Ada'],
    ['de', 'a.greet', {}, 'Hallo {name}'],
    ['de', 'a.greet', { name: '<b>x</b>' }, 'Hallo <b>x</b>'],
    ['de', 'a.greet', { name: 0 }, 'Hallo 0'],
  ];
  for (const [lang, key, vars, expected] of cases) assert.equal(translate(dicts, lang, key, vars), expected);
});

test('the language comes from the setting, else the browser, else German', () => {
  const available = ['de', 'en'];
  const cases = [
    ['en', ['de-DE'], 'en'],
    ['auto', ['en-GB', 'de'], 'en'],
    ['auto', ['fr-FR', 'de-AT'], 'de'],
    ['auto', ['fr-FR'], 'de'],
    ['auto', [], 'de'],
    ['fr', ['en-US'], 'en'],
    [undefined, undefined, 'de'],
    ['', ['EN'], 'en'],
  ];
  for (const [setting, browser, expected] of cases) {
    assert.equal(pickLanguage(setting, browser, available), expected, `${setting} ${browser}`);
  }
});

test('a language file that does not load leaves the German texts', async () => {
  const files = { '/static/lang/de.json': dicts.de, '/static/lang/en.json': dicts.en };
  const fetchJson = async (url) => {
    if (!(url in files)) throw new Error('404');
    return files[url];
  };
  await loadLanguage('en', fetchJson);
  assert.equal(t('a.greet', { name: 'Ada' }), 'Hello Ada');
  assert.equal(t('a.only_de'), 'Nur deutsch');
  delete files['/static/lang/en.json'];
  await loadLanguage('en', fetchJson);
  assert.equal(t('a.greet', { name: 'Ada' }), 'Hallo Ada');
});
