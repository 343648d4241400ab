// Scans as the page follows them, in Debian's chromium against a stand-in API
// of each test's own: cards that appear as a scan indexes them, the set-up's
// figures that follow the first run, and the header while a scan runs.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { finishHeldScan, holdScan, indexHeld, initialState, startFakeApi } from './fake_api.mjs';
import { STATIC_DIR, screens } from './page_session.mjs';
import { browserSession, consoleHoldsOnlyProvokedFailures, freshPage, scannedLibrary } from './browser_session.mjs';

const session = browserSession();

test('a scan seen from the library: cards appear as they are indexed; focus, scroll, selection and details stay',
  async () => {
    const state = initialState({ firstStart: false });
    state.indexed = true;
    state.folders.push('/models/real');
    for (const file of state.files) file.seen = true;
    const scanning = await startFakeApi(STATIC_DIR, state);
    const lib = await freshPage(session, 1366);
    const names = (from, count) => Array.from({ length: count }, (_, i) => `part_${String(from + i).padStart(2, '0')}.stl`);
    const cardsShown = (count) => lib.waitForFunction((n) => document.querySelectorAll('.card').length === n
      && !document.querySelector('.grid[aria-busy]'), count);
    const focused = () => lib.evaluate(() => {
      const card = document.activeElement.closest('.card');
      return card ? `${card.querySelector('.card-name').textContent} ${document.activeElement.className}`
        : document.activeElement.tagName;
    });
    const scrollY = () => lib.evaluate(() => window.scrollY);
    const requestsTo = (path) => scanning.requests.filter((r) => r.path === path).length;
    const card = (name) => lib.locator('.card', { hasText: name });
    const scanText = lib.locator('.library-main .scan-line .scan-text');
    try {
      await lib.goto(`${scanning.url}/#/library`);
      await cardsShown(8);
      holdScan(state, 24);
      await lib.getByRole('button', { name: 'Bibliothek scannen' }).click();
      await lib.locator('.library-main .scan-line', { hasText: 'Scan real: 0 / 24' }).waitFor();
      await card('pyramid.stl').locator('.select').check();
      await card('box.stl').locator('.card-open').focus();

      // The cards of the files indexed so far appear while the scan still runs.
      indexHeld(state, names(1, 10));
      await cardsShown(18);
      // The line follows with the next look at the progress when the rows came between two looks.
      await scanText.filter({ hasText: 'Scan real: 10 / 24' }).waitFor();
      assert.equal(await focused(), 'box.stl card-open');
      assert.ok(await card('pyramid.stl').locator('.select').isChecked(), 'the selection stays');
      assert.equal(await lib.locator('.selection-bar > span').first().textContent(), '1 ausgewählt');

      await lib.evaluate(() => window.scrollTo(0, 300));
      const top = await scrollY();
      assert.ok(top > 0, 'the page is longer than the window');
      indexHeld(state, names(11, 10));
      await cardsShown(28);
      await scanText.filter({ hasText: 'Scan real: 20 / 24' }).waitFor();
      assert.equal(await scrollY(), top, 'the page stays where it was scrolled to');
      assert.equal(await focused(), 'box.stl card-open');
      await screens(lib).shot('library-during-scan');

      // Behind an open details the grid waits: files arrive, the page is not read until it is closed.
      await card('bunny.stl').locator('.card-open').click();
      const dialog = lib.locator('dialog.modal');
      await dialog.locator('.facts').waitFor();
      const pageReads = requestsTo('/api/files/page');
      const arrived = lib.waitForResponse(async (answer) => answer.url().includes('/api/scan/updates')
        && (await answer.json()).files.length > 0);
      indexHeld(state, names(21, 4));
      await arrived;
      // Three further looks at the progress, a second apart: longer than the wait between two readings.
      const looks = requestsTo('/api/scan/progress');
      await lib.waitForResponse((answer) => answer.url().includes('/api/scan/progress')
        && requestsTo('/api/scan/progress') >= looks + 3);
      assert.equal(requestsTo('/api/files/page'), pageReads, 'no page read behind the open details');
      assert.equal(await lib.locator('.card').count(), 28);
      assert.equal(await dialog.locator('h2').textContent(), 'bunny.stl');
      await lib.keyboard.press('Escape');
      await cardsShown(32);
      assert.equal(await focused(), 'bunny.stl card-open');
      assert.ok(await card('pyramid.stl').locator('.select').isChecked(), 'the selection outlasts the details');

      // A page read without its total (only the page size changed) while new rows arrive: the total
      // shown stays a number, and is read again afterwards.
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      await lib.route((url) => url.pathname === '/api/files/page', async (route) => {
        if (new URL(route.request().url()).searchParams.get('include_total') === '0') await held;
        await route.continue();
      });
      const total = lib.locator('.pager .total');
      await lib.selectOption('.toolbar select[aria-label="Modelle je Seite"]', '96');
      await lib.waitForFunction(() => document.querySelector('.grid[aria-busy]'));
      const more = lib.waitForResponse(async (answer) => answer.url().includes('/api/scan/updates')
        && (await answer.json()).files.length > 0);
      indexHeld(state, names(25, 2));
      await more;
      // The total as the held reading leaves it, before the reading for the new rows can follow.
      await lib.evaluate(() => {
        const grid = document.querySelector('.grid');
        window.totalAfterRead = new Promise((resolve) => {
          new MutationObserver((_, observer) => {
            if (grid.hasAttribute('aria-busy')) return;
            observer.disconnect();
            resolve(document.querySelector('.pager .total').textContent);
          }).observe(grid, { attributeFilter: ['aria-busy'] });
        });
      });
      release();
      assert.equal(await lib.evaluate(() => window.totalAfterRead), '32 Modelle');
      await lib.locator('.pager .total', { hasText: '34 Modelle' }).waitFor();
      await lib.unroute((url) => url.pathname === '/api/files/page');
      await cardsShown(34);

      finishHeldScan(state);
      await lib.locator('.library-main .scan-line', { hasText: 'Scan abgeschlossen' }).waitFor();
      await cardsShown(34);
      assert.equal(await total.textContent(), '34 Modelle');
    } finally {
      await lib.close();
      await scanning.close();
    }
  });

test('first run at 390 px: the figures follow the scan as the page asks for its progress, and its end shows',
  async () => {
    const state = initialState({ firstStart: true });
    const models = state.files;
    state.files = [];
    state.indexed = true;
    const own = await startFakeApi(STATIC_DIR, state);
    const first = await freshPage(session, 390);
    // The scanner indexes a few more files; the page sees them with its next look at the progress.
    const index = (count) => {
      for (const file of models.splice(0, count)) state.files.push({ ...file, indexed_at: Date.now() / 1000 });
      state.scan.processed = state.files.length;
    };
    try {
      await first.goto(`${own.url}/`);
      await first.locator('.folder-browser').waitFor();
      // The quick links and the first listing arrive with answers of their own, after the browser is drawn.
      await first.locator('.quick-links svg.icon-home').first().waitFor();
      await first.locator('.folder-row', { hasText: '8 3D-Dateien' }).waitFor();
      await first.fill('.path-input', '/models/real');
      await first.getByRole('button', { name: 'Öffnen' }).click();
      await first.locator('.folder-list .empty').waitFor();
      state.scan.held = true;
      await first.getByRole('button', { name: 'Diesen Ordner hinzufügen' }).click();
      const line = first.locator('.setup .scan-line');
      const folderCard = first.locator('.setup .library-folders .folder-card', { hasText: '/models/real' });
      await line.filter({ hasText: 'Scan real: 0 / 8' }).waitFor();
      index(3);
      await line.filter({ hasText: 'Scan real: 3 / 8' }).waitFor();
      await folderCard.locator('.folder-figures', { hasText: '3 Dateien' }).waitFor();
      index(3);
      await folderCard.locator('.folder-figures', { hasText: '6 Dateien' }).waitFor();
      // The rows come with the look that brought their progress.
      assert.equal(await line.locator('.scan-text').textContent(), 'Scan real: 6 / 8');
      assert.equal(await first.locator('.setup .scan-line', { hasText: 'Scan abgeschlossen' }).count(), 0);

      index(2);
      finishHeldScan(state);
      await first.locator('.setup .scan-line', { hasText: 'Scan abgeschlossen' }).waitFor();
      await first.locator('.toast', { hasText: 'Scan abgeschlossen' }).waitFor();
      await folderCard.locator('.folder-figures', { hasText: '8 Dateien' }).waitFor();
      await first.locator('.setup .scan-result p', { hasText: '8 Modelle indiziert' }).waitFor();
      const scanAsks = new Set(own.requests.filter((r) => r.path.startsWith('/api/scan/')).map((r) => r.path));
      assert.deepEqual([...scanAsks].sort(), ['/api/scan/progress', '/api/scan/updates'],
        'the page follows the scan by its progress alone');
    } finally {
      await first.close();
      await own.close();
    }
  });

test('the header during a scan at 1366, 768 and 390 px: as high as without it, its text whole, the progress once',
  async () => {
    const { state, own } = await scannedLibrary();
    // Each part of the header: where it lies, and whether its text fits its box.
    const header = (p) => p.evaluate(() => {
      const bar = document.getElementById('topbar');
      const parts = [...bar.querySelectorAll('.brand, .nav-toggle, .nav a, .inbox-badge, .scan-status .scan-text')]
        .filter((el) => el.checkVisibility());
      return { height: bar.getBoundingClientRect().height,
        cut: parts.filter((el) => el.scrollWidth > el.clientWidth + 1).map((el) => el.textContent),
        tops: [...new Set(parts.map((el) => Math.round(el.getBoundingClientRect().top + el.offsetHeight / 2)))] };
    });
    const progressShown = (p) => p.evaluate(() => [...document.querySelectorAll('[role="progressbar"], .scan-text')]
      .filter((el) => el.checkVisibility()).map((el) => el.getAttribute('role') || el.textContent));
    try {
      for (const width of [1366, 768, 390]) {
        Object.assign(state.scan, { running: false, phase: 'idle', total_files: 0, processed: 0 });
        delete state.scan.held;
        const p = await freshPage(session, width);
        try {
          await p.goto(`${own.url}/#/dashboard`);
          await p.locator('#inbox-badge').waitFor();
          const idle = await header(p);
          holdScan(state, 3120);
          indexHeld(state, ['a.stl', 'b.stl', 'c.stl']);
          // Loaded anew, the page sees the scan with its first look rather than ten seconds on.
          await p.reload();
          const status = p.locator('#scan-status');
          await status.locator('.scan-text').waitFor();
          const scanning = await header(p);
          assert.equal(scanning.height, idle.height, `the header at ${width} px grows during a scan`);
          assert.deepEqual(scanning.tops, idle.tops, `the header at ${width} px keeps its row`);
          assert.deepEqual(scanning.cut, [], `text cut in the header at ${width} px`);
          assert.equal(await status.locator('.scan-text').textContent(), 'Scan 0 %', 'the short form');
          assert.equal(await status.locator('.scan-text').getAttribute('title'), 'Scan real: 3 / 3.120');
          assert.equal(await status.innerText(), 'Scan 0 %\nScan real: 3 / 3.120', 'the whole text for screen readers');

          await p.goto(`${own.url}/#/library`);
          await p.locator('.library-main .scan-line', { hasText: 'Scan real: 3 / 3.120' }).waitFor();
          assert.deepEqual(await progressShown(p), ['Scan real: 3 / 3.120', 'progressbar'],
            `the library at ${width} px shows the progress once`);
          assert.equal((await header(p)).height, idle.height);
        } finally {
          await p.close();
        }
      }
    } finally {
      await own.close();
    }
  });

consoleHoldsOnlyProvokedFailures(session);
