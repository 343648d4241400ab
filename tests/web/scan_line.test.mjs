// The header's short form of a scan: how much is done, never more than all,
// and a plain "Scan …" while the files are still being counted.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import './fake_dom.mjs';
const { scanEndMessage, scanShort } = await import('../../static/components/scan_line.js');
const { loadLanguage } = await import('../../static/i18n.js');
const { languageFile } = await import('./static_files.mjs');

const readFile = async (url) => languageFile(url.match(/(\w+)\.json$/)[1]);

test('the short form at each stage of a scan, in both languages', async () => {
  const cases = [
    [{ processed: 0, total_files: 0 }, 'Scan …', 'Scan …'],
    [{ processed: 3, total_files: 3120 }, 'Scan 0 %', 'Scan 0%'],
    [{ processed: 1559, total_files: 3120 }, 'Scan 49 %', 'Scan 49%'],
    [{ processed: 3119, total_files: 3120 }, 'Scan 99 %', 'Scan 99%'],
    [{ processed: 3120, total_files: 3120 }, 'Scan 100 %', 'Scan 100%'],
    [{ processed: 12, total_files: 8 }, 'Scan 100 %', 'Scan 100%'],
    [{ total_files: 8 }, 'Scan 0 %', 'Scan 0%'],
  ];
  for (const [language, column] of [['de', 1], ['en', 2]]) {
    await loadLanguage(language, readFile);
    for (const row of cases) assert.equal(scanShort(row[0]), row[column], `${language} ${JSON.stringify(row[0])}`);
  }
});

// A scan whose writes the full drive refused ends with that failure, not
// with "finished", in the page's language.
test('the end of a scan says that the drive was full', async () => {
  const full = 'Das Laufwerk des Datenordners ist voll (/data). Bitte Platz schaffen und erneut versuchen.';
  const cases = [
    ['de', { errors: 0, storage_error: null }, { text: 'Scan abgeschlossen', kind: 'info' }],
    ['de', { errors: 4, storage_error: full }, { text: full, kind: 'error' }],
    ['en', { errors: 4, storage_error: full },
      { text: 'The drive of the data folder is full (/data). Please free some space and try again.', kind: 'error' }],
  ];
  for (const [language, progress, expected] of cases) {
    await loadLanguage(language, readFile);
    assert.deepEqual(scanEndMessage(progress), expected, `${language} ${JSON.stringify(progress)}`);
  }
});
