// The header in Debian's chromium against a stand-in API: one row of one height
// at every width from 390 to 1920 px, in both languages, idle and while a scan
// runs, with no link cut; and a badge that says what it counts.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { holdScan, indexHeld } from './fake_api.mjs';
import { browserSession, consoleHoldsOnlyProvokedFailures, freshPage, scannedLibrary } from './browser_session.mjs';

const session = browserSession();

const NARROWEST = 390;
const WIDEST = 1920;
const STEP = 10;
const NAV_LINKS = 11;

// The header as drawn: its height, whether its links stand folded behind the
// menu, and the links cut by the navigation's edge (none may be).
const headerLook = (p) => p.evaluate(() => new Promise((done) => {
  requestAnimationFrame(() => requestAnimationFrame(() => {
    const bar = document.getElementById('topbar');
    const nav = document.getElementById('nav');
    const folded = document.getElementById('nav-toggle').checkVisibility();
    const edge = nav.getBoundingClientRect();
    const cut = folded ? [] : [...nav.querySelectorAll('a')].filter((link) => {
      const box = link.getBoundingClientRect();
      return box.left < edge.left - 0.5 || box.right > edge.right + 0.5;
    }).map((link) => link.textContent);
    done({ height: bar.getBoundingClientRect().height, folded, cut,
      scan: document.getElementById('scan-status').checkVisibility() });
  }));
}));

// Every width from the narrowest to the widest: the heights seen (with the
// widths that showed each), the links cut, and whether the menu was needed.
async function sweep(p) {
  const heights = new Map();
  const cut = [];
  const folded = [];
  for (let width = NARROWEST; width <= WIDEST; width += STEP) {
    await p.setViewportSize({ width, height: 800 });
    const look = await headerLook(p);
    heights.set(look.height, [...(heights.get(look.height) || []), width]);
    if (look.cut.length) cut.push(`${width}: ${look.cut.join(', ')}`);
    if (look.folded) folded.push(width);
  }
  return { heights: [...heights.keys()], cut, folded,
    seen: [...heights].map(([height, widths]) => `${height} px at ${widths.length} widths, ${widths.slice(0, 3)}…`) };
}

test('the header from 390 to 1920 px, German and English, idle and during a scan: one height, no link cut',
  async () => {
    for (const language of ['de', 'en']) {
      const { state, own } = await scannedLibrary((s) => { s.settings.ui_language = language; });
      const p = await freshPage(session, NARROWEST);
      try {
        await p.goto(`${own.url}/#/dashboard`);
        await p.locator('#inbox-badge').waitFor();
        await p.waitForFunction((count) => document.querySelectorAll('#nav a').length === count, NAV_LINKS);
        const idle = await sweep(p);

        holdScan(state, 3120);
        indexHeld(state, ['a.stl', 'b.stl', 'c.stl']);
        await p.reload();
        await p.locator('#scan-status .scan-text').waitFor();
        const scanning = await sweep(p);
        assert.ok((await headerLook(p)).scan, `${language}: the scan state is shown at ${WIDEST} px`);

        assert.equal(new Set([...idle.heights, ...scanning.heights]).size, 1,
          `${language}: idle ${idle.seen.join('; ')}; during a scan ${scanning.seen.join('; ')}`);
        assert.deepEqual([...idle.cut, ...scanning.cut], [], `${language}: links cut by the header`);
        // Folding the links must not set the header's watchers going round (an "unexpected error").
        assert.deepEqual(await p.locator('.toast.error').allTextContents(), [], `${language}: failures shown`);
        for (const [when, look] of [['idle', idle], ['during a scan', scanning]]) {
          assert.ok(look.folded.includes(NARROWEST), `${language}, ${when}: no menu at ${NARROWEST} px`);
          assert.ok(!look.folded.includes(WIDEST), `${language}, ${when}: the links are folded at ${WIDEST} px`);
        }
      } finally {
        await p.close();
        await own.close();
      }
    }
  });

test('the inbox badge at 1366 and 390 px is named by what it counts, in German and English', async () => {
  for (const [language, width, name] of [['de', 1366, '1 neuer G-Code'], ['en', 390, '1 new G-code']]) {
    const { own } = await scannedLibrary((s) => { s.settings.ui_language = language; });
    const p = await freshPage(session, width);
    try {
      await p.goto(`${own.url}/#/dashboard`);
      const badge = p.getByRole('link', { name, exact: true });
      await badge.waitFor();
      assert.equal(await badge.textContent(), '1');
      assert.equal(await badge.getAttribute('href'), '#/inbox');
    } finally {
      await p.close();
      await own.close();
    }
  }
});

consoleHoldsOnlyProvokedFailures(session);
