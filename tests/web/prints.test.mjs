// The plate picture of a print history item: the address the server names for
// a recorded print, and for an embedded record without a row of its own the
// plate route by the record's place among the records (0 the newest).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { plateAddress, recordPlaces } from '../../static/components/prints.js';

test('a history item shows the plate the server names, or the one at its place', () => {
  const cases = [
    ['paired', { id: 5, embedded_in_3mf: 1, plate_thumbnail: '/api/prints/5/plate-preview' }, 0,
      '/api/prints/5/plate-preview'],
    ['paired, no picture in the archive', { id: 5, embedded_in_3mf: 1, plate_thumbnail: '' }, 0, null],
    ['embedded record without a row', { embedded_in_3mf: 1, file_id: 7 }, 2, '/api/files/7/plate-preview/2'],
    ['embedded record without a row, its plate named', { embedded_in_3mf: 1, file_id: 7,
      plate_thumbnail: '/api/files/7/plate-preview/0' }, 0, '/api/files/7/plate-preview/0'],
    ['embedded record without a row or picture', { embedded_in_3mf: 1, file_id: 7, plate_thumbnail: '' }, 1, null],
    ['row without embedded data', { id: 3, embedded_in_3mf: 0, plate_thumbnail: 'stored.png' }, 0, null],
    ['row of an STL with embedded data', { id: 3, embedded_in_3mf: 1, plate_thumbnail: '/api/prints/3/plate-preview' },
      1, '/api/prints/3/plate-preview'],
  ];
  for (const [name, item, place, expected] of cases) assert.equal(plateAddress(item, 7, place), expected, name);
});

test('a record\'s place counts only the archive\'s records, not the rows listed between them', () => {
  const paired = { id: 5, embedded_in_3mf: 1, notes: '' };
  const unpaired = { embedded_in_3mf: 1, file_id: 7 };
  // Rows carry every print_log column, gcode_path among them.
  const byHand = { id: 6, embedded_in_3mf: 0, gcode_path: '' };
  const embeddedRow = { id: 8, embedded_in_3mf: 1, gcode_path: null };
  const cases = [
    ['no items', [], []],
    ['records only', [paired, unpaired], [0, 1]],
    ['rows only', [byHand, embeddedRow], [null, null]],
    ['rows between the records', [byHand, paired, embeddedRow, byHand, unpaired], [null, 0, null, null, 1]],
  ];
  for (const [name, items, expected] of cases) assert.deepEqual(recordPlaces(items), expected, name);
  const items = [paired, byHand, unpaired];
  assert.equal(plateAddress(unpaired, 7, recordPlaces(items)[2]), '/api/files/7/plate-preview/1');
});
