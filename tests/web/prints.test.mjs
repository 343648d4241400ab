// The plate picture of a print history item: the address the server names for
// a recorded print, and for an embedded record without a row of its own the
// plate route by the record's place (0 the newest).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { plateAddress } from '../../static/components/prints.js';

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
