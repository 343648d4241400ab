// The page by keyboard, in Debian's chromium against a stand-in API of each
// test's own: the way past the cards to the filters, the folder tree (one item
// per folder that says whether it is open, figures that say what they count
// and agree with the folder's listing), the 3D view's keys, the phone menu's
// Escape, the focus ring of the navigation and the screens' titles.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { STATIC_DIR } from './page_session.mjs';
import { SCREENS, browserSession, consoleHoldsOnlyProvokedFailures, freshPage, scannedLibrary }
  from './browser_session.mjs';

const session = browserSession();
const LIBRARY = '/models/real';
const words = (language) => JSON.parse(readFileSync(join(STATIC_DIR, 'lang', `${language}.json`), 'utf8'));

// Files moved into folders: Werkstatt holds one model and Teile (two) below it, Gekauft one.
const FOLDERS = { 'box.stl': 'Werkstatt/Teile', 'pyramid.stl': 'Werkstatt/Teile', 'bunny.stl': 'Werkstatt',
  'hex_nut.obj': 'Gekauft' };
const inFolders = (state) => {
  for (const f of state.files) {
    if (FOLDERS[f.filename]) f.directory = `${LIBRARY}/${FOLDERS[f.filename]}`;
    f.seen = !FOLDERS[f.filename] || f.filename === 'box.stl';
  }
};
// What a screen reader says for a tree item: the text of its row but what is hidden from it.
const spokenNames = (items) => items.evaluateAll((all) => all.map((el) => [...el.querySelectorAll('*')]
  .filter((part) => !part.children.length && !part.closest('[aria-hidden="true"]'))
  .map((part) => part.textContent.trim()).filter(Boolean).join(' ')));

const cardsShown = (p) => p.waitForFunction(() => !document.querySelector('.grid[aria-busy]')
  && document.querySelectorAll('.card').length > 0);
const focusedText = (p) => p.evaluate(() => {
  const el = document.activeElement;
  return el.getAttribute('role') === 'treeitem' ? `tree:${el.dataset.path}` : el.textContent.trim();
});

test('from the search box one Tab reaches a way past the cards to the filters',
  async () => {
    const { own } = await scannedLibrary();
    const page = await freshPage(session, 1366);
    try {
      await page.goto(`${own.url}/#/library`);
      await cardsShown(page);
      await page.locator('input.search').focus();
      await page.keyboard.press('Tab');
      assert.equal(await focusedText(page), 'Zu den Filtern springen');
      assert.ok(await page.locator('.filters-skip').evaluate((el) => el.getBoundingClientRect().width > 20),
        'the link shows while it has the focus');
      await page.keyboard.press('Enter');
      assert.ok(await page.evaluate(() => document.activeElement.closest('.sidebar') !== null
        && document.activeElement.classList.contains('side-item')), 'the focus is on the first filter');
      await page.keyboard.press('Tab');
      assert.ok(await page.evaluate(() => document.activeElement.closest('.sidebar') !== null));

      // A filter chosen by Enter keeps the focus while the filters are drawn again.
      await page.locator('.sidebar .side-item', { hasText: 'OBJ' }).focus();
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => !document.querySelector('.grid[aria-busy]')
        && document.querySelector('.sidebar .side-item[aria-pressed="true"] .label')?.textContent === 'OBJ');
      assert.equal(await focusedText(page), 'OBJ1', 'the focus stays on the filter');
    } finally {
      await page.close();
      await own.close();
    }
  });

test('folder tree: one item per folder, arrows open and move, Enter lists it, figures agree with the listing',
  async () => {
    const { own } = await scannedLibrary(inFolders);
    const page = await freshPage(session, 1366);
    const tree = page.getByRole('tree', { name: 'Ordner' });
    const item = (name) => tree.getByRole('treeitem', { name, exact: false });
    try {
      await page.goto(`${own.url}/#/library`);
      await cardsShown(page);
      await item('real').first().waitFor();
      assert.equal(await tree.locator('[role="treeitem"]').count(), 4, 'real, Werkstatt, Teile, Gekauft');
      assert.equal(await tree.locator('button, a, input, summary, [tabindex="0"]').count(), 1,
        'one stop in the tab order, nothing nested');
      // The figures say what they count: models, and new ones.
      assert.deepEqual(await spokenNames(tree.locator('[role="treeitem"]')),
        ['real 3 neu 8 Modelle', 'Werkstatt 2 neu 3 Modelle', 'Teile 1 neu 2 Modelle', 'Gekauft 1 neu 1 Modell']);
      assert.equal(await tree.locator('[aria-expanded]').count(), 2, 'the folders with subfolders say whether they are open');

      // Reached by Tab from the filters above it; the root is open, Werkstatt closed.
      await page.locator('.sidebar .side-item').first().focus();
      for (let i = 0; i < 40 && !(await focusedText(page)).startsWith('tree:'); i += 1) await page.keyboard.press('Tab');
      assert.equal(await focusedText(page), `tree:${LIBRARY}`);
      const marker = await tree.evaluate((el) => { el.firstElementChild.marked = true; return true; });
      assert.equal(await item('real').first().getAttribute('aria-expanded'), 'true');
      await page.keyboard.press('ArrowDown');
      assert.equal(await focusedText(page), `tree:${LIBRARY}/Werkstatt`);
      const werkstatt = tree.locator(`[data-path="${LIBRARY}/Werkstatt"]`);
      assert.equal(await werkstatt.getAttribute('aria-expanded'), 'false');
      await page.keyboard.press('ArrowRight');
      assert.equal(await werkstatt.getAttribute('aria-expanded'), 'true');
      await page.keyboard.press('ArrowRight');
      assert.equal(await focusedText(page), `tree:${LIBRARY}/Werkstatt/Teile`);

      // Enter lists the folder with its subfolders: as many cards as the folder's figure.
      for (const [path, figure] of [[`${LIBRARY}/Werkstatt/Teile`, 2], [`${LIBRARY}/Werkstatt`, 3]]) {
        if (path.endsWith('/Werkstatt')) await page.keyboard.press('ArrowLeft');
        assert.equal(await focusedText(page), `tree:${path}`);
        await page.keyboard.press('Enter');
        await page.waitForFunction((n) => !document.querySelector('.grid[aria-busy]')
          && document.querySelectorAll('.card').length === n, figure);
        const selected = tree.locator(`[data-path="${path}"]`);
        assert.equal(await selected.getAttribute('aria-selected'), 'true');
        assert.match((await spokenNames(selected))[0], new RegExp(` ${figure} Modelle$`));
        assert.equal(await focusedText(page), `tree:${path}`, 'the focus stays in the tree');
      }
      await page.keyboard.press('ArrowLeft');
      assert.equal(await werkstatt.getAttribute('aria-expanded'), 'false');
      assert.equal(await tree.locator(`[data-path="${LIBRARY}/Werkstatt/Teile"]`).isVisible(), false);
      await page.keyboard.press('End');
      assert.equal(await focusedText(page), `tree:${LIBRARY}/Gekauft`);

      // Another listing of the same library keeps the tree as it was drawn.
      await page.locator('.sidebar .side-item', { hasText: 'OBJ' }).click();
      await page.waitForFunction(() => !document.querySelector('.grid[aria-busy]')
        && new URLSearchParams(window.location.hash.split('?')[1]).get('filetype') === 'obj');
      assert.ok(marker && await tree.evaluate((el) => el.firstElementChild.marked === true),
        'the tree was not drawn again for a change of the listing');
    } finally {
      await page.close();
      await own.close();
    }
  });

// Each key press draws a frame; a listener after the view's own reads that frame
// back (a fingerprint and the share of pixels the model covers).
const watchFrames = (p) => p.evaluate(() => {
  window.viewFrames = [];
  const canvas = document.querySelector('.model-view canvas');
  canvas.addEventListener('keydown', () => requestAnimationFrame(() => {
    const gl = canvas.getContext('webgl');
    const pixels = new Uint8Array(canvas.width * canvas.height * 4);
    gl.readPixels(0, 0, canvas.width, canvas.height, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
    let covered = 0;
    let hash = 0;
    for (let i = 0; i < pixels.length; i += 4) {
      if (pixels[i + 3]) covered += 1;
      hash = (hash * 31 + pixels[i] + pixels[i + 1] * 7 + pixels[i + 2] * 13) % 1000000007;
    }
    window.viewFrames.push({ covered, hash });
  }));
});

test('3D view: the canvas takes the focus by Tab, arrow keys turn the model, + and - zoom', async () => {
  const { own } = await scannedLibrary();
  const page = await freshPage(session, 1366);
  try {
    await page.goto(`${own.url}/#/library?file=7`);
    const dialog = page.locator('dialog.modal');
    await dialog.getByRole('button', { name: '3D-Ansicht' }).click();
    const canvas = dialog.locator('.model-view canvas');
    await canvas.waitFor();
    assert.equal(await canvas.getAttribute('tabindex'), '0');
    await dialog.getByRole('button', { name: 'Bild' }).focus();
    for (let i = 0; i < 20 && !(await canvas.evaluate((el) => el === document.activeElement)); i += 1) {
      await page.keyboard.press('Shift+Tab');
    }
    assert.ok(await canvas.evaluate((el) => el === document.activeElement), 'the canvas is in the tab order');
    assert.match(await canvas.evaluate((el) => document.getElementById(el.getAttribute('aria-describedby')).textContent),
      /Pfeiltasten/);
    await watchFrames(page);
    const keys = ['ArrowLeft', 'ArrowRight', 'ArrowRight', 'ArrowUp', '+', '-', '-'];
    for (const [at, key] of keys.entries()) {
      await page.keyboard.press(key);
      await page.waitForFunction((n) => window.viewFrames.length === n, at + 1);
    }
    const frames = await page.evaluate(() => window.viewFrames);
    const [left, back, right, up, nearer, again, farther] = frames;
    assert.notEqual(left.hash, back.hash, 'ArrowRight turns the model');
    assert.notEqual(right.hash, back.hash, 'ArrowRight turns it further');
    assert.notEqual(up.hash, right.hash, 'ArrowUp tilts it');
    assert.ok(nearer.covered > up.covered, `+ comes nearer: ${nearer.covered} > ${up.covered}`);
    assert.ok(again.covered < nearer.covered, `- goes back: ${again.covered} < ${nearer.covered}`);
    assert.ok(farther.covered < again.covered, `- goes farther: ${farther.covered} < ${again.covered}`);
    assert.equal(await page.locator('dialog[open]').count(), 1, 'the keys do not close the details');
  } finally {
    await page.close();
    await own.close();
  }
});

test('phone menu: Escape folds it, says so and gives the focus back to its button', async () => {
  const { own } = await scannedLibrary();
  const page = await freshPage(session, 390);
  try {
    await page.goto(`${own.url}/#/dashboard`);
    const toggle = page.locator('#nav-toggle');
    await toggle.click();
    assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
    await page.locator('#nav a').first().focus();
    await page.keyboard.press('Escape');
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    await page.locator('#nav').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'nav-toggle');
  } finally {
    await page.close();
    await own.close();
  }
});

test('the navigation leaves room for the whole focus ring of its links', async () => {
  const { own } = await scannedLibrary();
  const page = await freshPage(session, 1366);
  try {
    await page.goto(`${own.url}/#/dashboard`);
    await page.locator('#nav a').first().waitFor();
    const clipped = await page.evaluate(() => {
      const nav = document.getElementById('nav');
      const box = nav.getBoundingClientRect();
      const inner = { top: box.top + nav.clientTop, left: box.left + nav.clientLeft,
        bottom: box.top + nav.clientTop + nav.clientHeight, right: box.left + nav.clientLeft + nav.clientWidth };
      return [...nav.querySelectorAll('a')].filter((a) => a.getClientRects().length).flatMap((a) => {
        const style = getComputedStyle(a, ':focus-visible');
        const ring = (parseFloat(style.outlineWidth) || 3) + (parseFloat(style.outlineOffset) || 2);
        const r = a.getBoundingClientRect();
        const cut = r.top - ring < inner.top - 0.5 || r.bottom + ring > inner.bottom + 0.5
          || (r.right <= inner.right && r.left - ring < inner.left - 0.5);
        return cut ? [a.textContent] : [];
      });
    });
    assert.deepEqual(clipped, []);
  } finally {
    await page.close();
    await own.close();
  }
});

test('every screen\'s title names the screen, in both languages', async () => {
  const { state, own } = await scannedLibrary();
  const page = await freshPage(session, 1366);
  const titleKeys = { dashboard: 'dashboard.nav', library: 'nav.library', folders: 'nav.folders',
    duplicates: 'nav.duplicates', trash: 'nav.trash', inbox: 'inbox.nav', tagging: 'tagging.nav',
    transfer: 'transfer.nav', settings: 'nav.settings', toolbox: 'toolbox.nav', system: 'system.nav',
    setup: 'setup.title' };
  try {
    for (const language of ['de', 'en']) {
      state.settings.ui_language = language;
      const lang = words(language);
      await page.goto('about:blank');
      await page.goto(`${own.url}/#/dashboard`);
      for (const screen of SCREENS) {
        await page.evaluate((name) => { window.location.hash = `#/${name}`; }, screen);
        const expected = `${lang[titleKeys[screen]]} – Brimlow`;
        await page.waitForFunction((title) => document.title === title, expected)
          .catch(async () => assert.fail(`${language} ${screen}: "${await page.title()}", not "${expected}"`));
      }
    }
  } finally {
    await page.close();
    await own.close();
  }
});

consoleHoldsOnlyProvokedFailures(session);
