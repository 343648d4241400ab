// Which indexed files the page shows as unreadable: only a file that the scan
// marked "corrupt", as the database check counts them. A model that was read
// (it has a hash) but gave no triangle and no picture lacks geometry figures;
// a file still waiting for the scan (no hash) and a STEP file lack neither.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { isUnreadable, lacksGeometry, unreadableFiles } from '../../static/file_state.js';

const model = { file_type: 'stl', file_hash: 'abc', triangle_count: 12, thumbnail: '/api/thumbnails/a.png',
  geometry_parsed: true };

test('a row tells whether its file could be read and whether its shape was measured', () => {
  // [change, unreadable, lacks geometry]
  const cases = [
    [{}, false, false],
    [{ file_hash: 'corrupt', triangle_count: 0, thumbnail: null }, true, true],
    [{ triangle_count: 0, thumbnail: null }, false, true],
    [{ file_type: 'obj', triangle_count: 0, thumbnail: null }, false, true],
    [{ file_type: '3mf', triangle_count: 0, thumbnail: null }, false, true],
    [{ triangle_count: 0 }, false, false],
    [{ thumbnail: null }, false, false],
    [{ file_hash: '', triangle_count: 0, thumbnail: null }, false, false],
    [{ file_type: 'step', triangle_count: 0, thumbnail: null }, false, false],
    [{ file_type: 'gcode', triangle_count: 0, thumbnail: null }, false, false],
    [{ file_type: '3mf', geometry_parsed: false, triangle_count: 0, thumbnail: null }, false, false],
  ];
  for (const [change, unreadable, lacking] of cases) {
    assert.equal(isUnreadable({ ...model, ...change }), unreadable, JSON.stringify(change));
    assert.equal(lacksGeometry({ ...model, ...change }), lacking, JSON.stringify(change));
  }
  assert.equal(isUnreadable(null), false);
  assert.equal(lacksGeometry(null), false);
});

// The set-up's summary, the cards and the database check's list name the same
// files: those the check counts and its clean-up removes.
test('the unreadable files are asked for as the STL listing by triangle count, and only the marked are kept',
  async () => {
    const asked = [];
    const api = { get: async (path, query) => {
      asked.push([path, query]);
      return { files: [{ ...model, id: 2, filename: 'empty.stl', file_hash: 'corrupt', triangle_count: 0,
        thumbnail: null }, { ...model, id: 3, filename: 'upper_block_ascii.stl', triangle_count: 0, thumbnail: null },
      { ...model, id: 1, filename: 'box.stl' }] };
    } };
    assert.deepEqual((await unreadableFiles(api, '/lib')).map((file) => file.filename), ['empty.stl']);
    assert.deepEqual(asked, [['/api/files/page', { directory: '/lib', filetype: 'stl', sort: 'triangles',
      order: 'asc', limit: 100, include_total: 0 }]]);
  });
