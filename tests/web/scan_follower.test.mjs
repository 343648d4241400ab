// The end of a scan run is told once, whichever answer shows it first: a run
// seen stopping, or a new finishing time.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { scanFollower } from '../../static/scan_follower.js';

const idle = { running: false, finished_at: null };
const running = { running: true, finished_at: null };
const done = (at) => ({ running: false, finished_at: at });

// Each step is a state; the result lists the steps that told an end.
function ends(steps) {
  const follower = scanFollower();
  const told = [];
  steps.forEach((state, index) => {
    if (follower.see(state).finished) told.push(index);
  });
  return told;
}

test('each end of a run is told once, from the first answer that shows it', () => {
  const cases = [
    ['a run seen running and stopping', [idle, running, running, done('t1')], [3]],
    ['a stop without a finishing time', [idle, running, { running: false }], [2]],
    ['a run too short to be seen, shown by its finishing time', [done('t0'), done('t0'), done('t1')], [2]],
    ['the first run too short to be seen', [idle, done('t1'), done('t1')], [1]],
    ['the same finishing time from a late answer', [idle, running, done('t1'), done('t1'), done('t1')], [2]],
    ['two runs, each told', [idle, running, done('t1'), running, done('t2')], [2, 4]],
    ['the first state shows an old run', [done('t0'), done('t0')], []],
  ];
  for (const [name, steps, expected] of cases) assert.deepEqual(ends(steps), expected, name);
});

test('rows may change while a run goes and with its end, not while idle', () => {
  const follower = scanFollower();
  assert.deepEqual(follower.see(idle), { changing: false, finished: false });
  assert.deepEqual(follower.see(running), { changing: true, finished: false });
  assert.equal(follower.running, true);
  assert.deepEqual(follower.see(done('t1')), { changing: true, finished: true });
  assert.deepEqual(follower.see(done('t1')), { changing: false, finished: false });
  assert.equal(follower.running, false);
});
