// The page's frame in Debian's chromium, against the stand-in API: one meaning of
// "could not be read" on every screen, messages that leave the controls free,
// the focus after a pick from the navigation, figures written one way, and the
// inbox's Import that waits for a target. Each library is a stand-in of its own.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { browserSession, freshPage, scannedLibrary } from './browser_session.mjs';
import { initialState, startFakeApi } from './fake_api.mjs';
import { STATIC_DIR, screens, unexpectedErrors } from './page_session.mjs';

const session = browserSession();
const pageAt = (width) => freshPage(session, width);

// A model that was read but holds no whole facet: a hash, no triangle, no picture.
function addModelWithoutFacets(state) {
  state.files.push({ ...state.files[1], id: state.files.length + 1, filename: 'upper_block_ascii.stl',
    filepath: '/models/real/upper_block_ascii.stl', filesize: 412, file_hash: 'h-upper', triangle_count: 0,
    vertex_count: 0, bbox: [0, 0, 0], thumbnail_path: null, tags: [], categories: [] });
}

// The database check as the server counts it: the rows the scan marked "corrupt".
function countedCheck(state) {
  const corrupt = state.files.filter((f) => f.file_hash === 'corrupt').length;
  state.failures['GET /api/toolbox/db-check'] = { status: 200, body: { total_files: state.files.length,
    placeholders: 0, corrupt, orphan_tags: 0, orphan_cats: 0, orphan_prints: 0, lazy_3mf: 0, duplicates: 0,
    issues: corrupt } };
}

test('the set-up, the cards, the details and the database check name the same unreadable files', async () => {
  const state = initialState({ firstStart: true, unreadable: true, instantScan: true });
  addModelWithoutFacets(state);
  countedCheck(state);
  const api = await startFakeApi(STATIC_DIR, state);
  const page = await pageAt(1366);
  const { tool, figure, waitCards } = screens(page, 'frame');
  try {
    await page.goto(`${api.url}/`);
    await page.locator('.folder-row', { hasText: '8 3D-Dateien' }).waitFor();
    await page.fill('.path-input', '/models/real');
    await page.getByRole('button', { name: 'Öffnen' }).click();
    await page.locator('.folder-list .empty').waitFor();
    await page.getByRole('button', { name: 'Diesen Ordner hinzufügen' }).click();
    const result = page.locator('.setup .scan-result p');
    await result.waitFor();
    assert.equal(await result.textContent(), '9 Modelle indiziert, 1 nicht lesbar: empty.stl');

    await page.getByRole('button', { name: 'Fertig – zur Bibliothek' }).click();
    await waitCards(10);
    assert.deepEqual(await page.locator('.card.unreadable .card-name').allTextContents(), ['empty.stl']);
    assert.equal(await page.locator('.card', { hasText: 'upper_block_ascii.stl' }).locator('.unreadable-note').count(), 0);

    for (const [name, notices] of [['empty.stl', 1], ['upper_block_ascii.stl', 0]]) {
      await page.locator('.card', { hasText: name }).locator('.card-open').click();
      const dialog = page.locator('dialog.modal');
      await dialog.locator('dl.facts').waitFor();
      assert.equal(await dialog.locator('.notice', { hasText: 'nicht gelesen werden' }).count(), notices, name);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
    }

    await page.goto(`${api.url}/#/toolbox`);
    await tool('Datenbank').first().getByRole('button', { name: 'Datenbank prüfen' }).click();
    await tool('Datenbank').first().locator('.unreadable-list li').first().waitFor();
    assert.equal(await figure('Datenbank', 'Unlesbare Dateien'), '1');
    assert.deepEqual(await tool('Datenbank').first().locator('.unreadable-list li a').allTextContents(), ['empty.stl']);
    assert.deepEqual(unexpectedErrors(session.consoleErrors), []);
  } finally {
    await page.close();
    await api.close();
  }
});

// The visible controls outside the messages that a message lies over, with the page and
// the dialog scrolled to their ends: the messages lie over the window's lower corner, and
// what scrolls beneath them keeps room at its end, so that what they lie over can be
// scrolled out from under them.
const coveredControls = (page) => page.evaluate(() => {
  window.scrollTo(0, document.documentElement.scrollHeight);
  for (const dialog of document.querySelectorAll('dialog[open]')) dialog.scrollTop = dialog.scrollHeight;
  const toasts = [...document.querySelectorAll('.toast')].filter((el) => el.checkVisibility({ visibilityProperty: true }))
    .map((el) => el.getBoundingClientRect());
  const controls = [...document.querySelectorAll('button, a[href], input, select, textarea, summary, [tabindex="0"]')]
    .filter((el) => !el.closest('.toast') && el.checkVisibility({ visibilityProperty: true }));
  const meets = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  const open = [...document.querySelectorAll('dialog[open]')].pop();
  return controls.filter((el) => !open || open.contains(el)).flatMap((el) => {
    const box = el.getBoundingClientRect();
    return toasts.some((toast) => meets(toast, box))
      ? [`${el.tagName.toLowerCase()} "${(el.getAttribute('aria-label') || el.textContent).trim().slice(0, 40)}"`] : [];
  });
});

test('messages at 1366, 768 and 390 px, with the scan line shown and in the details, cover no control at '
  + 'the end of the page', async () => {
  const { own: api } = await scannedLibrary((state) => {
    Object.assign(state.scan, { running: true, held: true, phase: 'processing', folder: '/models/real',
      total_files: 24, processed: 3 });
  });
  const page = await pageAt(1366);
  const { shot } = screens(page, 'frame');
  try {
    for (const width of [1366, 768, 390]) {
      await page.setViewportSize({ width, height: 844 });
      await page.goto(`${api.url}/#/library`);
      await page.locator('.library .scan-line').waitFor();
      await page.waitForFunction(() => document.querySelectorAll('.card').length === 8);
      for (let i = 0; i < 2; i += 1) {
        await page.getByRole('button', { name: 'Alle als gesehen markieren' }).click();
        await page.locator('.toast').nth(i).waitFor();
      }
      await shot(`messages-library-${width}`);
      assert.deepEqual(await coveredControls(page), [], `the library at ${width} px`);
      while (await page.locator('.toast').count()) await page.locator('.toast button').first().click();

      await page.goto(`${api.url}/#/library?file=3`);
      const dialog = page.locator('dialog.modal');
      await dialog.locator('.notes textarea').fill(`Notiz ${width}`);
      await dialog.getByRole('button', { name: 'Notizen speichern' }).click();
      await page.locator('.toast', { hasText: 'Notizen gespeichert' }).waitFor();
      await shot(`messages-details-${width}`);
      assert.deepEqual(await coveredControls(page), [], `the details at ${width} px`);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
    }
    assert.deepEqual(unexpectedErrors(session.consoleErrors), []);
  } finally {
    await page.close();
    await api.close();
  }
});

// Where the parts of the library lie on the screen, the page scrolled to its top.
const libraryPlaces = (page) => page.evaluate(() => {
  window.scrollTo(0, 0);
  return ['#screen', '.toolbar', '.card', '.sidebar', '.pager'].map((selector) => {
    const box = document.querySelector(selector).getBoundingClientRect();
    return `${selector} ${box.left},${box.top} ${box.width}x${box.height}`;
  });
});

test('messages at 1366 and 390 px come and go without moving anything, and cover no control at the end of '
  + 'the page', async () => {
  const { own: api } = await scannedLibrary();
  const page = await pageAt(1366);
  try {
    for (const width of [1366, 390]) {
      await page.setViewportSize({ width, height: 844 });
      await page.goto(`${api.url}/#/library`);
      await page.waitForFunction(() => document.querySelectorAll('.card').length === 8
        && !document.querySelector('.grid[aria-busy]'));
      const before = await libraryPlaces(page);
      for (let i = 0; i < 2; i += 1) {
        await page.getByRole('button', { name: 'Alle als gesehen markieren' }).click();
        await page.locator('.toast').nth(i).waitFor();
      }
      assert.deepEqual(await libraryPlaces(page), before, `two messages moved the library at ${width} px`);
      assert.deepEqual(await coveredControls(page), [], `the messages at ${width} px`);
      while (await page.locator('.toast').count()) await page.locator('.toast button').first().click();
      assert.deepEqual(await libraryPlaces(page), before, `the messages gone moved the library at ${width} px`);
    }
  } finally {
    await page.close();
    await api.close();
  }
});

test('a screen chosen from the navigation at 1366, 768 and 390 px takes the focus; Tab goes on inside it',
  async () => {
    const { own: api } = await scannedLibrary();
    const page = await pageAt(1366);
    try {
      for (const width of [1366, 768, 390]) {
        await page.setViewportSize({ width, height: 844 });
        await page.goto(`${api.url}/#/library`);
        await page.waitForFunction(() => document.querySelectorAll('.card').length === 8);
        for (const [name, heading] of [['Werkzeuge', 'Werkzeuge'], ['Eingang', 'G-Code-Eingang']]) {
          const toggle = page.locator('#nav-toggle');
          if (await toggle.isVisible()) await toggle.click();
          await page.locator('.nav a', { hasText: name }).click();
          await page.locator('#screen h1', { hasText: heading }).waitFor();
          assert.ok(await page.evaluate(() => document.getElementById('screen').contains(document.activeElement)),
            `${name} at ${width} px: the focus is on ${await page.evaluate(() => document.activeElement.tagName)}`);
          await page.keyboard.press('Tab');
          assert.ok(await page.evaluate(() => document.getElementById('screen').contains(document.activeElement)
            && document.activeElement !== document.getElementById('screen')), `${name} at ${width} px: Tab left the screen`);
        }
      }
    } finally {
      await page.close();
      await api.close();
    }
  });

test('figures at 390 and 1366 px: one format in the page\'s language, and a figure never breaks', async () => {
  const { own: api } = await scannedLibrary((state) => {
    state.settings.ui_language = 'en';
    state.failures['POST /api/library/regenerate-thumbs'] = { status: 200, body: { affected: 3030 } };
    state.failures['GET /api/toolbox/db-check'] = { status: 200, body: { total_files: 3030, placeholders: 0,
      corrupt: 2, orphan_tags: 0, orphan_cats: 0, orphan_prints: 0, lazy_3mf: 1204, duplicates: 12, issues: 2 } };
  });
  const page = await pageAt(1366);
  const { tool, shot } = screens(page, 'frame');
  await page.route('**/api/sidebar-data', async (route) => {
    const answer = await route.fetch();
    const body = await answer.json();
    Object.assign(body.counts, { total: 3030, stl: 3024 });
    return route.fulfill({ response: answer, json: body });
  });
  try {
    for (const width of [1366, 390]) {
      await page.setViewportSize({ width, height: 844 });
      await page.goto(`${api.url}/#/library`);
      await page.waitForFunction(() => document.querySelectorAll('.card').length === 8);
      const count = (label) => page.locator('.sidebar .side-item', { hasText: label }).locator('.count').textContent();
      await page.locator('.sidebar .side-item .count').first().waitFor({ state: 'attached' });
      assert.deepEqual([await count('All models'), await count('STL')], ['3,030', '3,024']);
      assert.equal(await page.locator('.toolbar .total, .pager .total').first().textContent(), '8 models');
      await page.getByRole('button', { name: 'Regenerate thumbnails' }).click();
      await page.locator('.toast', { hasText: 'Regenerating 3,030 thumbnails' }).first().waitFor();

      await page.goto(`${api.url}/#/toolbox`);
      await tool('Database').first().getByRole('button', { name: 'Check the database' }).click();
      const figures = tool('Database').first().locator('dl.facts dd');
      await figures.first().waitFor();
      await shot(`toolbox-figures-${width}`);
      const lines = await figures.evaluateAll((dds) => dds.map((dd) => {
        const range = document.createRange();
        range.selectNodeContents(dd);
        return [dd.textContent, range.getClientRects().length];
      }));
      assert.deepEqual(lines.filter(([, n]) => n !== 1), [], `broken figures at ${width} px`);
      assert.equal(lines[0][0], '3,030');
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth), 0);
    }
  } finally {
    await page.close();
    await api.close();
  }
});

test('the inbox\'s Import waits, disabled, until a target is chosen', async () => {
  const { own: api } = await scannedLibrary((state) => {
    state.gcode = [{ id: 2, gcode_path: '/gcode/M3_hex_nut.gcode', gcode_filename: 'M3_hex_nut.gcode',
      match_type: 'library', file_id: 1, file_name: 'M3_hex_nut.stl', file_type: 'stl', thumbnail_path: null,
      target_file_type: 'stl', alternatives: [] }];
  });
  const page = await pageAt(390);
  try {
    await page.goto(`${api.url}/#/inbox`);
    const item = page.locator('.inbox-item', { hasText: 'M3_hex_nut.gcode' });
    await item.waitFor();
    const importing = item.getByRole('button', { name: 'Importieren' });
    assert.equal(await item.locator('select[aria-label="Zielmodell"] option').count(), 0);
    assert.ok(await importing.isDisabled(), 'Import is offered without a target');
    await item.getByRole('searchbox', { name: 'Modell suchen …' }).fill('torus_and');
    await item.locator('.search-results button', { hasText: 'torus_and_nut.3mf' }).click();
    assert.equal(await item.locator('select[aria-label="Zielmodell"]').inputValue(), '7');
    assert.ok(await importing.isEnabled(), 'a chosen target leaves Import disabled');
    await importing.click();
    await page.locator('.toast', { hasText: 'torus_and_nut.3mf' }).waitFor();
    assert.equal([...api.requests].reverse().find((r) => r.path === '/api/gcode/import').body.file_id, 7);
  } finally {
    await page.close();
    await api.close();
  }
});
