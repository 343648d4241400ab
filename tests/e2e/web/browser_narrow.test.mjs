// A second library with an unreadable file, in Debian's chromium against a
// stand-in API: the first run at 390 px and its result, every screen at 390,
// 768 and 1366 px, the keyboard, and the English page. The tests follow one
// another on the library the first run made.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { initialState } from './fake_api.mjs';
import { until } from './installed_brimlow.mjs';
import { STATIC_DIR, screens } from './page_session.mjs';
import { SCREENS, WIDTHS, browserSession, consoleHoldsOnlyProvokedFailures, detailsGone, framesDrawn, freshPage,
  requestTo, settled, sidewaysOverflow } from './browser_session.mjs';

let fresh;
const session = browserSession({
  state: () => initialState({ firstStart: true, unreadable: true, instantScan: true }),
  ready: () => { fresh = session.api; },
});
const freshRequest = (method, path) => requestTo(fresh, method, path);

test('first run at 390 px: a scan too short to be seen running is shown, with its result and a way on', async () => {
  const narrow = await freshPage(session, 390);
  try {
    await narrow.goto(`${fresh.url}/`);
    await narrow.locator('.folder-browser').waitFor();
    // The quick links arrive with their own answer, after the browser is drawn.
    await narrow.locator('.quick-links svg.icon-home').first().waitFor();
    assert.equal(await narrow.locator('.quick-links svg.icon-home').count(), 1, 'the home link has a drawn icon');
    await narrow.fill('.path-input', '/models/real');
    await narrow.getByRole('button', { name: 'Öffnen' }).click();
    await narrow.locator('.folder-list .empty').waitFor();
    await narrow.getByRole('button', { name: 'Diesen Ordner hinzufügen' }).click();
    // The line shows from the request on, and says that the scan ended for a while after it did.
    await narrow.locator('.setup .scan-line', { hasText: 'Scan abgeschlossen' }).waitFor();
    const result = narrow.locator('.setup .scan-result');
    await result.locator('p', { hasText: 'indiziert' }).waitFor();
    assert.equal(await result.locator('p').textContent(), '8 Modelle indiziert, 1 nicht lesbar: empty.stl');
    await narrow.locator('.library-folders .folder-card', { hasText: '9 Dateien' }).waitFor();
    assert.equal(await sidewaysOverflow(narrow), 0);
    await screens(narrow, 'narrow').shot('setup-result');
    await result.getByRole('button', { name: 'Zur Bibliothek' }).click();
    await until(() => Boolean(freshRequest('POST', '/api/setup-complete')), { what: 'setup-complete' });
    await narrow.waitForFunction(() => document.querySelectorAll('.card').length === 9);

    const card = narrow.locator('.card.unreadable');
    assert.equal(await card.locator('.card-name').textContent(), 'empty.stl');
    assert.equal(await card.locator('.unreadable-note').textContent(), 'Datei nicht lesbar');
    const firstCardTop = await narrow.locator('.card').first().evaluate((el) => el.getBoundingClientRect().top);
    assert.ok(firstCardTop < 400, `the first card starts ${firstCardTop} px down`);
    assert.ok(!(await narrow.locator('.sidebar').isVisible()), 'the sidebar is folded away');
    await narrow.getByRole('button', { name: 'Filter' }).click();
    await narrow.locator('.sidebar .side-item', { hasText: 'STL' }).waitFor();
    await narrow.getByRole('button', { name: 'Filter' }).click();
    await narrow.locator('.sidebar').waitFor({ state: 'hidden' });

    await card.locator('.card-open').click();
    const dialog = narrow.locator('dialog.modal');
    await dialog.locator('.notice', { hasText: 'konnte beim Scan nicht gelesen werden' }).waitFor();
    assert.equal(await dialog.getByRole('button', { name: '3D-Ansicht' }).count(), 0);
    await dialog.locator('header button').click();
    // The details marked the file seen: the cards are read again, and the focus is back on
    // the card, before the page is scrolled.
    await detailsGone(narrow);
    await narrow.waitForFunction(() => !document.querySelector('.grid[aria-busy]')
      && document.activeElement.closest('.card.unreadable'));

    await narrow.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    assert.ok(await narrow.evaluate(() => window.scrollY) > 200, 'the page is longer than the window');
    assert.equal(await narrow.locator('#topbar').evaluate((el) => el.getBoundingClientRect().top), 0,
      'the header stays at the top');
    assert.ok(!(await narrow.locator('#nav').isVisible()), 'the navigation is folded');
    await narrow.getByRole('button', { name: 'Menü' }).click();
    const toolbox = narrow.locator('#nav a', { hasText: 'Werkzeuge' });
    const right = await toolbox.evaluate((el) => el.getBoundingClientRect().right);
    assert.ok(right <= 390, `the navigation ends at ${right} px`);
    await toolbox.click();
    await narrow.getByRole('button', { name: 'Datenbank prüfen' }).click();
    await narrow.locator('.unreadable-list li', { hasText: 'empty.stl' }).waitFor();
  } finally {
    await narrow.close();
  }
});

test('every screen at 390, 768 and 1366 px: no sideways scrolling, a screenshot each; Next → goes to the top',
  async () => {
    const viewer = await freshPage(session, 390);
    try {
      for (const width of WIDTHS) {
        await viewer.setViewportSize({ width, height: 844 });
        const shots = screens(viewer, `width-${width}`);
        for (const name of SCREENS) {
          await viewer.goto(`${fresh.url}/#/${name}`);
          await settled(viewer);
          await framesDrawn(viewer);
          assert.equal(await sidewaysOverflow(viewer), 0, `${name} at ${width} px is wider than the window`);
          await shots.shot(name);
        }
        await viewer.emulateMedia({ colorScheme: 'dark' });
        await viewer.goto(`${fresh.url}/#/library`);
        await settled(viewer);
        await shots.shot('library-dark');
        await viewer.emulateMedia({ colorScheme: 'light' });
        await viewer.goto(`${fresh.url}/#/library?file=2`);
        await viewer.locator('dialog.modal .facts').waitFor();
        await viewer.locator('dialog.modal .similar-list').waitFor();
        assert.equal(await sidewaysOverflow(viewer), 0, `the details at ${width} px are wider than the window`);
        await shots.shot('details');
        await viewer.keyboard.press('Escape');
        await viewer.waitForFunction(() => !document.querySelector('dialog[open]'));
      }

      // The only library folder cannot move; plain G-code in a library folder is explained.
      await viewer.goto(`${fresh.url}/#/folders`);
      await viewer.locator('.folder-card').waitFor();
      for (const name of ['Nach oben', 'Nach unten']) {
        assert.ok(await viewer.getByRole('button', { name }).isDisabled(), name);
      }
      await viewer.goto(`${fresh.url}/#/inbox`);
      await viewer.locator('.hint', { hasText: 'G-Code-Ordner der Einstellungen' }).locator('a[href="#/settings"]').waitFor();

      await viewer.setViewportSize({ width: 390, height: 844 });
      await viewer.goto(`${fresh.url}/#/library?limit=6`);
      await viewer.waitForFunction(() => document.querySelectorAll('.card').length === 6);
      await viewer.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
      await viewer.getByRole('button', { name: 'Weiter →' }).click();
      await viewer.waitForFunction(() => document.querySelectorAll('.card').length === 3
        && !document.querySelector('.grid[aria-busy]'));
      assert.equal(await viewer.evaluate(() => window.scrollY), 0, 'the new page is shown from its top');
    } finally {
      await viewer.close();
    }
  });

test('keyboard: the skip link reaches the first card, arrows move, Enter opens, Esc returns to the card, / searches',
  async () => {
    const keys = await freshPage(session, 1366);
    try {
      await keys.goto(`${fresh.url}/#/library`);
      await keys.waitForFunction(() => document.querySelectorAll('.card').length === 9
        && !document.querySelector('.grid[aria-busy]'));
      const names = await keys.locator('.card .card-name').allTextContents();
      const focused = () => keys.evaluate(() => document.activeElement.closest('.card')?.querySelector('.card-name')
        .textContent ?? document.activeElement.className);
      await keys.keyboard.press('Tab');
      assert.equal(await focused(), 'skip-link');
      await keys.keyboard.press('Enter');
      assert.equal(await focused(), names[0]);
      await keys.keyboard.press('ArrowRight');
      assert.equal(await focused(), names[1]);
      const columns = await keys.locator('.grid').evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(' ').length);
      await keys.keyboard.press('ArrowDown');
      assert.equal(await focused(), names[1 + columns]);
      await keys.keyboard.press('ArrowLeft');
      assert.equal(await focused(), names[columns]);
      const ring = await keys.locator('.card').nth(columns).evaluate((el) => getComputedStyle(el).outlineStyle);
      assert.equal(ring, 'solid', 'the focused card shows a ring');

      await keys.keyboard.press('Enter');
      const dialog = keys.locator('dialog.modal');
      await dialog.locator('.facts').waitFor();
      assert.equal(await dialog.evaluate((el) => document.getElementById(el.getAttribute('aria-labelledby')).textContent),
        names[columns]);
      await dialog.getByRole('button', { name: 'Mit Standardprogramm öffnen' }).click();
      await keys.locator('.toast', { hasText: `Geöffnet: /models/real/${names[columns]}` }).waitFor();
      await keys.keyboard.press('Escape');
      await keys.waitForFunction(() => !document.querySelector('dialog[open]') && !window.location.hash.includes('file='));
      await keys.waitForFunction((name) => document.activeElement.closest('.card')?.querySelector('.card-name')
        .textContent === name, names[columns]);

      // The toast of the opening is still shown: a click on its text reaches what lies beneath.
      const beneath = await keys.locator('.toast span', { hasText: 'Geöffnet' }).evaluate((el) => {
        const box = el.getBoundingClientRect();
        const hit = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
        return Boolean(hit) && !el.closest('.toast').contains(hit);
      });
      assert.ok(beneath, 'a toast takes no clicks but on its close button');

      await keys.keyboard.press('/');
      assert.equal(await keys.evaluate(() => document.activeElement.getAttribute('type')), 'search');

      // An STL above the 3D view's size limit keeps its picture and says why, without loading the file.
      const torus = fresh.state.files.find((f) => f.filename === 'torus.stl');
      torus.filesize = 100 * 1024 * 1024;
      await keys.goto(`${fresh.url}/#/library?file=${torus.id}`);
      await dialog.getByRole('button', { name: '3D-Ansicht' }).click();
      await dialog.locator('.model-view', { hasText: 'zu groß für die 3D-Ansicht' }).waitFor();
      assert.ok(!freshRequest('GET', `/api/files/${torus.id}/download`));
      await dialog.getByRole('button', { name: 'Bild' }).click();
      await dialog.locator('.details-image > img').waitFor();
    } finally {
      await keys.close();
    }
  });

test('English: server texts that the language file knows are shown in English, plurals by count', async () => {
  const table = JSON.parse(readFileSync(join(STATIC_DIR, 'lang', 'en.json'), 'utf8'))._server;
  // The fixed parts of the German texts, each long enough to be telling.
  const german = Object.keys(table).flatMap((text) => text.split(/\{\w+\}/)).map((part) => part.trim())
    .filter((part) => part.length >= 8);
  fresh.state.settings.ui_language = 'en';
  const english = await freshPage(session, 1366);
  const seen = [];
  const look = async (where) => {
    const text = await english.evaluate(() => document.body.innerText);
    seen.push(...german.filter((part) => text.includes(part)).map((part) => `${where}: ${part}`));
    assert.doesNotMatch(text, /\b1 (models|files)\b/, where);
  };
  try {
    await english.goto(`${fresh.url}/#/folders`);
    await english.getByRole('button', { name: 'Add folder' }).click();
    const browserDialog = english.locator('dialog.modal');
    await browserDialog.locator('.path-input').fill('/nowhere');
    session.expectedFailures += 1;
    await browserDialog.getByRole('button', { name: 'Open', exact: true }).click();
    await english.locator('.toast.error', { hasText: 'Path not found: /nowhere' }).waitFor();
    await browserDialog.locator('.path-input').fill('/models/real');
    await browserDialog.getByRole('button', { name: 'Open', exact: true }).click();
    await browserDialog.locator('.folder-list .empty').waitFor();
    session.expectedFailures += 1;
    await browserDialog.getByRole('button', { name: 'Add this folder' }).click();
    await english.locator('.toast.error', { hasText: 'The folder is already in the library' }).waitFor();
    await look('folders');
    await english.keyboard.press('Escape');

    for (const name of SCREENS.filter((screen) => screen !== 'folders')) {
      await english.goto(`${fresh.url}/#/${name}`);
      await settled(english);
      await look(name);
    }
    await english.goto(`${fresh.url}/#/dashboard`);
    await english.locator('.activity li').first().waitFor();
    assert.equal(await english.locator('.activity li').first().locator('span').nth(1).textContent(),
      '8 files in /<b>real</b>');
    assert.deepEqual(seen, []);
  } finally {
    await english.close();
    fresh.state.settings.ui_language = 'de';
  }
});

consoleHoldsOnlyProvokedFailures(session);
