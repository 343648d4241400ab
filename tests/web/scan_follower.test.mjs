// The end of a scan run is told once, from whichever source shows it first:
// the stream's report of the end, a run seen stopping, or a new finishing time.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { scanFollower } from '../../static/scan_follower.js';

const idle = { running: false, finished_at: null };
const running = { running: true, finished_at: null };
const done = (at) => ({ running: false, finished_at: at });

// Each step: a state (with `ended` for the stream's end report) or 'asked'; the result lists the steps that told an end.
function ends(steps) {
  const follower = scanFollower();
  const told = [];
  steps.forEach((step, index) => {
    if (step === 'asked') {
      follower.requested();
      return;
    }
    const { state, ended } = step.state ? step : { state: step, ended: false };
    if (follower.see(state, { ended }).finished) told.push(index);
  });
  return told;
}

test('each end of a run is told once, from the first source that shows it', () => {
  const cases = [
    ['a run seen running and stopping', [idle, running, running, done('t1')], [3]],
    ['the stop and then the stream\'s report of it', [idle, running, done('t1'), { state: done('t1'), ended: true }], [2]],
    ['the stream\'s report of a stop not relayed as a state', [idle, running, { state: { running: false }, ended: true }], [2]],
    ['a run too short to be seen, shown by its finishing time', [done('t0'), 'asked', done('t1')], [2]],
    ['a run asked for and only reported as ended', [idle, 'asked', idle, { state: idle, ended: true }], [3]],
    ['an end report nobody waited for', [idle, { state: idle, ended: true }], []],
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
