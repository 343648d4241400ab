// The page's messages in Debian's chromium against a stand-in API of each test's
// own: they lie over the window's lower corner and leave no band under the header,
// an error wraps whole and stays until dismissed while information goes, the close
// button is no part of what is announced, and a dialog shows only its own text.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { indexHeld } from './fake_api.mjs';
import { browserSession, consoleHoldsOnlyProvokedFailures, framesDrawn, freshPage, requestTo, scannedLibrary }
  from './browser_session.mjs';

const session = browserSession();

const WORDS = {
  de: { markSeen: 'Alle als gesehen markieren', markedSeen: '0 Modelle als gesehen markiert', close: 'Schließen',
    restore: 'Wiederherstellen', restored: 'Wiederhergestellt: ', remove: 'Endgültig löschen',
    deleted: 'Endgültig gelöscht: torus.stl', confirm: 'Bitte bestätigen', empty: 'Der Papierkorb ist leer' },
  en: { markSeen: 'Mark all as seen', markedSeen: '0 models marked as seen', close: 'Close', restore: 'Restore',
    restored: 'Restored: ', remove: 'Delete for good', deleted: 'Deleted for good: torus.stl',
    confirm: 'Please confirm', empty: 'The trash is empty' },
};

// A failure that a user has to read whole: longer than a phone's line.
const LONG_ERROR = 'Parallel scan workers: enter a whole number from 1 to 8; this machine has 8 processors, '
  + 'and a value above that would only make the scan wait on the disk.';

const visibleToasts = (p) => p.evaluate(() => [...document.querySelectorAll('.toast')]
  .filter((el) => el.checkVisibility({ visibilityProperty: true })).map((el) => el.textContent));

// Where a message lies and how its text is drawn: its box in the window, and its lines.
const toastLook = (locator) => locator.evaluate((el) => {
  const box = el.getBoundingClientRect();
  const text = el.querySelector('.toast-text');
  const range = document.createRange();
  range.selectNodeContents(text);
  const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
  return { inWindow: box.left >= 0 && box.right <= window.innerWidth && box.bottom <= window.innerHeight,
    lowerHalf: box.top >= window.innerHeight / 2, lines, cut: text.scrollWidth > text.clientWidth
      || text.scrollHeight > text.clientHeight, title: el.querySelector('[title]') !== null };
});

test('messages at 390 px in German and 1366 px in English: an error wraps whole in the lower corner and stays '
  + 'until dismissed, information goes; the close button is not part of the message', async () => {
  for (const [language, width] of [['de', 390], ['en', 1366]]) {
    const words = WORDS[language];
    const { state, own } = await scannedLibrary((s) => {
      s.settings.ui_language = language;
      s.failures['POST /api/files/mark-all-seen'] = { status: 500, body: { detail: LONG_ERROR } };
    });
    const p = await freshPage(session, width);
    try {
      await p.clock.install();
      await p.goto(`${own.url}/#/library`);
      await p.waitForFunction(() => document.querySelectorAll('.card').length === 8);
      session.expectedFailures += 1;
      await p.getByRole('button', { name: words.markSeen, exact: true }).click();
      const error = p.getByRole('alert').filter({ hasText: 'Parallel scan workers' });
      await error.waitFor();
      assert.equal(await error.textContent(), LONG_ERROR, `${language}: what the error announces`);
      const look = await toastLook(p.locator('.toast.error'));
      assert.deepEqual({ ...look, lines: look.lines > 1 },
        { inWindow: true, lowerHalf: true, lines: true, cut: false, title: false },
        `${language}: the error at ${width} px`);

      delete state.failures['POST /api/files/mark-all-seen'];
      await p.getByRole('button', { name: words.markSeen, exact: true }).click();
      const info = p.getByRole('status').filter({ hasText: words.markedSeen });
      await info.waitFor();
      assert.equal(await info.textContent(), words.markedSeen, `${language}: what the information announces`);
      await p.clock.fastForward('20:00');
      await info.waitFor({ state: 'detached' });
      assert.ok(await error.isVisible(), `${language}: the error went by itself`);
      // Dismissed at the end of the page, the error leaves the cards where they stand.
      const lastCard = () => p.evaluate(() => [window.scrollY,
        Math.round([...document.querySelectorAll('.card')].pop().getBoundingClientRect().top)]);
      await p.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      const before = await lastCard();
      await p.locator('.toast.error').getByRole('button', { name: words.close, exact: true }).click();
      await error.waitFor({ state: 'detached' });
      await framesDrawn(p);
      assert.deepEqual(await lastCard(), before, `${language}: the error's going moved the page at ${width} px`);
    } finally {
      await p.close();
      await own.close();
    }
  }
});

test('no band under the header at 1366 and 390 px in German and English: the screen starts under it, and what '
  + 'scrolls shows right under it', async () => {
  for (const language of ['de', 'en']) {
    const { own } = await scannedLibrary((s) => {
      s.settings.ui_language = language;
      indexHeld(s, Array.from({ length: 40 }, (_, i) => `copy_${i}.stl`));
      s.scan.processed = 0;
    });
    const p = await freshPage(session, 1366);
    try {
      for (const width of [1366, 390]) {
        await p.setViewportSize({ width, height: 844 });
        await p.goto(`${own.url}/#/library`);
        await p.waitForFunction(() => document.querySelectorAll('.card').length > 20
          && !document.querySelector('.grid[aria-busy]'));
        const gap = await p.evaluate(() => {
          window.scrollTo(0, 0);
          return document.getElementById('screen').getBoundingClientRect().top
            - document.getElementById('topbar').getBoundingClientRect().bottom;
        });
        assert.ok(Math.abs(gap) <= 1, `${language}: ${gap} px between the header and the screen at ${width} px`);
        const underHeader = await p.evaluate(() => {
          window.scrollTo(0, 400);
          const grid = document.querySelector('.grid').getBoundingClientRect();
          const y = document.getElementById('topbar').getBoundingClientRect().bottom + 4;
          const hit = document.elementFromPoint(grid.left + grid.width / 2, y);
          return hit?.closest('#screen') ? 'the screen' : `${hit?.tagName} ${hit?.className}`;
        });
        assert.equal(underHeader, 'the screen', `${language}: what lies under the header at ${width} px`);
      }
    } finally {
      await p.close();
      await own.close();
    }
  }
});

test('the trash at 1366 px in German and 390 px in English: after two restores, the confirmation of a delete '
  + 'shows only its own text, and the finished delete says so', async () => {
  for (const [language, width] of [['de', 1366], ['en', 390]]) {
    const words = WORDS[language];
    const { state, own } = await scannedLibrary((s) => {
      s.settings.ui_language = language;
      s.trash = s.files.slice(3, 6).map((f) => ({ uid: `uid-${f.id}`, id: f.id, original_path: f.filepath,
        trash_path: `/app/_trash/${f.filename}`, filename: f.filename, directory: f.directory,
        library_folder: f.library_folder, filesize: f.filesize, moved_at: '2025-03-14T11:00:00.123456' }));
    });
    const p = await freshPage(session, width);
    try {
      await p.goto(`${own.url}/#/trash`);
      const record = (name) => p.locator('.record', { hasText: name });
      for (const name of ['hex_nut.obj', 'pyramid.stl']) {
        await record(name).getByRole('button', { name: words.restore }).click();
        await p.locator('.toast', { hasText: `${words.restored}/models/real/${name}` }).waitFor();
        await record(name).waitFor({ state: 'detached' });
      }
      await record('torus.stl').getByRole('button', { name: words.remove }).click();
      const confirm = p.locator('dialog.modal', { hasText: words.confirm });
      await confirm.waitFor();
      assert.equal(await confirm.locator('.toast').count(), 0, `${language}: messages inside the confirmation`);
      assert.doesNotMatch(await confirm.innerText(), new RegExp(words.restored), language);
      assert.deepEqual(await visibleToasts(p), [], `${language}: messages shown with the confirmation`);

      await confirm.locator('footer button.danger').click();
      await p.locator('.toast.info', { hasText: words.deleted }).waitFor();
      await p.locator('.empty', { hasText: words.empty }).waitFor();
      assert.ok(requestTo(own, 'DELETE', '/api/trash/uid-6'), `${language}: the delete was asked for`);
      assert.deepEqual(state.trash, []);
    } finally {
      await p.close();
      await own.close();
    }
  }
});

consoleHoldsOnlyProvokedFailures(session);
