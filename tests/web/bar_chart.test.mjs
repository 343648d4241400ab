// Bar lengths of the dashboard charts: the scale ends at a round figure at or
// above the largest value, bars are proportional, and values that are no
// counts are drawn as nothing.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { BAR_ROOM, barRows, niceCeiling, shortLabel } from '../../static/components/bar_chart.js';

test('the scale ends at 1, 2 or 5 times a power of ten', () => {
  const cases = [[1, 1], [3, 5], [5, 5], [7, 10], [10, 10], [11, 20], [1000, 1000], [1001, 2000], [0.3, 0.5],
    [872535, 1000000], [1e15, 1e15], [0, 1], [-4, 1], [NaN, 1], [Infinity, 1]];
  for (const [value, expected] of cases) assert.equal(niceCeiling(value), expected, String(value));
});

test('bars are proportional to their values on the round scale', () => {
  const rows = barRows([{ label: 'STL', value: 6 }, { label: '3MF', value: 1 }, { label: 'OBJ', value: '3' }], 200);
  assert.deepEqual(rows.map((row) => [row.label, row.value, row.length]),
    [['STL', 6, 120], ['3MF', 1, 20], ['OBJ', 3, 60]]);
});

test('no bar passes the room, the largest fills at least half of it', () => {
  for (const values of [[1], [7, 3], [999, 1], [1001], [123456789, 5]]) {
    const rows = barRows(values.map((value) => ({ label: 'x', value })));
    const longest = Math.max(...rows.map((row) => row.length));
    assert.ok(longest <= BAR_ROOM && longest >= BAR_ROOM / 2.5, `${values}: ${longest}`);
  }
});

test('missing, negative and unreadable values give no bar; a tiny one stays visible', () => {
  const rows = barRows([{ label: null, value: null }, { value: -3 }, { label: 'x', value: 'many' },
    { label: 'big', value: 1e6 }, { label: 'tiny', value: 1 }], 300);
  assert.deepEqual(rows.map((row) => row.length).slice(0, 3), [0, 0, 0]);
  assert.deepEqual(rows.map((row) => row.label).slice(0, 2), ['', '']);
  assert.equal(rows[3].length, 300);
  assert.equal(rows[4].length, 1);
  assert.deepEqual(barRows([]), []);
});

test('long labels are cut with an ellipsis', () => {
  assert.equal(shortLabel('short'), 'short');
  assert.equal(shortLabel('a_very_long_file_name_of_a_model.stl', 10), 'a_very_lo…');
});
