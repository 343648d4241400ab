// The notice of a rebuilt database: only when the health answer reports a
// move, with the old file's path as text, and gone when closed.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import './fake_dom.mjs';
const { databaseNotice } = await import('../../static/database_notice.js');
const { loadLanguage } = await import('../../static/i18n.js');
const { languageFile } = await import('./static_files.mjs');
await loadLanguage('en', async (url) => languageFile(url.match(/(\w+)\.json$/)[1]));

test('no notice for a sound database or an answer without the member', () => {
  for (const health of [null, {}, { database_rebuilt: null }, { database_rebuilt: { moved_to: '' } }]) {
    assert.equal(databaseNotice(health), null);
  }
});

test('the notice names where the old file lies, as text, and closes', () => {
  const path = '/home/a/data/db/stl_index.db.bad-20261218-053000<b>';
  const notice = databaseNotice({ database_rebuilt: { moved_to: path, reason: 'x', at: 'y' } });
  const text = notice.children[0].children[0];
  assert.equal(text.kind, '#text');
  assert.ok(text.data.startsWith('The database was damaged'), text.data);
  assert.ok(text.data.includes(path));
  const close = notice.children.find((child) => child.kind === 'button');
  close.listeners.click();
  assert.ok(notice.removed);
});
