// Screens of a library of their own, in Debian's chromium against a stand-in
// API each: the print history and the G-code upload of a print, the settings'
// refusals in the page's language, English failures of opening, and the
// database check's unreadable files.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { until } from './installed_brimlow.mjs';
import { screens } from './page_session.mjs';
import { browserSession, consoleHoldsOnlyProvokedFailures, detailsGone, ownLibrary } from './browser_session.mjs';

const session = browserSession();

test('print history: an embedded print without a print row shows its plate by its place', async () => {
  const { own, ownPage, request, close } = await ownLibrary(session, (state) => {
    state.prints = [
      { id: 1, file_id: 7, printed_at: '2025-03-14T10:00:00', status: 'printed', embedded_in_3mf: 1,
        notes: 'mit Zeile', plate_thumbnail: '/api/prints/1/plate-preview' },
      { file_id: 7, printed_at: '2025-03-10T10:00:00', status: 'printed', embedded_in_3mf: 1, notes: 'ohne Zeile' },
    ];
  });
  try {
    await ownPage.goto(`${own.url}/#/library?file=7`);
    const plate = (notes) => ownPage.locator('.print', { hasText: notes }).locator('img.plate');
    for (const notes of ['mit Zeile', 'ohne Zeile']) {
      await plate(notes).waitFor();
      await ownPage.waitForFunction((img) => img.complete && img.naturalWidth > 0, await plate(notes).elementHandle());
    }
    assert.equal(await plate('ohne Zeile').getAttribute('src'), '/api/files/7/plate-preview/1');
    assert.ok(request('GET', '/api/files/7/plate-preview/1'));
    assert.equal(await ownPage.locator('.print', { hasText: 'ohne Zeile' }).getByRole('button').count(), 0,
      'a print without a row cannot be changed');
  } finally {
    await close();
  }
});

test('print history: a print logged by hand is listed beside the records and gets its G-code there', async () => {
  for (const [language, width, upload, uploaded] of [
    ['de', 390, 'G-Code hochladen', 'G-Code gespeichert und ins 3MF eingebettet'],
    ['en', 1366, 'Upload G-code', 'G-code saved and embedded in the 3MF']]) {
    const { own, ownPage, request, close } = await ownLibrary(session, (state) => {
      state.prints = [
        { id: 1, file_id: 7, printed_at: '2025-03-14T10:00:00', status: 'printed', embedded_in_3mf: 1,
          gcode_version: 1, notes: 'eingebettet', plate_thumbnail: '/api/prints/1/plate-preview' },
        { id: 2, file_id: 7, printed_at: '2025-03-12T10:00:00', status: 'printed', embedded_in_3mf: 0,
          gcode_version: 1, gcode_path: '', notes: 'von Hand', plate_thumbnail: '' },
        { file_id: 7, printed_at: '2025-03-10T10:00:00', status: 'printed', embedded_in_3mf: 1, notes: 'ohne Zeile' },
        { id: 3, file_id: 1, printed_at: '2025-03-11T10:00:00', status: 'printed', embedded_in_3mf: 0,
          gcode_version: 0, gcode_path: '', notes: 'STL von Hand', plate_thumbnail: '' },
      ];
    }, { width, language });
    try {
      await ownPage.goto(`${own.url}/#/library?file=7`);
      const entries = ownPage.locator('dialog.modal .prints .print');
      const entry = (notes) => entries.filter({ hasText: notes });
      await entry('ohne Zeile').locator('img.plate').waitFor();
      assert.equal(await entries.count(), 3, language);
      // The row between the records does not move the record without a row off its place.
      assert.equal(await entry('ohne Zeile').locator('img.plate').getAttribute('src'), '/api/files/7/plate-preview/1');
      for (const notes of ['eingebettet', 'von Hand']) {
        assert.equal(await entry(notes).getByRole('button', { name: upload }).count(), 1, `${language} ${notes}`);
      }
      assert.equal(await entry('ohne Zeile').getByRole('button').count(), 0);

      const chosen = ownPage.waitForEvent('filechooser');
      await entry('von Hand').getByRole('button', { name: upload }).click();
      await (await chosen).setFiles({ name: 'hand.gcode', mimeType: 'text/plain', buffer: Buffer.from('G28\nG1 Z5\n') });
      await ownPage.locator('.toast.info', { hasText: uploaded }).waitFor();
      const sent = request('POST', '/api/prints/2/upload-gcode');
      assert.match(sent.body.multipart, /name="file"; filename="hand.gcode"[^]*G28/);
      // Still listed, now with the plate and the figures of its G-code.
      const done = entries.filter({ has: ownPage.locator('img.plate[src="/api/prints/2/plate-preview"]') });
      await done.waitFor();
      assert.match(await done.textContent(), /Fake Printer/);
      assert.equal(await entries.count(), 3);
      assert.equal(await done.getByRole('button', { name: upload }).count(), 1, 'a further upload stays offered');

      // A model that cannot hold G-code offers no upload for its prints.
      await ownPage.keyboard.press('Escape');
      await detailsGone(ownPage);
      await ownPage.goto(`${own.url}/#/library?file=1`);
      const stlPrint = entry('STL von Hand');
      await stlPrint.getByRole('button').first().waitFor();
      assert.equal(await stlPrint.getByRole('button', { name: upload }).count(), 0, language);
    } finally {
      await close();
    }
  }
});

test('print history of torus_and_nut.3mf with two embedded versions: only the plate that exists is asked for',
  async () => {
    const { own, ownPage, request, close } = await ownLibrary(session, (state) => {
      state.prints = [
        { file_id: 7, printed_at: '2025-03-14T10:00:00', status: 'printed', embedded_in_3mf: 1, gcode_version: 2,
          notes: 'mit Bild', plate_thumbnail: '/api/files/7/plate-preview/0' },
        { file_id: 7, printed_at: '2025-03-10T10:00:00', status: 'printed', embedded_in_3mf: 1, gcode_version: 1,
          notes: 'ohne Bild', plate_thumbnail: '' },
      ];
    });
    const failed = [];
    ownPage.on('response', (answer) => { if (answer.status() >= 400) failed.push(new URL(answer.url()).pathname); });
    const print = (notes) => ownPage.locator('.print', { hasText: notes });
    try {
      for (let opening = 1; opening <= 2; opening += 1) {
        await ownPage.goto(`${own.url}/#/library?file=7`);
        await ownPage.locator('dialog.modal .details-image').waitFor();
        const plate = print('mit Bild').locator('img.plate');
        await plate.waitFor();
        await ownPage.waitForFunction((img) => img.complete && img.naturalWidth > 0, await plate.elementHandle());
        await print('ohne Bild').locator('.no-plate').waitFor();
        assert.equal(await print('ohne Bild').locator('img').count(), 0, `opening ${opening}: a picture asked for`);
        await ownPage.keyboard.press('Escape');
        await detailsGone(ownPage);
      }
      assert.equal(request('GET', '/api/files/7/plate-preview/1'), undefined, 'the missing plate was asked for');
      assert.deepEqual(failed, []);
    } finally {
      await close();
    }
  });

test('settings: a check interval outside its range is refused by name, in the page\'s language, and nothing saved',
  async () => {
    for (const [language, width, label, refusal] of [
      ['de', 390, 'Prüfintervall (Sekunden)', 'Prüfintervall (Sekunden): bitte eine ganze Zahl von 1 bis 86400'],
      ['en', 1366, 'Check interval (seconds)', 'Check interval (seconds): enter a whole number from 1 to 86400']]) {
      const { own, ownPage, request, close } = await ownLibrary(session, null, { width, language });
      try {
        await ownPage.goto(`${own.url}/#/settings`);
        const interval = ownPage.getByLabel(label);
        for (const typed of ['-5', '0', '2.5', '']) {
          await interval.fill(typed);
          await ownPage.locator('.page-head button.primary').click();
          await ownPage.locator('.toast.error', { hasText: refusal }).last().waitFor();
          assert.ok(await interval.evaluate((el) => el === document.activeElement), `${language} ${typed}: focus`);
        }
        assert.equal(request('POST', '/api/settings'), undefined, 'nothing was sent');
        assert.equal(own.state.settings.watcher_interval, 60);
        assert.equal(await ownPage.locator('.toast.info').count(), 0, 'no "saved" message');

        // A value the server refuses is named the same way.
        own.state.failures['POST /api/settings'] = { status: 422, body: { detail: [{ loc: ['body', 'watcher_interval'],
          msg: 'ensure this value is greater than or equal to 1', type: 'value_error.number.not_ge' }] } };
        await interval.fill('30');
        // The refusals above may still be shown: the server's is the one more after its answer.
        const named = ownPage.locator('.toast.error', { hasText: `${label}: ` }).filter({ hasNotText: 'ensure' });
        const shownBefore = await named.count();
        const answered = ownPage.waitForResponse((answer) => answer.url().endsWith('/api/settings')
          && answer.request().method() === 'POST');
        await ownPage.locator('.page-head button.primary').click();
        assert.equal((await answered).status(), 422);
        await until(async () => (await named.count()) > shownBefore, { what: 'the server\'s refusal' });
        assert.equal(await ownPage.locator('.toast', { hasText: 'ensure this value' }).count(), 0);
        delete own.state.failures['POST /api/settings'];
        await ownPage.locator('.page-head button.primary').click();
        await ownPage.locator('.toast.info').waitFor();
        assert.equal(own.state.settings.watcher_interval, 30);
      } finally {
        await close();
      }
    }
  });

test('English: failures of opening a file or its folder, and the way to the debug monitor, are in English',
  async () => {
    const { own, ownPage, close } = await ownLibrary(session, null, { language: 'en' });
    try {
      own.state.failures['POST /api/files/3/open-with'] = { status: 500,
        body: { detail: 'Konnte Datei nicht öffnen: xdg-open: ein benötigtes Programm fehlt (Status 3)' } };
      own.state.failures['POST /api/open-folder'] = { status: 500,
        body: { detail: 'Konnte Ordner nicht öffnen: xdg-open: kein Programm zum Öffnen gefunden oder keine '
          + 'Desktop-Sitzung (Status 4)' } };
      await ownPage.goto(`${own.url}/#/library?file=3`);
      const dialog = ownPage.locator('dialog.modal');
      await dialog.getByRole('button', { name: 'Open with default program' }).click();
      await ownPage.locator('.toast.error',
        { hasText: 'Could not open the file: xdg-open: a program it needs is missing (status 3)' }).waitFor();
      await dialog.getByRole('button', { name: 'Show in folder' }).click();
      await ownPage.locator('.toast.error', { hasText: 'Could not open the folder: xdg-open: no program found to open '
        + 'it, or no desktop session (status 4)' }).waitFor();
      assert.doesNotMatch(await ownPage.locator('#toasts').innerText(), /benötigtes|Programm|Status/);

      // Debug mode off: no way to the refusal page, but how to switch it on.
      await ownPage.goto(`${own.url}/#/system`);
      const entry = ownPage.locator('.debug-entry');
      await entry.getByText('Settings → Expert → “Debug mode (page /debug)”', { exact: false }).waitFor();
      assert.equal(await ownPage.locator('a[href="/debug"]').count(), 0);
      await entry.getByRole('link', { name: 'Go to the settings' }).click();
      await ownPage.getByLabel('Debug mode (page /debug)').check();
      await ownPage.locator('.page-head button.primary').click();
      await ownPage.locator('.toast.info', { hasText: 'Settings saved' }).waitFor();
      await ownPage.goto(`${own.url}/#/system`);
      await ownPage.getByRole('link', { name: 'Open the debug monitor' }).waitFor();
      assert.equal(await ownPage.locator('a[href="/debug"]').count(), 1);
    } finally {
      await close();
    }
  });

test('database check: the unreadable files it counts are the ones it lists; their details show no geometry',
  async () => {
    const { own, ownPage, close } = await ownLibrary(session, (state) => {
      // Read, but no model in it: unreadable to the page, not marked by the scan.
      state.files.push({ ...state.files[1], id: 10, filename: 'upper_block_ascii.stl', filepath: '/models/real/up.stl',
        file_hash: 'h10', triangle_count: 0, vertex_count: 0, bbox: [0, 0, 0], thumbnail_path: null });
    });
    try {
      const corrupt = own.state.files.filter((f) => f.file_hash === 'corrupt').length;
      own.state.failures['GET /api/toolbox/db-check'] = { status: 200, body: { total_files: own.state.files.length,
        placeholders: 0, corrupt, orphan_tags: 0, orphan_cats: 0, orphan_prints: 0, lazy_3mf: 0, duplicates: 0,
        issues: corrupt } };
      await ownPage.goto(`${own.url}/#/toolbox`);
      const { tool, figure } = screens(ownPage);
      await tool('Datenbank').first().getByRole('button', { name: 'Datenbank prüfen' }).click();
      await tool('Datenbank').first().locator('.unreadable-list li').first().waitFor();
      assert.equal(await figure('Datenbank', 'Unlesbare Dateien'), String(corrupt));
      assert.deepEqual(await tool('Datenbank').first().locator('.unreadable-list li a').allTextContents(),
        ['empty.stl']);

      for (const id of [9, 10]) {
        await ownPage.goto(`${own.url}/#/library?file=${id}`);
        const facts = ownPage.locator('dialog.modal dl.facts');
        await facts.locator('dt', { hasText: 'Größe' }).waitFor();
        for (const label of ['Dreiecke', 'Eckpunkte', 'Objekte', 'Abmessungen']) {
          assert.equal(await facts.locator('dt', { hasText: label }).count(), 0, `${id}: ${label}`);
        }
        await ownPage.keyboard.press('Escape');
        await detailsGone(ownPage);
      }
      await ownPage.goto(`${own.url}/#/library?file=2`);
      await ownPage.locator('dialog.modal dl.facts dt', { hasText: 'Abmessungen' }).waitFor();
    } finally {
      await close();
    }
  });

// --- narrow filters, the details by keyboard, the inbox's targets, messages over
// dialogs, every screen at 390 px and a first run followed as it goes ----------

consoleHoldsOnlyProvokedFailures(session);
