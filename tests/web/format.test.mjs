// Figures as the interface shows them: sizes, times, durations, dimensions, and
// the version comparison that decides whether an update is offered.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  compareVersions, formatBytes, formatDate, formatDimensions, formatDuration, parseStoredTime,
} from '../../static/format.js';

test('sizes in binary units, written as the language writes numbers', () => {
  const cases = [
    [0, 'en', '0 B'], [684, 'en', '684 B'], [1536, 'en', '1.5 KB'], [1536, 'de', '1,5 KB'],
    [153684, 'en', '150 KB'], [872535, 'de', '852 KB'], [5 * 1024 ** 3, 'en', '5 GB'],
    [3 * 1024 ** 5, 'en', '3,072 TB'], [null, 'en', '–'], [undefined, 'de', '–'], [-5, 'en', '0 B'],
  ];
  for (const [bytes, locale, expected] of cases) assert.equal(formatBytes(bytes, locale), expected, `${bytes}`);
});

test('stored times are read as local times in both stored forms', () => {
  const iso = parseStoredTime('2025-03-14T09:26:53.589793');
  assert.deepEqual([iso.getFullYear(), iso.getMonth(), iso.getDate(), iso.getHours(), iso.getMinutes()],
    [2025, 2, 14, 9, 26]);
  const sqlite = parseStoredTime('2024-12-01 23:05:00');
  assert.equal(sqlite.getHours(), 23);
  assert.equal(parseStoredTime('yesterday'), null);
  assert.equal(formatDate('', 'en'), '–');
  assert.equal(formatDate('not a date', 'en'), 'not a date');
  assert.match(formatDate('2025-03-14T09:26:53', 'de'), /14\.03\.2025/);
});

test('durations in hours and minutes', () => {
  const cases = [[45, '45 min'], [60, '1 h 00 min'], [125.4, '2 h 05 min'], [0, '–'], [null, '–'], ['x', '–']];
  for (const [minutes, expected] of cases) assert.equal(formatDuration(minutes), expected);
});

test('dimensions need three figures', () => {
  assert.equal(formatDimensions([10, 20.25, 5], 'en'), '10 × 20.3 × 5 mm');
  assert.equal(formatDimensions([10, null, 5], 'en'), '–');
  assert.equal(formatDimensions(undefined, 'en'), '–');
});

test('versions compare piece by piece as numbers', () => {
  const cases = [
    ['3.10.10', '3.10.9', 1], ['3.10.2.1', '3.10.2', 1], ['3.10', '3.10.2', -1], ['3.10.2', '3.10.2', 0],
    ['4.0', '3.99.99', 1], ['3.9', '3.10', -1],
  ];
  for (const [a, b, expected] of cases) assert.equal(compareVersions(a, b), expected, `${a} ${b}`);
});

test('a thousand figures and dates make one formatter per language and form', () => {
  const made = [];
  const { NumberFormat, DateTimeFormat } = Intl;
  const counted = (Kind, name) => function Counted(...args) {
    made.push(name);
    return new Kind(...args);
  };
  Intl.NumberFormat = counted(NumberFormat, 'number');
  Intl.DateTimeFormat = counted(DateTimeFormat, 'date');
  try {
    const texts = [];
    for (let i = 0; i < 1000; i += 1) {
      texts.push(formatBytes(1536 + i, 'da'), formatDate('2025-03-14T09:26:53', 'da'));
    }
    assert.equal(texts[0], '1,5 KB');
    assert.match(texts[1], /14\.03\.2025|14\. mar\. 2025/);
    assert.ok(made.length <= 3, `${made.length} formatters made: ${[...new Set(made)]}`);
  } finally {
    Object.assign(Intl, { NumberFormat, DateTimeFormat });
  }
});
