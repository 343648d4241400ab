// The G-code data view: labels and figures in the page's language, durations
// in hours and minutes, no bookkeeping of the record and no value the G-code
// did not give.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { languageFile } from './static_files.mjs';

const { loadLanguage } = await import('../../static/i18n.js');
const { gcodeFacts } = await import('../../static/components/gcode_facts.js');

// The metadata of an archived print as the route answers it, with the raw
// values of a G-code that gave no weight, time or temperature.
const META = { printed_at: '2026-12-19T16:44:40', status: 'printed', printer_model: 'MK4', slicer: 'PrusaSlicer',
  slicer_version: '', nozzle_diameter: 0.4, filament_type: 'PLA', filament_color: '', filament_color_name: '',
  filament_weight_g: 0, filament_length_mm: 1234.5, estimated_time_min: 0, layer_height: 0.2, total_layers: 250,
  wall_loops: 2, infill_pattern: 'gyroid', support_enabled: 0, bed_type: '', nozzle_temp: 0, print_profile: '',
  outer_wall_speed: 25, inner_wall_speed: 0, travel_speed: 0, retraction_length: 0.8, acceleration: 1500,
  max_z_height: 50, object_count: 1, notes: '', gcode_version: 2, id: 2, file_id: 298, embedded_in_3mf: 1,
  has_gcode: true, plate_thumbnail: '/api/prints/2/plate-preview', layer_height_gcode: 0.2 };

const loadIn = (code) => loadLanguage(code, async (url) => languageFile(url.match(/(\w+)\.json$/)[1]));

test('the facts of a print read in the page\'s language, unknown values and bookkeeping left out', async () => {
  const cases = [
    ['de', [['Gedruckt am', '19.12.2026, 16:44'], ['Status', 'Gedruckt'], ['Drucker', 'MK4'], ['Slicer', 'PrusaSlicer'],
      ['Filament', 'PLA'], ['Filamentlänge', '1,23 m'], ['Düsendurchmesser', '0,4 mm'], ['Schichthöhe', '0,2 mm'],
      ['Schichten', '250'], ['Druckhöhe', '50 mm'], ['Wandlinien', '2'], ['Füllmuster', 'gyroid'],
      ['Geschwindigkeit Außenwand', '25 mm/s'], ['Rückzug', '0,8 mm'], ['Beschleunigung', '1.500 mm/s²'],
      ['Objekte', '1']]],
    ['en', [['Printed on', 'Dec 19, 2026, 4:44 PM'], ['Status', 'Printed'], ['Printer', 'MK4'], ['Slicer', 'PrusaSlicer'],
      ['Filament', 'PLA'], ['Filament length', '1.23 m'], ['Nozzle diameter', '0.4 mm'], ['Layer height', '0.2 mm'],
      ['Layers', '250'], ['Print height', '50 mm'], ['Wall loops', '2'], ['Infill pattern', 'gyroid'],
      ['Outer wall speed', '25 mm/s'], ['Retraction', '0.8 mm'], ['Acceleration', '1,500 mm/s²'], ['Objects', '1']]],
  ];
  for (const [code, expected] of cases) {
    await loadIn(code);
    const facts = gcodeFacts(META, code).map(([label, text]) => [label, text.replace(/\u202f/g, ' ')]);
    assert.deepEqual(facts, expected, code);
  }
});

test('durations, weights, temperatures and flags the G-code gave are written out', async () => {
  await loadIn('de');
  const cases = [
    [{ estimated_time_min: 125 }, [['Geschätzte Druckzeit', '2 h 05 min']]],
    [{ estimated_time_min: 45 }, [['Geschätzte Druckzeit', '45 min']]],
    [{ filament_weight_g: 12.34 }, [['Filamentgewicht', '12,3 g']]],
    [{ nozzle_temp: 215 }, [['Düsentemperatur', '215 °C']]],
    [{ support_enabled: 1 }, [['Stützstrukturen', 'Ja']]],
    [{ support_enabled: 0 }, []],
    [{ filament_color: '#FF8000', filament_color_name: 'Orange' }, [['Farbname', 'Orange'], ['Farbe', '#FF8000']]],
    [{ status: 'failed' }, [['Status', 'Fehlgeschlagen']]],
    [{ notes: 'gut gelungen' }, [['Notizen', 'gut gelungen']]],
    [{ id: 5, file_id: 7, embedded_in_3mf: 1, has_gcode: true, gcode_version: 3, gcode_path: '/x.gcode',
      plate_thumbnail: '/api/prints/5/plate-preview', metadata_json: '{}' }, []],
    [{ estimated_time_min: 'abc', total_layers: -3, nozzle_diameter: null, wall_loops: '' }, []],
  ];
  for (const [meta, expected] of cases) assert.deepEqual(gcodeFacts(meta, 'de'), expected, JSON.stringify(meta));
});
