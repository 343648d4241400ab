// Which indexed files the page shows as unreadable: a file marked "corrupt", or
// a model that was read (it has a hash) but gave no triangle and no picture.
// A file still waiting for the scan (no hash) and a STEP file are not.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { isMarkedUnreadable, isUnreadable, unreadableFiles } from '../../static/file_state.js';

const model = { file_type: 'stl', file_hash: 'abc', triangle_count: 12, thumbnail: '/api/thumbnails/a.png',
  geometry_parsed: true };

test('a row tells whether its file could be read', () => {
  const cases = [
    [{}, false],
    [{ file_hash: 'corrupt', triangle_count: 0, thumbnail: null }, true],
    [{ triangle_count: 0, thumbnail: null }, true],
    [{ file_type: 'obj', triangle_count: 0, thumbnail: null }, true],
    [{ file_type: '3mf', triangle_count: 0, thumbnail: null }, true],
    [{ triangle_count: 0 }, false],
    [{ thumbnail: null }, false],
    [{ file_hash: '', triangle_count: 0, thumbnail: null }, false],
    [{ file_type: 'step', triangle_count: 0, thumbnail: null }, false],
    [{ file_type: 'gcode', triangle_count: 0, thumbnail: null }, false],
    [{ file_type: '3mf', geometry_parsed: false, triangle_count: 0, thumbnail: null }, false],
  ];
  for (const [change, expected] of cases) assert.equal(isUnreadable({ ...model, ...change }), expected, JSON.stringify(change));
  assert.equal(isUnreadable(null), false);
});

test('the unreadable files are asked for as the listing by triangle count, and only they are kept', async () => {
  const asked = [];
  const api = { get: async (path, query) => {
    asked.push([path, query]);
    return { files: [{ ...model, filename: 'empty.stl', file_hash: 'corrupt', triangle_count: 0, thumbnail: null },
      { ...model, filename: 'box.stl' }] };
  } };
  assert.deepEqual((await unreadableFiles(api, '/lib')).map((file) => file.filename), ['empty.stl']);
  assert.deepEqual(asked, [['/api/files/page', { directory: '/lib', sort: 'triangles', order: 'asc', limit: 100,
    include_total: 0 }]]);
});

// The database check counts only the files that the scan marked unreadable
// (those its clean-up removes); the list beside that count names the same.
test('the list of marked unreadable files holds what the database check counts', async () => {
  const files = [{ ...model, id: 1 }, { id: 2, file_type: 'stl', file_hash: 'corrupt', triangle_count: 0 },
    { id: 3, file_type: 'stl', file_hash: 'abc', triangle_count: 0, thumbnail: null }];
  const api = { get: async () => ({ files }) };
  assert.deepEqual((await unreadableFiles(api, '', isMarkedUnreadable)).map((file) => file.id), [2]);
  assert.deepEqual((await unreadableFiles(api)).map((file) => file.id), [2, 3]);
});
