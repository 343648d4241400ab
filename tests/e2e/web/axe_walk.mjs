// The walk of the accessibility checks (browser_a11y_<language>.test.mjs, one
// file and process per language): every screen and dialog at 1366 and 390 px,
// checked by axe-core (tests/e2e/web/package.json pins it) against the WCAG 2.0
// and 2.1 rules of levels A and AA, in Debian's chromium against one stand-in
// API. One page walks it all: the checker is put into every document it loads.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { test } from 'node:test';
import { finishHeldScan, holdScan } from './fake_api.mjs';
import { STATIC_DIR } from './page_session.mjs';
import { SCREENS, browserSession, consoleHoldsOnlyProvokedFailures, framesDrawn, freshPage, scannedLibrary, settled }
  from './browser_session.mjs';

const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const RULES = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];
const LIBRARY = '/models/real';
const words = (language) => JSON.parse(readFileSync(join(STATIC_DIR, 'lang', `${language}.json`), 'utf8'));

// The page has asked for everything it wanted: no answer outstanding for a while.
async function quiet(page, pending) {
  let calm = 0;
  const end = Date.now() + 30000;
  while (calm < 3 && Date.now() < end) {
    await new Promise((done) => { setTimeout(done, 100); });
    calm = pending.size ? 0 : calm + 1;
  }
  await framesDrawn(page);
}

// The violations axe finds in what is shown, one line per rule with the first elements it names.
const violations = (page) => page.evaluate(async (tags) => {
  const result = await window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] });
  return result.violations.map((v) => `${v.id} (${v.nodes.length}): ${v.nodes.slice(0, 3)
    .map((n) => n.target.join(' ')).join(' | ')}`);
}, RULES);

// The dialogs and panels of the page, each opened from the screen it belongs to;
// `open` leaves it shown, `close` puts it away again.
function dialogs(page, lang) {
  const dialog = page.locator('dialog[open]');
  const closeDialog = async () => {
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('dialog[open]'));
  };
  const selectCard = async () => {
    await page.locator('.card .select').first().check();
    await page.locator('.selection-bar').waitFor();
  };
  return [
    { name: 'details', hash: '#/library?file=7', open: () => dialog.locator('.facts').waitFor(), close: closeDialog },
    { name: '3D view', hash: '#/library?file=7', open: async () => {
      await dialog.locator('.facts').waitFor();
      await dialog.getByRole('button', { name: lang['grid.view_3d'] }).click();
      await dialog.locator('.model-view canvas, .model-view img').first().waitFor();
    }, close: closeDialog },
    { name: 'trash confirmation', hash: '#/library', open: async () => {
      await selectCard();
      await page.locator('.selection-bar').getByRole('button', { name: lang['common.trash'] }).click();
      await dialog.waitFor();
    }, close: closeDialog },
    { name: 'move', hash: '#/library', open: async () => {
      await selectCard();
      await page.locator('.selection-bar').getByRole('button', { name: lang['grid.move'], exact: true }).click();
      await dialog.waitFor();
    }, close: closeDialog },
    { name: 'add folder', hash: '#/folders', open: async () => {
      await page.getByRole('button', { name: lang['folders.add'] }).click();
      await dialog.locator('.folder-row').first().waitFor();
    }, close: closeDialog },
    { name: 'category icon', hash: '#/tagging', open: async () => {
      await page.getByRole('button', { name: lang['tagging.choose_icon'] }).first().click();
      await dialog.locator('.chips .chip').first().waitFor();
    }, close: closeDialog },
    { name: 'filter panel', hash: '#/library', narrowOnly: true, open: async () => {
      await page.locator('.filters-toggle').click();
      await page.locator('.sidebar .side-item').first().waitFor();
    }, close: async () => page.locator('.filters-toggle').click() },
    { name: 'menu', hash: '#/dashboard', narrowOnly: true, open: async () => {
      await page.locator('#nav-toggle').click();
      await page.locator('#nav a').first().waitFor();
    }, close: async () => page.locator('#nav-toggle').click() },
  ];
}

// The file's tests: the walk in `language` and `colorScheme`, and the console after it.
export function axeWalk(language, colorScheme) {
  const session = browserSession();
  test(`axe finds no WCAG 2.0/2.1 A or AA fault on any screen or dialog in ${language} (${colorScheme}), at 1366 and 390 px`,
    (t) => walk(t, session, language, colorScheme));
  consoleHoldsOnlyProvokedFailures(session);
}

async function walk(t, session, language, colorScheme) {
  const { state, own } = await scannedLibrary((made) => {
    made.settings.ui_language = language;
    for (const f of made.files) {
      if (f.filename.startsWith('torus')) f.directory = `${LIBRARY}/Werkstatt/Teile`;
      if (f.filename === 'bunny.stl') f.directory = `${LIBRARY}/Werkstatt`;
    }
  });
  const lang = words(language);
  const page = await freshPage(session, 1366);
  const pending = new Set();
  page.on('request', (request) => pending.add(request));
  for (const ended of ['requestfinished', 'requestfailed']) page.on(ended, (request) => pending.delete(request));
  await page.addInitScript({ path: AXE });
  await page.emulateMedia({ colorScheme });
  const found = [];
  const check = async (what) => {
    await quiet(page, pending);
    const faults = await violations(page);
    if (faults.length) found.push(`${what}:\n  ${faults.join('\n  ')}`);
  };
  const show = async (hash) => {
    await page.evaluate((target) => { window.location.hash = target; }, hash);
    await settled(page);
  };
  try {
    await page.goto(`${own.url}/#/dashboard`);
    await settled(page);
    for (const width of [1366, 390]) {
      await page.setViewportSize({ width, height: 844 });
      for (const screen of SCREENS) {
        await show(`#/${screen}`);
        await check(`${width} screen ${screen}`);
      }
      for (const { name, hash, narrowOnly, open, close } of dialogs(page, lang)) {
        if (narrowOnly && width > 900) continue;
        await show(hash);
        await open();
        await check(`${width} ${name}`);
        await close();
      }
    }
    // A running scan: its line on the library and its state in the header.
    holdScan(state, 24);
    state.scan.processed = 3;
    await page.goto('about:blank');
    await page.goto(`${own.url}/#/library`);
    await page.locator('.scan-line .progress').waitFor();
    for (const width of [390, 1366]) {
      await page.setViewportSize({ width, height: 844 });
      await check(`${width} library while scanning`);
    }
    finishHeldScan(state);
    t.diagnostic(`axe-core ${await page.evaluate(() => window.axe.version)}`);
    assert.deepEqual(found, []);
  } finally {
    await page.close();
    await own.close();
  }
}
