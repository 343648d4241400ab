// The header's short form of a scan: how much is done, never more than all,
// and a plain "Scan …" while the files are still being counted.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import './fake_dom.mjs';
const { finishedText, scanEndMessage, scanShort, scanText, scanViewStep } =
  await import('../../static/components/scan_line.js');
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
    [{ phase: 'discovery', processed: 0, total_files: 60 }, 'Scan …', 'Scan …'],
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

test('the whole text while a folder is searched, while its files are read, and at the end of the run', async () => {
  const cases = [
    [{ phase: 'discovery', folder: '/m/Modelle', processed: 0, total_files: 60 },
      'Scan Modelle: 60 Dateien gefunden …', 'Scanning Modelle: 60 files found …'],
    [{ phase: 'discovery', folder: '/m/Modelle', processed: 0, total_files: 1 },
      'Scan Modelle: 1 Datei gefunden …', 'Scanning Modelle: 1 file found …'],
    [{ phase: 'processing', folder: '/m/Modelle', processed: 1451, total_files: 2301 },
      'Scan Modelle: 1.451 / 2.301', 'Scanning Modelle: 1,451 / 2,301'],
  ];
  const ends = [
    [{ running: false, processed: 8, global_processed: 2301 }, 'Scan abgeschlossen: 2.301 Dateien indiziert',
      'Scan finished: 2,301 files indexed'],
    [{ running: false, processed: 1 }, 'Scan abgeschlossen: 1 Datei indiziert', 'Scan finished: 1 file indexed'],
    [{ running: false, processed: 0 }, 'Scan abgeschlossen', 'Scan finished'],
    [undefined, 'Scan abgeschlossen', 'Scan finished'],
  ];
  for (const [language, column] of [['de', 1], ['en', 2]]) {
    await loadLanguage(language, readFile);
    for (const row of cases) assert.equal(scanText(row[0]), row[column], `${language} ${JSON.stringify(row[0])}`);
    for (const row of ends) assert.equal(finishedText(row[0]), row[column], `${language} ${JSON.stringify(row[0])}`);
  }
});

test('the header and every line take the same step from each event of the scan monitor', () => {
  const running = { running: true, processed: 3, total_files: 8 };
  const idle = { running: false, processed: 8, total_files: 8 };
  const cases = [
    ['a scan asked for', { requested: true }, 'starting'],
    ['its progress while running', { progress: running }, 'running'],
    ['the answer that ends the run', { progress: idle, ending: true }, 'finished'],
    ['an idle answer while the scan asked for has not shown yet', { progress: idle, awaited: true }, null],
    ['an idle answer', { progress: idle }, 'idle'],
    ['the rows of a look', { updates: { files: [] } }, null],
    ['the end told after the rows', { finished: idle }, null],
    ['the connection', { connected: true }, null],
  ];
  for (const [name, event, expected] of cases) assert.equal(scanViewStep(event), expected, name);
});
