// Screens whose answers take a moment in a large library, in Debian's chromium
// against a stand-in API that holds the answer back: the trash of a thousand
// records, the duplicates and a file's similar models say that they load, and
// show the answer once it arrives.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { browserSession, consoleHoldsOnlyProvokedFailures, ownLibrary } from './browser_session.mjs';

const session = browserSession();

// A promise for state.held and the function that lets the answer go.
function holdBack() {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  return { held, release };
}

const LOADING = 'Wird geladen …';

test('the trash of 1,000 records says that it loads, then shows every record', async () => {
  const gate = holdBack();
  const { own, ownPage, close } = await ownLibrary(session, (state) => {
    state.trash = Array.from({ length: 1000 }, (_, i) => ({ uid: `uid-${i}`, id: 100 + i,
      original_path: `/models/real/teil_${i}.stl`, trash_path: `/app/_trash/teil_${i}.stl`, filename: `teil_${i}.stl`,
      directory: '/models/real', library_folder: '/models/real', filesize: 684 + i,
      moved_at: '2025-03-14T11:00:00.123456' }));
    state.held = { 'GET /api/trash': gate.held };
  });
  try {
    await ownPage.goto(`${own.url}/#/trash`);
    await ownPage.locator('.record-list [role="status"]', { hasText: LOADING }).waitFor();
    gate.release();
    await ownPage.locator('.record-list .record').nth(999).waitFor();
    assert.equal(await ownPage.locator('.record-list .record').count(), 1000);
    assert.equal(await ownPage.locator('.record-list [role="status"]').count(), 0);
    // Newest first, as before.
    assert.match(await ownPage.locator('.record-list .record strong').first().textContent(), /teil_999\.stl/);
  } finally {
    await close();
  }
});

test('the duplicates say that they load, then show their groups', async () => {
  const gate = holdBack();
  const { own, ownPage, close } = await ownLibrary(session, (state) => {
    state.held = { 'GET /api/duplicates': gate.held };
  });
  try {
    await ownPage.goto(`${own.url}/#/duplicates`);
    await ownPage.locator('.dup-groups [role="status"]', { hasText: LOADING }).waitFor();
    gate.release();
    await ownPage.locator('.dup-group', { hasText: 'box_copy.stl' }).waitFor();
    assert.equal(await ownPage.locator('.dup-groups [role="status"]').count(), 0);
  } finally {
    await close();
  }
});

test('a file\'s similar models say that they load under their heading, then show the models', async () => {
  const gate = holdBack();
  const { own, ownPage, close } = await ownLibrary(session, (state) => {
    state.held = { 'GET /api/files/2/similar': gate.held };
  });
  try {
    await ownPage.goto(`${own.url}/#/library?file=2`);
    const similar = ownPage.locator('dialog.modal .similar');
    await similar.locator('[role="status"]', { hasText: LOADING }).waitFor();
    gate.release();
    await similar.locator('.similar-card').first().waitFor();
    assert.equal(await similar.locator('[role="status"]').count(), 0);
  } finally {
    await close();
  }
});

consoleHoldsOnlyProvokedFailures(session);
