// What every browser test file shares: a chromium of its own (and, where the
// file walks one library from test to test, a stand-in API of its own), the
// further pages and libraries its tests open, the looks at the layout, and the
// last test of the file, that the console holds no error but those provoked.
// Each file runs in a process of its own, side by side with the others.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { initialState, startFakeApi, startScannedLibrary } from './fake_api.mjs';
import { STATIC_DIR, WAIT_MS, openPage, unexpectedErrors, watchPage } from './page_session.mjs';

export const WIDTHS = [390, 768, 1366];
export const SCREENS = ['dashboard', 'library', 'folders', 'duplicates', 'trash', 'inbox', 'tagging', 'transfer',
  'settings', 'toolbox', 'system', 'setup'];

// The file's browser, opened before its first test and closed after its last; with `state`
// (a function that makes the state) also the stand-in API that the file's tests share.
// `ready(session)` runs once both are there (the file's own hooks could run beside this one).
// `expectedFailures` counts the console errors that the tests provoke on purpose.
export function browserSession({ state, ready } = {}) {
  const session = { browser: null, page: null, api: null, consoleErrors: [], expectedFailures: 0 };
  before(async () => {
    if (state) session.api = await startFakeApi(STATIC_DIR, state());
    Object.assign(session, await openPage());
    ready?.(session);
  });
  after(async () => {
    await session.browser?.close();
    await session.api?.close();
  });
  return session;
}

// The last test of a file: the console of its pages holds only the failures its tests provoked.
export function consoleHoldsOnlyProvokedFailures(session) {
  test('the console holds no error but the failures provoked above', () => {
    assert.deepEqual(unexpectedErrors(session.consoleErrors), []);
    assert.equal(session.consoleErrors.length, session.expectedFailures, session.consoleErrors.join('\n'));
  });
}

// A further page of the session's browser, `width` px wide, reporting into its console errors.
export async function freshPage(session, width) {
  const other = watchPage(await session.browser.newPage({ viewport: { width, height: 844 }, locale: 'de-DE' }),
    session.consoleErrors);
  other.setDefaultTimeout(WAIT_MS);
  return other;
}

// The latest request of the stand-in `api` to one route.
export const requestTo = (api, method, path) => [...api.requests].reverse()
  .find((r) => r.method === method && r.path === path);

export const sidewaysOverflow = (p) => p.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);

// The screen has drawn its content and nothing on it is still loading.
export const settled = (p) => p.waitForFunction(() => !document.querySelector('[aria-busy="true"], .loading')
  && document.querySelector('#screen').childElementCount > 0);

// Two frames drawn: the layout of what the page changed last has been worked out.
export const framesDrawn = (p) => p.evaluate(() => new Promise((done) => {
  requestAnimationFrame(() => requestAnimationFrame(() => done()));
}));

export const inView = (locator) => locator.evaluate((el) => {
  const box = el.getBoundingClientRect();
  return box.width > 0 && box.top >= 0 && box.bottom <= window.innerHeight && box.left >= 0
    && box.right <= window.innerWidth;
});

// A closed details dialog takes its file out of the address as it goes; a test
// that opens the next file by its address waits for that first.
export async function detailsGone(p) {
  await p.locator('dialog.modal').waitFor({ state: 'detached' });
  await p.waitForFunction(() => !window.location.hash.includes('file='));
}

// A library that has been scanned, served by a stand-in of its own.
export async function scannedLibrary(change = () => {}) {
  let state;
  const own = await startScannedLibrary(STATIC_DIR, (made) => {
    state = made;
    change(made);
  });
  return { state, own };
}

// A page of its own against a stand-in API of its own, with an indexed
// library; its console errors other than refused loads fail the test.
export async function ownLibrary(session, adjust, { width = 1366, language = 'de' } = {}) {
  const state = initialState({ firstStart: false, unreadable: true });
  state.indexed = true;
  state.settings.ui_language = language;
  adjust?.(state);
  const own = await startFakeApi(STATIC_DIR, state);
  const errors = [];
  const ownPage = watchPage(await session.browser.newPage({ viewport: { width, height: 844 }, locale: 'de-DE' }),
    errors);
  ownPage.setDefaultTimeout(WAIT_MS);
  return {
    own,
    ownPage,
    errors,
    request: (method, path) => requestTo(own, method, path),
    close: async () => {
      await ownPage.close();
      await own.close();
      assert.deepEqual(unexpectedErrors(errors), []);
    },
  };
}
