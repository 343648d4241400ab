// Language choice and text lookup: the chosen language, German as fallback, the
// key itself as the last resort, and {name} fields filled in.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { loadLanguage, pickLanguage, t, translate, translateServerText } from '../../static/i18n.js';
import { STATIC_DIR } from './static_files.mjs';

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

test('a {count:one|other} field picks the word by the count', () => {
  const plural = { de: { 'a.n': '{count} {count:Datei|Dateien} in {dir}' }, en: { 'a.n': '{count} {count:file|files}' } };
  const cases = [
    ['en', { count: 1 }, '1 file'], ['en', { count: '1' }, '1 file'], ['en', { count: 0 }, '0 files'],
    ['en', { count: '1.234' }, '1.234 files'], ['en', { count: 21 }, '21 files'],
    ['de', { count: 1, dir: '/a' }, '1 Datei in /a'], ['de', { count: 2, dir: '/a' }, '2 Dateien in /a'],
    ['de', {}, '{count} {count:Datei|Dateien} in {dir}'],
  ];
  for (const [lang, vars, expected] of cases) assert.equal(translate(plural, lang, 'a.n', vars), expected);
});

test('a number given to a text is written as its language writes figures; a text given stays as it is', () => {
  const texts = { de: { 'a.n': '{count} {count:Vorschaubild|Vorschaubilder}' }, en: { 'a.n': '{count} {count:thumbnail|thumbnails}' } };
  const cases = [
    ['en', { count: 3030 }, '3,030 thumbnails'], ['de', { count: 3030 }, '3.030 Vorschaubilder'],
    ['en', { count: 1 }, '1 thumbnail'], ['en', { count: 12.5 }, '12.5 thumbnails'], ['de', { count: 12.5 }, '12,5 Vorschaubilder'],
    ['en', { count: '3030' }, '3030 thumbnails'], ['en', { count: Number.NaN }, 'NaN thumbnails'],
  ];
  for (const [lang, vars, expected] of cases) assert.equal(translate(texts, lang, 'a.n', vars), expected);
});

test('a server text is worded by the table, with its variable parts; an unknown text stays as it is', () => {
  const table = {
    'Pfad nicht gefunden: {path}': 'Path not found: {path}',
    'Pfad nicht gefunden': 'Path not found',
    '{count} Dateien in /{folder}': '{count} {count:file|files} in /{folder}',
    'Preis (netto): {sum} $': 'Price (net): {sum} $',
  };
  const cases = [
    ['Pfad nicht gefunden: /a/b: c', 'Path not found: /a/b: c'],
    ['Pfad nicht gefunden', 'Path not found'],
    ['21 Dateien in /acceptance', '21 files in /acceptance'],
    ['1 Dateien in /x y', '1 file in /x y'],
    ['Preis (netto): 3 $', 'Price (net): 3 $'],
    ['Preis (netto): 3 €', 'Preis (netto): 3 €'],
    ['Ordner ist bereits in der Bibliothek', 'Ordner ist bereits in der Bibliothek'],
    ['xPfad nicht gefunden', 'xPfad nicht gefunden'],
    ['', ''],
  ];
  for (const [text, expected] of cases) assert.equal(translateServerText(table, text), expected, text);
  assert.equal(translateServerText(undefined, 'Pfad nicht gefunden'), 'Pfad nicht gefunden');
  assert.equal(translateServerText(table, null), null);
});

// A count arrives as a bare figure; the page writes it as its language writes
// figures, in both tables, and leaves figures of other fields as they are.
test('a server text writes its count grouped in the page\'s language', () => {
  const tables = Object.fromEntries(['de', 'en'].map((code) => [code,
    JSON.parse(readFileSync(join(STATIC_DIR, 'lang', `${code}.json`), 'utf8'))._server]));
  const cases = [
    ['de', '1000 Dateien in /2025', '1.000 Dateien in /2025'],
    ['en', '1000 Dateien in /2025', '1,000 files in /2025'],
    ['en', '12345678 Dateien in /a', '12,345,678 files in /a'],
    ['de', '8 Dateien in /real', '8 Dateien in /real'],
    ['en', '1 Dateien in /x', '1 file in /x'],
    ['en', 'Dateiname zu lang: höchstens 4096 Bytes', 'File name too long: at most 4,096 bytes'],
    ['en', 'Laufwerk 1000', 'Drive 1000'],
  ];
  for (const [lang, text, expected] of cases) {
    assert.equal(translateServerText(tables[lang], text, lang), expected, `${lang}: ${text}`);
  }
});

// A failure passed up from a lower layer arrives as the reason of a route's
// detail; the English page words both, and leaves a name or path as it is.
test('a reason or kind inside a server text is worded by the table too', () => {
  const table = JSON.parse(readFileSync(join(STATIC_DIR, 'lang', 'en.json'), 'utf8'))._server;
  const cases = [
    ['Konnte Datei nicht öffnen: xdg-open: ein benötigtes Programm fehlt (Status 3)',
      'Could not open the file: xdg-open: a program it needs is missing (status 3)'],
    ['Konnte Ordner nicht öffnen: xdg-open wurde durch ein Signal beendet',
      'Could not open the folder: xdg-open was ended by a signal'],
    ['Zielserver nicht erreichbar: keine Brimlow-Installation unter http://nas:8776',
      'Target server not reachable: no Brimlow installation at http://nas:8776'],
    ['Zielserver nicht erreichbar: http://nas:8776/ (Zeitlimit von 231 s überschritten)',
      'Target server not reachable: http://nas:8776/ (Time limit of 231 s exceeded)'],
    ['Remote nicht erreichbar: http://nas:8776/ (HTTP 403)',
      'Remote not reachable: http://nas:8776/ (HTTP 403)'],
    ['Konnte Datei nicht öffnen: Status 9 unbekannt', 'Could not open the file: Status 9 unbekannt'],
    ['Kategorie-Name erforderlich', 'Category name required'],
    ["Tag 'Kategorie' existiert bereits", "Tag 'Kategorie' already exists"],
    ['Pfad nicht gefunden: Kategorie', 'Path not found: Kategorie'],
  ];
  for (const [text, expected] of cases) assert.equal(translateServerText(table, text), expected, text);
});

// A write that the drive refused: the English page says what happened and
// keeps the folder as the server named it, brackets and dots included.
test('a full or read-only drive is worded with its folder', () => {
  const table = JSON.parse(readFileSync(join(STATIC_DIR, 'lang', 'en.json'), 'utf8'))._server;
  const cases = [
    ['Das Laufwerk des Datenordners ist voll (/home/ada/Brimlow (alt)/data). Bitte Platz schaffen und erneut versuchen.',
      'The drive of the data folder is full (/home/ada/Brimlow (alt)/data). Please free some space and try again.'],
    ['Das Laufwerk von /mnt/nas/v2.0 ist voll. Bitte Platz schaffen und erneut versuchen.',
      'The drive of /mnt/nas/v2.0 is full. Please free some space and try again.'],
    ['Das Laufwerk ist voll. Bitte Platz schaffen und erneut versuchen.',
      'The drive is full. Please free some space and try again.'],
    ['Das Laufwerk des Datenordners ist schreibgeschützt (/data).', 'The drive of the data folder is read-only (/data).'],
    ['Der Ordner /media/usb/Modelle ist schreibgeschützt.', 'The folder /media/usb/Modelle is read-only.'],
    ['Keine Berechtigung für den Ordner /srv/lib. Bitte seine Rechte prüfen.',
      'No permission for the folder /srv/lib. Please check its permissions.'],
    ['Keine Berechtigung im Datenordner (/data). Bitte seine Rechte prüfen.',
      'No permission in the data folder (/data). Please check its permissions.'],
  ];
  for (const [text, expected] of cases) assert.equal(translateServerText(table, text), expected, text);
});
