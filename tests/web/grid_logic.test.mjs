// The library grid's bulk rules: the page of a file's position, and a move's
// answer turned into one line per file with the server's reason.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { gridStep, moveOutcome, needsChoice, pageOfPosition } from '../../static/grid_logic.js';

test('a position lies on its page; a file outside the listing has none', () => {
  const cases = [[0, 50, 1], [49, 50, 1], [50, 50, 2], [123, 6, 21], [-1, 50, null], ['x', 50, null], [3, 0, null],
    [2.5, 10, null]];
  for (const [position, limit, page] of cases) assert.equal(pageOfPosition(position, limit), page, `${position}/${limit}`);
});

test('a move answer gives a line per file: moved, renamed, skipped and failed with their reasons', () => {
  const answer = { status: 'partial', moved: [{ file_id: 1, from: '/a/x.stl', to: '/b/x.stl' },
    { file_id: 2, from: '/a/y.stl', to: '/b/y_1.stl' }], renamed: [{ file_id: 2, from: 'y.stl', to: 'y_1.stl' }],
  skipped: [{ file_id: 3, reason: 'conflict_skipped' }], errors: [{ file_id: 4, reason: 'disk_full' }] };
  assert.deepEqual(moveOutcome(answer), [
    { file_id: 1, kind: 'moved', to: '/b/x.stl' },
    { file_id: 2, kind: 'renamed', from: 'y.stl', to: 'y_1.stl' },
    { file_id: 3, kind: 'skipped', reason: 'conflict_skipped' },
    { file_id: 4, kind: 'failed', reason: 'disk_full' },
  ]);
  assert.deepEqual(moveOutcome({ status: 'error' }), []);
});

test('clashing names, or failures beside movable files, ask the user for a strategy', () => {
  assert.equal(needsChoice({ status: 'conflicts', conflicts: [{}], moveable: [] }), true);
  assert.equal(needsChoice({ status: 'error', conflicts: [], moveable: [2], errors: [{}] }), true);
  assert.equal(needsChoice({ status: 'error', conflicts: [], moveable: [], errors: [{}] }), false);
  assert.equal(needsChoice({ status: 'ok', moved: [] }), false);
});

test('arrow keys lead to the next card, a row up or down, Home and End to the ends; not past an edge', () => {
  // 10 cards in rows of 4, from card 5.
  const cases = [['ArrowRight', 6], ['ArrowLeft', 4], ['ArrowDown', 9], ['ArrowUp', 1], ['Home', 0], ['End', 9],
    ['Enter', null], ['a', null]];
  for (const [key, expected] of cases) assert.equal(gridStep(key, 5, 10, 4), expected, key);
  const edges = [['ArrowLeft', 0, null], ['ArrowUp', 2, null], ['ArrowRight', 9, null], ['ArrowDown', 7, null],
    ['ArrowDown', 5, 9], ['Home', 0, null], ['End', 9, null]];
  for (const [key, at, expected] of edges) assert.equal(gridStep(key, at, 10, 4), expected, `${key} from ${at}`);
});
