// The settings as a new user meets them, in Debian's chromium against a stand-in
// API each: the range of scan workers this machine takes, the value as stored
// after a save, the G-code folders really watched, an error tied to its field,
// and changes that were not saved when the screen was left.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { browserSession, consoleHoldsOnlyProvokedFailures, ownLibrary } from './browser_session.mjs';

const session = browserSession();
const saveButton = (p) => p.locator('.page-head button.primary');
const fieldOf = (p, label) => p.locator('label.field', { has: p.getByText(label, { exact: true }) });

test('scan workers: the range of this machine is stated, a value outside it is refused beside the field until corrected',
  async () => {
    for (const [language, width, label, range, refusal] of [
      ['de', 390, 'Gleichzeitige Scan-Prozesse', 'Auf diesem Rechner: 1 bis 8',
        'Gleichzeitige Scan-Prozesse: bitte eine ganze Zahl von 1 bis 8 eingeben. Nichts wurde gespeichert.'],
      ['en', 1366, 'Parallel scan workers', 'On this machine: 1 to 8',
        'Parallel scan workers: enter a whole number from 1 to 8. Nothing was saved.']]) {
      const { own, ownPage, request, close } = await ownLibrary(session, (state) => {
        state.settings.scan_workers_max = 8;
        state.settings.scan_workers = 16;  // set on a larger machine
      }, { width, language });
      try {
        await ownPage.goto(`${own.url}/#/settings`);
        const workers = ownPage.getByLabel(label);
        const box = fieldOf(ownPage, label);
        await box.locator('small.range', { hasText: range }).waitFor();
        assert.equal(await workers.getAttribute('max'), '8');
        assert.equal(await workers.inputValue(), '8', 'the count this machine uses');

        for (const typed of ['64', '0']) {
          await workers.fill(typed);
          await saveButton(ownPage).click();
          await box.locator('.field-error', { hasText: refusal }).waitFor();
        }
        assert.equal(request('POST', '/api/settings'), undefined, 'nothing was sent');
        // Tied to the field, and shown whole: it wraps within the field instead of being cut.
        const error = box.locator('.field-error');
        assert.equal(await workers.getAttribute('aria-invalid'), 'true');
        assert.equal(await workers.getAttribute('aria-describedby'), await error.getAttribute('id'));
        assert.equal(await error.count(), 1, 'one error per field');
        assert.ok(await error.evaluate((el) => el.scrollWidth <= el.clientWidth + 1
          && el.getBoundingClientRect().right <= window.innerWidth), 'the error text is whole');
        // It stays while the value is still wrong, and goes once it is corrected.
        await workers.fill('99');
        assert.equal(await error.count(), 1);
        await workers.fill('3');
        await error.waitFor({ state: 'detached' });
        assert.equal(await workers.getAttribute('aria-invalid'), null);
        assert.equal(await workers.getAttribute('aria-describedby'), null);
        await saveButton(ownPage).click();
        await ownPage.locator('.toast.info').first().waitFor();
        assert.equal(own.state.settings.scan_workers, 3);
      } finally {
        await close();
      }
    }
  });

test('scan workers: after a save the field shows the value as stored, with a word where it is not the one typed',
  async () => {
    for (const [language, label, word] of [['de', 'Gleichzeitige Scan-Prozesse', 'Gespeichert als 8 (eingegeben: 64).'],
      ['en', 'Parallel scan workers', 'Stored as 8 (entered: 64).']]) {
      // A server that names no maximum still keeps at most 8.
      const { own, ownPage, close } = await ownLibrary(session, (state) => { state.workersKept = 8; }, { language });
      try {
        await ownPage.goto(`${own.url}/#/settings`);
        const workers = ownPage.getByLabel(label);
        await workers.fill('64');
        await saveButton(ownPage).click();
        const box = fieldOf(ownPage, label);
        await box.locator('.stored-note', { hasText: word }).waitFor();
        assert.equal(await workers.inputValue(), '8');
        assert.equal(own.state.settings.scan_workers, 8);
        // A value kept as typed says nothing more.
        await workers.fill('5');
        await saveButton(ownPage).click();
        await ownPage.waitForFunction(() => !document.querySelector('.stored-note')?.textContent);
        assert.equal(await workers.inputValue(), '5');
      } finally {
        await close();
      }
    }
  });

test('G-code folders: the default folders watched are listed beside the user\'s own while the watch is on', async () => {
  for (const [language, watch, also] of [['de', 'G-Code-Ordner überwachen', 'Außerdem überwacht (Standardordner):'],
    ['en', 'Watch G-code folders', 'Also watched (default folders):']]) {
    const { own, ownPage, close } = await ownLibrary(session, (state) => {
      state.settings.gcode_watch_folders = ['/srv/gcode'];
      state.settings.gcode_default_folders = [{ name: 'Downloads', path: '/home/anna/Downloads' },
        { name: 'Desktop', path: '/home/anna/Desktop' }];
    }, { language });
    try {
      await ownPage.goto(`${own.url}/#/settings`);
      const defaults = ownPage.locator('.gcode-default-folders');
      await defaults.locator('span', { hasText: also }).waitFor();
      assert.deepEqual(await defaults.locator('li').allTextContents(), ['/home/anna/Downloads', '/home/anna/Desktop']);
      assert.equal(await ownPage.locator('textarea').nth(1).inputValue(), '/srv/gcode');
      await ownPage.getByLabel(watch).uncheck();
      await defaults.waitFor({ state: 'hidden' });
      await ownPage.getByLabel(watch).check();
      await defaults.waitFor();
    } finally {
      await close();
    }
  }
});

test('a change not saved is kept when the screen is left, filled in again on return, and can be discarded', async () => {
  for (const [language, width, label, ratings, kept, discard] of [
    ['de', 1366, 'Prüfintervall (Sekunden)', 'Bewertungen anzeigen', 'nicht gespeicherten Änderungen', 'Verwerfen'],
    ['en', 390, 'Check interval (seconds)', 'Show ratings', 'changes you had not saved', 'Discard']]) {
    const { own, ownPage, close } = await ownLibrary(session, null, { width, language });
    try {
      await ownPage.goto(`${own.url}/#/settings`);
      const interval = ownPage.getByLabel(label);
      await interval.fill('120');
      await ownPage.getByLabel(ratings).uncheck();
      await ownPage.evaluate(() => { window.location.hash = '#/dashboard'; });
      await ownPage.locator('.dashboard').waitFor();
      await ownPage.evaluate(() => { window.location.hash = '#/settings'; });
      await ownPage.locator('.settings .notice', { hasText: kept }).waitFor();
      assert.equal(await interval.inputValue(), '120');
      assert.equal(await ownPage.getByLabel(ratings).isChecked(), false);
      assert.equal(own.state.settings.watcher_interval, 60, 'nothing was saved');
      await ownPage.getByRole('button', { name: discard }).click();
      await ownPage.locator('.settings .notice').waitFor({ state: 'detached' });
      assert.equal(await interval.inputValue(), '60');
      assert.equal(await ownPage.getByLabel(ratings).isChecked(), true);

      // Once saved, nothing is left to keep.
      await interval.fill('90');
      await saveButton(ownPage).click();
      await ownPage.locator('.toast.info').first().waitFor();
      assert.equal(own.state.settings.watcher_interval, 90);
      await ownPage.evaluate(() => { window.location.hash = '#/dashboard'; });
      await ownPage.locator('.dashboard').waitFor();
      await ownPage.evaluate(() => { window.location.hash = '#/settings'; });
      await interval.waitFor();
      assert.equal(await interval.inputValue(), '90');
      assert.equal(await ownPage.locator('.settings .notice').count(), 0);
    } finally {
      await close();
    }
  }
});

consoleHoldsOnlyProvokedFailures(session);
