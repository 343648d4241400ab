// Counts in both languages take the singular for one, the server's texts as
// worded for the page included; the dashboard's charts name months and
// calendar weeks as the page's language writes them.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { monthLabel, weekItems, weekOf } from '../../static/chart_periods.js';
import { translate, translateServerText } from '../../static/i18n.js';
import { languageFile } from './static_files.mjs';

const files = { de: languageFile('de'), en: languageFile('en') };

// Nouns that follow a count in the texts ("{count} Dateien", "{done} of {total} files").
const COUNTED = ['Dateien', 'Modelle', 'Gruppen', 'Kategorien', 'vorgeschlagenen Kategorien', 'gleiche Dateien',
  'files', 'models', 'groups', 'categories', 'suggested categories', 'identical files', 'times', 'errors', 'matches'];
const countBeforeNoun = new RegExp(`\\{(\\w+)\\}(?:-mal)? (?:(?:von|of) \\{(\\w+)\\} )?(?:${COUNTED.join('|')})(?![\\w-])`,
  'g');

const allTexts = (code) => [...Object.entries(files[code]).filter(([, text]) => typeof text === 'string'),
  ...Object.entries(files[code]._server).map(([key, text]) => [`_server: ${key}`, text])];

test('every count that a noun follows picks the noun by its plural form, in both languages', () => {
  const bare = [];
  for (const code of ['de', 'en']) {
    for (const [key, text] of allTexts(code)) {
      for (const match of text.matchAll(countBeforeNoun)) {
        const field = match[2] ?? match[1];
        if (!text.includes(`{${field}:`)) bare.push(`${code} ${key}: ${text}`);
      }
    }
  }
  assert.deepEqual(bare, []);
});

test('one of a thing is written in the singular, more in the plural', () => {
  const cases = [
    ['de', 'transfer.sent', { count: 1, total: 1 }, '1 von 1 Datei gesendet'],
    ['de', 'transfer.sent', { count: 1, total: 3 }, '1 von 3 Dateien gesendet'],
    ['en', 'transfer.sent', { count: 1, total: 1 }, '1 of 1 file sent'],
    ['de', 'grid.moved', { count: 1, total: 1 }, '1 von 1 Datei verschoben'],
    ['en', 'transfer.folder_done', { exported: 0, total: 1 }, '0 of 1 file sent'],
    ['de', 'tagging.suggestions_missing', { missing: 1, total: 1 }, '1 von 1 vorgeschlagenen Kategorie fehlt noch.'],
    ['de', 'tagging.suggestions_missing', { missing: 2, total: 5 }, '2 von 5 vorgeschlagenen Kategorien fehlen noch.'],
    ['en', 'tagging.suggestions_missing', { missing: 1, total: 4 }, '1 of 4 suggested categories is missing.'],
    ['en', 'tagging.word_title', { word: 'gear', count: 1 }, '“gear” occurs 1 time – click to add it'],
    ['de', 'dashboard.duplicates_note', { groups: '1', files: '2' }, 'Duplikate: 1 Gruppe mit 2 Dateien'],
    ['en', 'duplicates.group', { count: 2, size: '1 KB' }, '2 identical files · 1 KB each'],
  ];
  for (const [lang, key, vars, expected] of cases) assert.equal(translate(files, lang, key, vars), expected, key);
});

test('the server\'s activity text counts one file in the singular in both languages', () => {
  const cases = [
    ['de', '1 Dateien in /Gekauft', '1 Datei in /Gekauft'],
    ['de', '1000 Dateien in /Werkstatt', '1.000 Dateien in /Werkstatt'],
    ['en', '1 Dateien in /Gekauft', '1 file in /Gekauft'],
    ['en', '290 Dateien in /Werkstatt', '290 files in /Werkstatt'],
  ];
  for (const [lang, text, expected] of cases) {
    assert.equal(translateServerText(files[lang]._server, text, lang), expected, `${lang} ${text}`);
  }
});

test('a month of the print chart reads as a short month and year of the language', () => {
  const cases = [
    ['2026-12', 'de', 'Dez. 2026'],
    ['2026-12', 'en', 'Dec 2026'],
    ['2025-01', 'de', 'Jan. 2025'],
    ['2025-05', 'en', 'May 2025'],
    ['2025-13', 'en', '2025-13'],
    ['', 'de', ''],
  ];
  for (const [label, lang, expected] of cases) assert.equal(monthLabel(label, lang), expected, `${label} ${lang}`);
});

test('a week of the server (weeks from the first Monday) is its calendar week', () => {
  const cases = [
    ['2026-50', { year: 2026, week: 51 }],  // 14 to 20 December 2026
    ['2026-00', { year: 2026, week: 1 }],  // 1 to 4 January 2026, a week begun in December
    ['2025-52', { year: 2026, week: 1 }],  // 29 to 31 December 2025
    ['2024-01', { year: 2024, week: 1 }],  // 2024 begins on a Monday
    ['2021-00', { year: 2020, week: 53 }],  // 1 to 3 January 2021
    ['2020-52', { year: 2020, week: 53 }],
    ['2026-5', null],
    ['week', null],
  ];
  for (const [label, expected] of cases) assert.deepEqual(weekOf(label), expected, label);
});

test('the weekly chart joins the two halves of the week around New Year and names years only where they differ', () => {
  const words = ({ week, year, withYear }) => (withYear ? `KW ${week}/${year}` : `KW ${week}`);
  assert.deepEqual(weekItems([{ label: '2026-49', value: 3 }, { label: '2026-50', value: 5 }], words),
    [{ label: 'KW 50', value: 3 }, { label: 'KW 51', value: 5 }]);
  assert.deepEqual(weekItems([{ label: '2025-51', value: 1 }, { label: '2025-52', value: 2 },
    { label: '2026-00', value: 4 }, { label: '2026-01', value: 1 }], words),
  [{ label: 'KW 52/2025', value: 1 }, { label: 'KW 1/2026', value: 6 }, { label: 'KW 2/2026', value: 1 }]);
  assert.deepEqual(weekItems([{ label: 'anders', value: 2 }], words), [{ label: 'anders', value: 2 }]);
});
