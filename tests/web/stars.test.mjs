// The keys of a rating's stars: the arrows step through the five and go round,
// Home and End go to the ends, other keys are left to the page.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { starKeyTarget } from '../../static/ui.js';

test('the arrow keys, Home and End lead from one star to another', () => {
  const cases = [
    ['ArrowRight', 0, 1], ['ArrowUp', 3, 4], ['ArrowRight', 4, 0], ['ArrowLeft', 2, 1], ['ArrowDown', 0, 4],
    ['Home', 3, 0], ['End', 1, 4], ['Enter', 2, null], ['Tab', 2, null], ['a', 0, null],
  ];
  for (const [key, from, to] of cases) assert.equal(starKeyTarget(key, from, 5), to, `${key} from ${from}`);
});
