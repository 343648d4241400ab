// A scanned library at narrow and wide windows, in Debian's chromium against a
// stand-in API of each test's own: the filter panel, the details by keyboard,
// the G-code inbox's targets, messages over dialogs, and every screen at 390 px
// with long names, a connected peer and the debug monitor.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { indexHeld } from './fake_api.mjs';
import { SCREENS, browserSession, consoleHoldsOnlyProvokedFailures, detailsGone, framesDrawn, freshPage, inView,
  requestTo, scannedLibrary, settled, sidewaysOverflow } from './browser_session.mjs';

const session = browserSession();

test('filters at 390 and 768 px: the panel leaves its ways back in view, and a pick folds it onto the cards',
  async () => {
    const { own } = await scannedLibrary();
    const narrow = await freshPage(session, 390);
    try {
      for (const width of [390, 768]) {
        await narrow.setViewportSize({ width, height: 844 });
        await narrow.goto(`${own.url}/#/library`);
        await narrow.waitForFunction(() => document.querySelectorAll('.card').length === 8
          && !document.querySelector('.grid[aria-busy]'));
        const toggle = narrow.locator('.filters-toggle');
        await toggle.click();
        const panel = narrow.locator('.sidebar');
        await panel.locator('.side-item', { hasText: 'OBJ' }).waitFor();
        const close = panel.getByRole('button', { name: 'Ergebnisse anzeigen' });
        assert.ok(await inView(close), `the panel's own way back is in view at ${width} px`);
        assert.ok(await inView(toggle), `the filter button is in view at ${width} px`);
        await panel.evaluate((el) => { el.scrollTop = el.scrollHeight; });
        assert.ok(await inView(close), `the way back stays in view when the panel is scrolled at ${width} px`);
        await panel.evaluate((el) => { el.scrollTop = 0; });

        await panel.locator('.side-item', { hasText: 'OBJ' }).click();
        await narrow.waitForFunction(() => document.querySelectorAll('.card').length === 1
          && !document.querySelector('.grid[aria-busy]'));
        await panel.waitFor({ state: 'hidden' });
        assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
        assert.ok(await inView(narrow.locator('.card').first()), `the card picked is in view at ${width} px`);
        assert.equal(await narrow.evaluate(() => document.activeElement.className), 'filters-toggle');

        await toggle.click();
        await close.click();
        await panel.waitFor({ state: 'hidden' });
        assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
      }
    } finally {
      await narrow.close();
      await own.close();
    }
  });

test('details by keyboard at 1366 and 390 px: Enter keeps the focus, the stars are radios that arrows move through',
  async () => {
    const { state, own } = await scannedLibrary();
    const keys = await freshPage(session, 1366);
    const focused = () => keys.evaluate(() => {
      const el = document.activeElement;
      return `${el.className} ${el.getAttribute('aria-checked') ?? ''}`.trim();
    });
    try {
      for (const width of [1366, 390]) {
        await keys.setViewportSize({ width, height: 844 });
        Object.assign(state.files.find((f) => f.filename === 'box.stl'), { rating: 0, favorite: false });
        await keys.goto(`${own.url}/#/library?file=2`);
        const dialog = keys.locator('dialog.modal');
        await dialog.locator('.facts').waitFor();
        const radios = dialog.getByRole('radiogroup').getByRole('radio');
        assert.equal(await radios.count(), 5);
        assert.deepEqual(await radios.evaluateAll((all) => all.map((r) => [r.getAttribute('aria-checked'), r.tabIndex])),
          [['false', 0], ['false', -1], ['false', -1], ['false', -1], ['false', -1]], 'one star in the tab order');

        await dialog.getByRole('button', { name: '♡ Favorit' }).focus();
        await keys.keyboard.press('Enter');
        await dialog.getByRole('button', { name: '♥ Favorit' }).waitFor();
        assert.equal(await focused(), 'fav on', `the favourite keeps the focus at ${width} px`);

        await keys.keyboard.press('Tab');
        assert.equal(await focused(), 'star false');
        for (let i = 0; i < 3; i += 1) await keys.keyboard.press('ArrowRight');
        await keys.keyboard.press('Enter');
        await dialog.locator('.stars .star.on').nth(3).waitFor();
        assert.deepEqual(requestTo(own, 'POST', '/api/files/2/rating').body, { rating: 4 });
        assert.equal(await focused(), 'star on true', `the fourth star keeps the focus at ${width} px`);
        assert.equal(await dialog.getByRole('radio', { checked: true }).getAttribute('aria-label'), '4 Sterne');
        await keys.keyboard.press('ArrowLeft');
        await keys.keyboard.press(' ');
        await dialog.getByRole('radio', { name: '3 Sterne', checked: true }).waitFor();
        assert.deepEqual(requestTo(own, 'POST', '/api/files/2/rating').body, { rating: 3 });
        await keys.keyboard.press('End');
        assert.equal(await keys.evaluate(() => document.activeElement.dataset.star), '5');
        await keys.keyboard.press('ArrowRight');
        assert.equal(await keys.evaluate(() => document.activeElement.dataset.star), '1', 'the arrows go round');
        await keys.keyboard.press('Shift+Tab');
        await keys.keyboard.press('Tab');
        assert.equal(await keys.evaluate(() => document.activeElement.dataset.star), '1', 'the group is entered where it was left');

        // The model's notes and a print's notes are named apart.
        await dialog.getByRole('textbox', { name: 'Notizen zum Modell' }).waitFor();
        await dialog.locator('.print-add summary').click();
        await dialog.getByRole('textbox', { name: 'Notizen zum Druck' }).waitFor();
        assert.equal(await dialog.getByRole('textbox', { name: 'Notizen', exact: true }).count(), 0);
        await keys.keyboard.press('Escape');
        await keys.waitForFunction(() => !document.querySelector('dialog[open]'));
      }
    } finally {
      await keys.close();
      await own.close();
    }
  });

test('G-code inbox at 390 and 1366 px: only 3MF models are offered and preselected, and the page says why none is',
  async () => {
    const entry = (id, name, match, alternatives) => ({ id, gcode_path: `/gcode/${name}`, gcode_filename: name,
      match_type: 'library', file_id: match[0], file_name: match[1], file_type: match[2],
      thumbnail_path: null, target_file_type: match[2],
      alternatives: alternatives.map(([fileId, fileName, fileType]) => ({ file_id: fileId, file_name: fileName,
        file_type: fileType, thumbnail_path: null })) });
    const { own } = await scannedLibrary((state) => {
      state.gcode = [entry(2, 'M3_hex_nut.gcode', [1, 'M3_hex_nut.stl', 'stl'], [[4, 'hex_nut.obj', 'obj']]),
        entry(3, 'torus_and_nut_torus.gcode', [6, 'torus.stl', 'stl'], [[7, 'torus_and_nut.3mf', '3mf']])];
    });
    const inbox = await freshPage(session, 390);
    try {
      for (const width of [390, 1366]) {
        await inbox.setViewportSize({ width, height: 844 });
        await inbox.goto(`${own.url}/#/inbox`);
        const nut = inbox.locator('.inbox-item', { hasText: 'M3_hex_nut.gcode' });
        await nut.waitFor();
        assert.equal(await nut.locator('select[aria-label="Zielmodell"] option').count(), 0);
        await nut.locator('.notice', { hasText: 'G-Code lässt sich nur in ein 3MF-Modell einbetten' }).waitFor();
        const torus = inbox.locator('.inbox-item', { hasText: 'torus_and_nut_torus.gcode' });
        const target = torus.locator('select[aria-label="Zielmodell"]');
        assert.deepEqual(await target.locator('option').allTextContents(), ['torus_and_nut.3mf (3MF)']);
        assert.equal(await target.inputValue(), '7');
        assert.ok(!(await torus.locator('.notice').isVisible()), 'no word of unfit models where a 3MF is offered');
        assert.equal(await sidewaysOverflow(inbox), 0, `the inbox at ${width} px is wider than the window`);
      }
      const torus = inbox.locator('.inbox-item', { hasText: 'torus_and_nut_torus.gcode' });
      await torus.getByRole('button', { name: 'Importieren' }).click();
      await inbox.locator('.toast', { hasText: 'G-Code in „torus_and_nut.3mf“ eingebettet' }).waitFor();
      assert.equal(requestTo(own, 'POST', '/api/gcode/import').body.file_id, 7);
    } finally {
      await inbox.close();
      await own.close();
    }
  });

test('messages over an open dialog at 1366, 768 and 390 px: the whole message is seen and its × takes clicks',
  async () => {
    const { own } = await scannedLibrary();
    const over = await freshPage(session, 1366);
    // What is drawn at a point of the message, the message's text included.
    const onTop = (toast) => toast.evaluate((el) => {
      el.style.pointerEvents = 'auto';
      for (const part of el.querySelectorAll('*')) part.style.pointerEvents = 'auto';
      const box = el.getBoundingClientRect();
      const points = [[box.left + 8, box.top + box.height / 2], [box.left + box.width / 2, box.top + box.height / 2],
        [box.right - 8, box.top + box.height / 2]];
      return points.every(([x, y]) => el.contains(document.elementFromPoint(x, y)))
        && box.left >= 0 && box.right <= window.innerWidth;
    });
    try {
      for (const width of [1366, 768, 390]) {
        await over.setViewportSize({ width, height: 844 });
        await over.goto(`${own.url}/#/library?file=3`);
        const dialog = over.locator('dialog.modal');
        await dialog.locator('.notes textarea').fill(`Notiz ${width}`);
        await dialog.getByRole('button', { name: 'Notizen speichern' }).click();
        const saved = over.locator('.toast', { hasText: 'Notizen gespeichert' });
        await saved.waitFor();
        assert.ok(await onTop(saved), `the message is covered by the dialog at ${width} px`);
        await saved.getByRole('button', { name: 'Schließen' }).click();
        await saved.waitFor({ state: 'detached' });

        // A confirmation over the details shows only its own text: the details' message waits
        // beneath it, is on top again once it closes, and in the page after both have closed.
        await dialog.getByRole('button', { name: 'Mit Standardprogramm öffnen' }).click();
        const opened = over.locator('.toast', { hasText: 'Geöffnet' });
        await opened.waitFor();
        await dialog.getByRole('button', { name: 'In den Papierkorb' }).click();
        const confirm = over.locator('dialog.modal', { hasText: 'Bitte bestätigen' });
        await confirm.waitFor();
        await opened.waitFor({ state: 'hidden' });
        assert.equal(await confirm.locator('.toast').count(), 0, `messages in the confirmation at ${width} px`);
        await confirm.getByRole('button', { name: 'Abbrechen' }).click();
        await opened.waitFor();
        assert.ok(await onTop(opened), `the message is covered by the details at ${width} px`);
        await over.keyboard.press('Escape');
        // The messages are back in the page once the dialogs have closed (their close events come after).
        await over.waitForFunction(() => !document.querySelector('dialog[open]')
          && document.getElementById('toasts').parentElement === document.body);
        await opened.getByRole('button', { name: 'Schließen' }).click();
        await opened.waitFor({ state: 'detached' });
      }
    } finally {
      await over.close();
      await own.close();
    }
  });

test('every screen at 390 px, with long names, a connected peer and the debug monitor: nothing scrolls sideways',
  async () => {
    const long = 'Halterung_fuer_Kabelkanal_mit_Schraubloch_und_Zugentlastung_v2_final.stl';
    const { state, own } = await scannedLibrary((s) => {
      Object.assign(s.files[0], { filename: long, filepath: `/models/real/${long}` });
      s.settings.debug_enabled = true;
      Object.assign(s.scan, { running: true, held: true, phase: 'processing', total_files: 24, processed: 3,
        folder: '/models/real/Sammlung/Mechanik/Kabelfuehrung/Halterungen_und_Clips/2025' });
    });
    const narrow = await freshPage(session, 390);
    try {
      for (const name of SCREENS) {
        await narrow.goto(`${own.url}/#/${name}`);
        await settled(narrow).catch((e) => { throw new Error(`${name}: ${e.message}`); });
        assert.equal(await sidewaysOverflow(narrow), 0, `${name} at 390 px is wider than the window`);
      }
      await narrow.goto(`${own.url}/#/transfer`);
      await narrow.locator('.transfer-row', { hasText: long }).waitFor();
      await narrow.locator('.transfer input.path-input').fill('http://peer.example:8776/?token=right-token');
      await narrow.getByRole('button', { name: 'Verbinden' }).click();
      await narrow.locator('.transfer-row .badge.present').waitFor();
      assert.equal(await sidewaysOverflow(narrow), 0, 'the transfer at 390 px is wider than the window');
      const right = await narrow.locator('.transfer').evaluate((el) => el.getBoundingClientRect().right);
      assert.ok(right <= 390, `the transfer ends at ${right} px`);

      await narrow.goto(`${own.url}/debug`);
      const rows = narrow.locator('#metrics tbody tr');
      await rows.nth(2).waitFor();
      assert.equal(await sidewaysOverflow(narrow), 0, 'the debug monitor at 390 px is wider than the window');
      const cut = await narrow.locator('#metrics').evaluate((box) => [...box.querySelectorAll('td, th, dd')]
        .filter((cell) => cell.getClientRects().length && cell.getBoundingClientRect().right > window.innerWidth)
        .map((cell) => cell.textContent));
      assert.deepEqual(cut, [], 'no figure of the monitor lies beyond the right edge');
      assert.deepEqual(await rows.nth(2).locator('td').allTextContents(), ['watcher', 'crashed', '4244', '2', '–', '–', '3']);
      const scanPath = narrow.locator('#metrics dt', { hasText: 'Scan' }).first().locator('xpath=following-sibling::dd[1]');
      await scanPath.filter({ hasText: 'Halterungen_und_Clips' }).waitFor();
      const pathWidth = await scanPath.evaluate((el) => el.getBoundingClientRect().width);
      assert.ok(pathWidth >= 250, `the scan path has ${pathWidth} px to itself`);
      for (const channel of ['scanner', 'watcher']) {
        await narrow.locator('.log-panel', { has: narrow.locator('h2', { hasText: channel }) })
          .locator('.log-line', { hasText: `${channel} Zeile 4` }).waitFor();
      }
      assert.equal(await sidewaysOverflow(narrow), 0, 'the debug monitor with its lines is wider than the window');
      state.settings.debug_enabled = false;
    } finally {
      await narrow.close();
      await own.close();
    }
  });

// The rows the visible parts of a box stand in, by where their middles lie.
const rowsOf = (locator) => locator.evaluate((box) => new Set([...box.children]
  .filter((el) => el.checkVisibility() && el.getBoundingClientRect().width > 0)
  .map((el) => { const r = el.getBoundingClientRect(); return Math.round(r.top + r.height / 2); })).size);

test('the library toolbar: one row at 1366 px and two at 390 px in German and English, the first card above y 230',
  async () => {
    for (const language of ['de', 'en']) {
      const { own } = await scannedLibrary((s) => { s.settings.ui_language = language; });
      const p = await freshPage(session, 1366);
      try {
        for (const [width, rows] of [[1366, 1], [390, 2]]) {
          await p.setViewportSize({ width, height: 800 });
          await p.goto(`${own.url}/#/library`);
          await p.waitForFunction(() => document.querySelectorAll('.card').length === 8
            && !document.querySelector('.grid[aria-busy]'));
          assert.equal(await rowsOf(p.locator('.toolbar')), rows, `${language}: toolbar rows at ${width} px`);
          const cardTop = await p.locator('.card').first().evaluate((el) => el.getBoundingClientRect().top);
          assert.ok(cardTop < 230, `${language}: the first card starts at y ${cardTop} at ${width} px`);
        }
        // The actions keep their names where the toolbar shows their icons alone.
        const rescan = language === 'de' ? 'Bibliothek scannen' : 'Scan library';
        const action = p.getByRole('button', { name: rescan, exact: true });
        assert.equal(await action.getAttribute('title'), rescan);
        await action.click();
        await p.locator('.toast', { hasText: language === 'de' ? 'Scan gestartet' : 'Scan started' }).first().waitFor();
        assert.equal(await sidewaysOverflow(p), 0, `${language}: the library at 390 px is wider than the window`);
      } finally {
        await p.close();
        await own.close();
      }
    }
  });

test('the dashboard\'s recent activity writes its count grouped: "1.000 Dateien", "1,000 files"', async () => {
  for (const [language, width, expected] of [['de', 1366, '1.000 Dateien in /Sammlung'],
    ['en', 390, '1,000 files in /Sammlung']]) {
    const { own } = await scannedLibrary((s) => {
      s.settings.ui_language = language;
      s.activity = [{ icon: '📂', text: '1000 Dateien in /Sammlung', time: '2025-03-14T09:27:00', type: 'scan' }];
    });
    const p = await freshPage(session, width);
    try {
      await p.goto(`${own.url}/#/dashboard`);
      await p.locator('.activity li').first().waitFor();
      assert.equal(await p.locator('.activity li').first().locator('span').nth(1).textContent(), expected);
    } finally {
      await p.close();
      await own.close();
    }
  }
});

// The lines a text is drawn in, each as the characters it holds.
const drawnLines = (locator) => locator.evaluate((el) => {
  const lines = [];
  let lastTop = null;
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (let i = 0; i < node.length; i += 1) {
      const range = document.createRange();
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const rect = range.getClientRects()[0];
      if (!rect) continue;
      if (lastTop === null || Math.abs(rect.top - lastTop) > rect.height / 2) lines.push('');
      lastTop = rect.top;
      lines[lines.length - 1] += node.data[i];
    }
  }
  return lines;
});

// Where a drawn name may go on to the next line: after its own separators, or
// where a capital follows a small letter.
const breaksAtSeparator = (line, next) => /[_.-]$/.test(line) || (/\p{Ll}$/u.test(line) && /^\p{Lu}/u.test(next));

test('long names at 390 px break at their own separators with no letter alone, and the dashboard keeps a figure '
  + 'on one line, in German and English', async () => {
  const names = ['Schlüsselanhänger_Ring.stl', 'Halterung-fuer-Kabelkanal_mit_Zugentlastung.3mf',
    'KabelhalterMitZugentlastungUndSchraubloch.stl'];
  for (const language of ['de', 'en']) {
    const { own } = await scannedLibrary((s) => {
      s.settings.ui_language = language;
      names.forEach((name, i) => Object.assign(s.files[i], { filename: name, filepath: `/models/real/${name}` }));
      s.failures['GET /api/stats/kpi'] = { status: 200, body: { total_files: 2301, total_size: 123456789,
        fav_count: 3, fav_pct: 0.1, stl_count: 2298, tmf_count: 2, obj_count: 1 } };
    });
    const p = await freshPage(session, 390);
    try {
      for (const [i, name] of names.entries()) {
        await p.goto(`${own.url}/#/library?file=${i + 1}`);
        const title = p.locator('dialog.modal header h2');
        await p.locator('dialog.modal .facts').waitFor();
        const lines = await drawnLines(title);
        assert.equal(lines.join(''), name);
        assert.ok(lines.length > 1, `${name} fits one line at 390 px: the case shows nothing`);
        assert.deepEqual(lines.filter((line) => line.length < 3), [], `${language}: ${lines.join(' / ')}`);
        assert.deepEqual(lines.slice(0, -1).filter((line, n) => !breaksAtSeparator(line, lines[n + 1])), [],
          `${language}: ${lines.join(' / ')}`);
        await p.keyboard.press('Escape');
        await detailsGone(p);
      }
      await p.goto(`${own.url}/#/dashboard`);
      const figure = p.locator('.kpi-value').filter({ hasText: /\/.*\// });
      await figure.waitFor();
      assert.deepEqual(await drawnLines(figure), [language === 'de' ? '2.298 / 2 / 1' : '2,298 / 2 / 1']
        .map((text) => text.replaceAll(' ', '\u202f')), `${language}: the figure's lines`);
      assert.ok(await figure.evaluate((el) => el.getBoundingClientRect().right
        <= el.closest('.kpi').getBoundingClientRect().right), `${language}: the figure leaves its tile`);
      assert.equal(await sidewaysOverflow(p), 0, `${language}: the dashboard at 390 px is wider than the window`);
    } finally {
      await p.close();
      await own.close();
    }
  }
});

// The page's next listings held until `release()`; `asked` resolves once the page asks for one.
async function holdListing(p) {
  let release;
  let arrived;
  const held = new Promise((resolve) => { release = resolve; });
  const asked = new Promise((resolve) => { arrived = resolve; });
  const listing = (url) => url.pathname === '/api/files/page';
  const passing = [];
  const hold = (route) => {
    arrived();
    const passed = held.then(() => route.continue());
    passing.push(passed);
    return passed;
  };
  await p.route(listing, hold);
  const releaseAll = async () => {
    release();
    await Promise.all(passing);
    await p.unroute(listing, hold);
  };
  return { asked, release: releaseAll };
}

test('the details closed at 390 px: the focus goes back to the card without moving the window once the user has '
  + 'scrolled on, and stays where the user has moved it', async () => {
  const { own } = await scannedLibrary((s) => {
    for (const f of s.files) f.seen = true;
    indexHeld(s, Array.from({ length: 16 }, (_, i) => `part_${String(i).padStart(2, '0')}.stl`));
    s.scan.processed = 0;
    for (const f of s.files) f.seen = true;
  });
  const p = await freshPage(session, 390);
  const atEnd = () => p.evaluate(() => Math.ceil(window.scrollY + window.innerHeight)
    >= document.documentElement.scrollHeight - 1);
  try {
    for (const userMoves of ['scrolls to the end', 'scrolls to the end and takes the search field']) {
      await p.goto(`${own.url}/#/library`);
      await p.waitForFunction(() => document.querySelectorAll('.card').length > 20
        && !document.querySelector('.grid[aria-busy]'));
      await p.evaluate(() => window.scrollTo(0, 0));
      await p.locator('.card').first().locator('.card-open').click();
      const dialog = p.locator('dialog.modal');
      // A change in the details: the page reads its cards again once they close.
      const favorite = dialog.locator('button.fav');
      const was = await favorite.getAttribute('aria-pressed');
      await favorite.click();
      await dialog.locator(`button.fav[aria-pressed="${was === 'true' ? 'false' : 'true'}"]`).waitFor();
      const listing = await holdListing(p);
      await dialog.locator('header button').click();
      await detailsGone(p);
      await listing.asked;
      await p.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      const elsewhere = userMoves.includes('search');
      const search = p.locator('.toolbar input[type="search"]');
      if (elsewhere) await search.evaluate((el) => el.focus({ preventScroll: true }));
      const before = await p.evaluate(() => window.scrollY);
      assert.ok(before > 200, `the page is longer than the window (${userMoves})`);
      await listing.release();
      await p.waitForFunction(() => !document.querySelector('.grid[aria-busy]'));
      if (!elsewhere) {
        await p.waitForFunction(() => document.activeElement.closest('.card') === document.querySelector('.card'));
      }
      await framesDrawn(p);
      assert.equal(await p.evaluate(() => window.scrollY), before, `the window moved after the user ${userMoves}`);
      assert.ok(await atEnd(), userMoves);
      if (elsewhere) {
        assert.ok(await search.evaluate((el) => el === document.activeElement), 'the focus was taken from the search');
      }
    }
  } finally {
    await p.close();
    await own.close();
  }
});

consoleHoldsOnlyProvokedFailures(session);
