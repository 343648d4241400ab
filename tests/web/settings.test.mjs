// The settings form takes a number only as typed and within its range (nothing
// is rounded or clamped into it), and finds the setting that the server's
// refusal names.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { refusedSetting, wholeNumberIn } from '../../static/screens/settings.js';

test('a whole number within the range is taken as typed, anything else refused', () => {
  const cases = [
    ['60', 60], [' 5 ', 5], ['1', 1], ['86400', 86400], ['+7', 7],
    ['-5', null], ['0', null], ['86401', null], ['2.5', null], ['1e3', null], ['', null], ['abc', null],
    [null, null], ['9'.repeat(400), null],
  ];
  for (const [text, expected] of cases) assert.equal(wholeNumberIn(text, [1, 86400]), expected, String(text));
});

test('the refused setting is the body field of the first located entry', () => {
  const cases = [
    [[{ loc: ['body', 'watcher_interval'], msg: 'ensure this value is greater than or equal to 1' }], 'watcher_interval'],
    [[{ msg: 'x' }, { loc: ['body', 'scan_workers'], msg: 'y' }], 'scan_workers'],
    [[{ loc: ['query', 'limit'], msg: 'z' }], null],
    ['Ungültiger Slicer-Pfad: cmd', null],
    [undefined, null],
  ];
  for (const [detail, expected] of cases) assert.equal(refusedSetting(detail), expected, JSON.stringify(detail));
});
