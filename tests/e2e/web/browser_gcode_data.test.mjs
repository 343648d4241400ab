// The G-code data of an archived print (inbox → print archive), in Debian's
// chromium against a stand-in API each, in both languages: labels and figures
// of the page's language, no bookkeeping of the record, no unknown value shown
// as 0, and the plate picture only where the archive holds one.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { browserSession, consoleHoldsOnlyProvokedFailures, ownLibrary } from './browser_session.mjs';

const session = browserSession();

// As the route answers: the print's record with the members the server adds.
const meta = (id, plate) => ({ printed_at: '2026-12-19T16:44:40', status: 'printed', printer_model: 'MK4',
  slicer: 'PrusaSlicer', slicer_version: '', nozzle_diameter: 0.4, filament_type: 'PETG', filament_color: '',
  filament_color_name: '', filament_weight_g: 0, filament_length_mm: 0, estimated_time_min: 125, layer_height: 0.2,
  total_layers: 0, wall_loops: 0, infill_pattern: '', support_enabled: 0, bed_type: '', nozzle_temp: 0,
  print_profile: '', outer_wall_speed: 0, inner_wall_speed: 0, travel_speed: 0, retraction_length: 0,
  acceleration: 0, max_z_height: 0, object_count: 0, notes: '', gcode_version: 1, id, file_id: 7,
  embedded_in_3mf: 1, has_gcode: true, plate_thumbnail: plate, layer_height_gcode: 0.2 });

test('G-code data: named and written in the page\'s language, a plate picture only where there is one', async () => {
  for (const [language, width, button, expected] of [
    ['de', 390, 'G-Code-Daten', ['Gedruckt am 19.12.2026, 16:44', 'Status Gedruckt', 'Drucker MK4', 'Slicer PrusaSlicer',
      'Geschätzte Druckzeit 2 h 05 min', 'Filament PETG', 'Düsendurchmesser 0,4 mm', 'Schichthöhe 0,2 mm']],
    ['en', 1366, 'G-code data', ['Printed on Dec 19, 2026, 4:44 PM', 'Status Printed', 'Printer MK4',
      'Slicer PrusaSlicer', 'Estimated print time 2 h 05 min', 'Filament PETG', 'Nozzle diameter 0.4 mm',
      'Layer height 0.2 mm']]]) {
    const { own, ownPage, close } = await ownLibrary(session, (state) => {
      state.archived = [
        { id: 2, file_id: 7, filename: 'torus_and_nut.3mf', printed_at: '2026-12-19T16:44:40', embedded_in_3mf: 1,
          plate_thumbnail: '/api/prints/2/plate-preview' },
        { id: 3, file_id: 7, filename: 'torus_and_nut.3mf', printed_at: '2026-12-18T10:00:00', embedded_in_3mf: 1,
          plate_thumbnail: '' }];
    }, { width, language });
    await ownPage.route(/\/api\/prints\/\d+\/gcode-meta$/, (route) => {
      const id = Number(new URL(route.request().url()).pathname.split('/')[3]);
      return route.fulfill({ json: meta(id, id === 2 ? '/api/prints/2/plate-preview' : '') });
    });
    try {
      await ownPage.goto(`${own.url}/#/inbox`);
      const prints = ownPage.locator('.print');
      await prints.nth(1).waitFor();
      for (const [place, pictured] of [[0, true], [1, false]]) {
        await prints.nth(place).getByRole('button', { name: button }).click();
        const dialog = ownPage.locator('dialog.modal');
        await dialog.locator('.facts dt').first().waitFor();
        const facts = await dialog.locator('.facts').evaluate((list) => [...list.querySelectorAll('dt')]
          .map((dt) => `${dt.textContent} ${dt.nextElementSibling.textContent}`.replace(/\u202f/g, ' ')));
        assert.deepEqual(facts, expected, `${language}: the facts`);
        const text = await dialog.locator('.facts').textContent();
        for (const raw of ['printed_at', 'file_id', 'embedded_in_3mf', '/api/', 'plate', 'true']) {
          assert.ok(!text.includes(raw), `${language}: ${raw} is not shown`);
        }
        assert.ok(!(await dialog.locator('.facts dd').allTextContents()).includes('0'), 'no unknown value as 0');
        const plate = dialog.locator('img.plate');
        if (pictured) {
          await ownPage.waitForFunction((img) => img.complete && img.naturalWidth > 0, await plate.elementHandle());
          assert.equal(await plate.getAttribute('alt'), language === 'de' ? 'Druckplatte' : 'Build plate');
        } else {
          assert.equal(await plate.count(), 0, 'no picture where the archive holds none');
        }
        await ownPage.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });
      }
    } finally {
      await close();
    }
  }
});

consoleHoldsOnlyProvokedFailures(session);
