// The figures of a scan as the page shows them, in Debian's chromium against a
// stand-in API each: the server's figures of the same run, also while the
// rows of a look are slow to come; the files found so far while a folder is
// searched, not "0 / <found so far>"; the header and the line that end
// together and say how many files were indexed, also for a run too short to
// be seen running; and progress bars that name themselves and stand still
// for a user who asks for less motion.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { finishHeldScan, holdScan, indexHeld } from './fake_api.mjs';
import { browserSession, consoleHoldsOnlyProvokedFailures, freshPage, scannedLibrary } from './browser_session.mjs';

const session = browserSession();

// Holds every answer of /api/scan/updates until release(): rows that are slow to come.
async function slowRows(page) {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route((url) => url.pathname === '/api/scan/updates', async (route) => {
    await held;
    await route.continue();
  });
  return release;
}

const headerWhole = (p) => p.locator('#scan-status .sr-only');
const line = (p) => p.locator('.library-main .scan-line');

test('the line shows the server\'s figures of the run while the rows of its looks are slow to come', async () => {
  const { state, own } = await scannedLibrary();
  const p = await freshPage(session, 1366);
  try {
    await p.goto(`${own.url}/#/library`);
    await p.locator('.card').first().waitFor();
    const release = await slowRows(p);
    holdScan(state, 2301);
    await p.getByRole('button', { name: 'Bibliothek scannen' }).click();
    await line(p).locator('.scan-text', { hasText: 'Scan real: 0 / 2.301' }).waitFor();
    for (const processed of [1451, 2001]) {
      state.scan.processed = processed;
      const text = `Scan real: ${processed.toLocaleString('de-DE')} / 2.301`;
      await line(p).locator('.scan-text', { hasText: text }).waitFor();
      await headerWhole(p).filter({ hasText: text }).waitFor({ state: 'attached' });
    }
    release();
    await p.unroute((url) => url.pathname === '/api/scan/updates');
    finishHeldScan(state);
    await line(p).filter({ hasText: 'Scan abgeschlossen: 2.301 Dateien indiziert' }).waitFor();
  } finally {
    await p.close();
    await own.close();
  }
});

test('while a folder is searched the line counts the files found, and the bar runs without a figure', async () => {
  for (const [language, width, found, short] of [['de', 390, 'Scan real: 60 Dateien gefunden …', 'Scan …'],
    ['en', 1366, 'Scanning real: 60 files found …', 'Scan …']]) {
    const { state, own } = await scannedLibrary((s) => { s.settings.ui_language = language; });
    const p = await freshPage(session, width);
    try {
      await p.goto(`${own.url}/#/library`);
      await p.locator('.card').first().waitFor();
      holdScan(state, 60);
      state.scan.phase = 'discovery';
      await p.getByRole('button', { name: language === 'de' ? 'Bibliothek scannen' : 'Scan library' }).click();
      await line(p).locator('.scan-text', { hasText: found }).waitFor();
      assert.equal(await p.locator('#scan-status .scan-text').textContent(), short);
      const bar = line(p).getByRole('progressbar');
      assert.equal(await bar.getAttribute('aria-label'), found);
      for (const figure of ['aria-valuenow', 'aria-valuemax']) assert.equal(await bar.getAttribute(figure), null, figure);
      // The run goes on to read the files: figures of the run, a bar that says how far it is.
      state.scan.phase = 'processing';
      state.scan.processed = 12;
      await line(p).locator('.scan-text', { hasText: language === 'de' ? 'Scan real: 12 / 60' : 'Scanning real: 12 / 60' })
        .waitFor();
      assert.equal(await line(p).getByRole('progressbar').getAttribute('aria-valuenow'), '12');
      assert.equal(await line(p).getByRole('progressbar').getAttribute('aria-valuemax'), '60');
      finishHeldScan(state);
      await line(p).filter({ hasText: language === 'de' ? 'Scan abgeschlossen: 60 Dateien indiziert'
        : 'Scan finished: 60 files indexed' }).waitFor();
    } finally {
      await p.close();
      await own.close();
    }
  }
});

test('the header and the line end together with the files indexed, before the last rows have come', async () => {
  const { state, own } = await scannedLibrary();
  const p = await freshPage(session, 1366);
  try {
    await p.goto(`${own.url}/#/library`);
    await p.locator('.card').first().waitFor();
    holdScan(state, 24);
    await p.getByRole('button', { name: 'Bibliothek scannen' }).click();
    indexHeld(state, ['a.stl', 'b.stl']);
    await line(p).locator('.scan-text', { hasText: 'Scan real: 2 / 24' }).waitFor();
    const release = await slowRows(p);
    finishHeldScan(state);
    const end = 'Scan abgeschlossen: 24 Dateien indiziert';
    await line(p).filter({ hasText: end }).waitFor();
    await headerWhole(p).filter({ hasText: end }).waitFor({ state: 'attached' });
    // (Beside a screen's line the header keeps its state out of sight, so that the progress shows once.)
    assert.equal(await p.locator('#scan-status').getAttribute('hidden'), null,
      'the header still holds the scan when the line ends it');
    release();
    await p.locator('.toast', { hasText: end }).waitFor();
    // Both go once their end has been shown for a while.
    await p.locator('#scan-status[hidden]').waitFor({ state: 'attached' });
    await line(p).waitFor({ state: 'hidden' });
  } finally {
    await p.close();
    await own.close();
  }
});

test('a first scan too short to be seen running ends with its figures, in both languages', async () => {
  for (const [language, end] of [['de', 'Scan abgeschlossen: 8 Dateien indiziert'],
    ['en', 'Scan finished: 8 files indexed']]) {
    const { state, own } = await scannedLibrary((s) => {
      s.settings.ui_language = language;
      Object.assign(s.scan, { finished_at: '2025-03-14T09:00:00' });
    });
    const p = await freshPage(session, 390);
    try {
      await p.goto(`${own.url}/#/library`);
      await p.locator('.card').first().waitFor();
      // The run has come and gone before the page looks again.
      await p.route((url) => url.pathname === '/api/library/rescan', async (route) => {
        Object.assign(state.scan, { running: false, phase: 'idle', processed: 8, total_files: 8,
          finished_at: '2025-03-14T10:00:00' });
        await route.fulfill({ json: { status: 'scanning' } });
      });
      await p.getByRole('button', { name: language === 'de' ? 'Bibliothek scannen' : 'Scan library' }).click();
      await line(p).filter({ hasText: end }).waitFor();
      await headerWhole(p).filter({ hasText: end }).waitFor({ state: 'attached' });
    } finally {
      await p.close();
      await own.close();
    }
  }
});

test('a running bar stands still for a user who asks for less motion', async () => {
  const { state, own } = await scannedLibrary();
  const p = await freshPage(session, 1366);
  const running = () => p.evaluate(() => {
    const fill = document.querySelector('.scan-line .progress.running .fill');
    return fill && getComputedStyle(fill).animationName;
  });
  try {
    await p.goto(`${own.url}/#/library`);
    await p.locator('.card').first().waitFor();
    holdScan(state, 60);
    state.scan.phase = 'discovery';
    await p.getByRole('button', { name: 'Bibliothek scannen' }).click();
    await line(p).locator('.progress.running').waitFor();
    assert.equal(await running(), 'progress-run');
    await p.emulateMedia({ reducedMotion: 'reduce' });
    assert.equal(await running(), 'none');
    finishHeldScan(state);
    await line(p).filter({ hasText: 'Scan abgeschlossen' }).waitFor();
  } finally {
    await p.close();
    await own.close();
  }
});

consoleHoldsOnlyProvokedFailures(session);
