// The dashboard's activity marks: the page draws its own icon for every mark
// the server sends, and shows an unknown one as it is.

import assert from 'node:assert/strict';
import { test } from 'node:test';

const { activityIconName, ICON_NAMES } = await import('../../static/icons.js');

test('every activity mark of the server has an icon of the page', () => {
  const cases = [
    [{ type: 'scan', icon: '\u{1F4C2}' }, 'folder'],
    [{ type: 'scan', icon: 'anything' }, 'folder'],
    [{ type: 'print', icon: '\u2705' }, 'check'],
    [{ type: 'print', icon: '\u274C' }, 'cross'],
    [{ type: 'print', icon: '\u23F9' }, 'stop'],
    [{ type: 'print', icon: '\u{1F5A8}' }, 'printer'],
    [{ type: 'print', icon: '\u{1F98A}' }, null],
    [{ type: 'other' }, null],
  ];
  for (const [entry, name] of cases) {
    assert.equal(activityIconName(entry), name, JSON.stringify(entry));
    if (name) assert.ok(ICON_NAMES.includes(name), name);
  }
});
