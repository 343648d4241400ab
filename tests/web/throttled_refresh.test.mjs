// The library's reading during a scan: the first ask reads at once, asks
// within the delay after a reading make one reading at its end, a blocked
// reading waits and tries again, now() does not wait, and a stopped one reads
// nothing.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { throttledRefresh } from '../../static/throttled_refresh.js';

// Timers that run only when the test says: advance() moves the clock and fires every timer then due.
function manualTimers() {
  let now = 0;
  let nextId = 1;
  const due = new Map();
  return {
    clock: () => now,
    setTimeout: (fn, delay) => { due.set(nextId, { fn, at: now + delay }); return nextId++; },
    clearTimeout: (id) => { due.delete(id); },
    advance(ms) {
      now += ms;
      for (const [id, entry] of [...due].sort((a, b) => a[1].at - b[1].at)) {
        if (entry.at <= now) {
          due.delete(id);
          entry.fn();
        }
      }
    },
    get waiting() { return due.size; },
  };
}

function setUp(blocked = () => false) {
  const timers = manualTimers();
  const reads = [];
  const refresh = throttledRefresh(() => reads.push('read'), { delay: 2000, isBlocked: blocked, timers,
    clock: timers.clock });
  return { timers, reads, refresh };
}

test('an ask reads at once, or at the end of the delay after the last reading; asks meanwhile join it', () => {
  const { timers, reads, refresh } = setUp();
  const cases = [
    // [ms to advance before the step, whether to ask, readings so far after it]
    [0, true, 1], [500, true, 1], [1400, true, 1], [100, false, 2], [1999, false, 2], [0, true, 2], [1, false, 3],
    [5000, true, 4],
  ];
  for (const [index, [ms, ask, expected]] of cases.entries()) {
    timers.advance(ms);
    if (ask) refresh.soon();
    assert.equal(reads.length, expected, `step ${index}`);
  }
  assert.equal(timers.waiting, 0);
});

test('while blocked the reading waits another delay and tries again, now() included', () => {
  let blocked = true;
  const { timers, reads, refresh } = setUp(() => blocked);
  refresh.soon();
  timers.advance(2000);
  timers.advance(2000);
  assert.equal(reads.length, 0);
  assert.ok(refresh.pending, 'the reading is still planned');
  blocked = false;
  timers.advance(2000);
  assert.equal(reads.length, 1);

  blocked = true;
  refresh.now();
  assert.equal(reads.length, 1);
  blocked = false;
  timers.advance(2000);
  assert.equal(reads.length, 2);
  assert.equal(timers.waiting, 0);
});

test('now() reads at once and takes the place of a planned reading', () => {
  const { timers, reads, refresh } = setUp();
  refresh.soon();
  timers.advance(1000);
  refresh.soon();
  refresh.now();
  assert.equal(reads.length, 2);
  timers.advance(5000);
  assert.equal(reads.length, 2);
});

test('a stopped refresh reads nothing and plans nothing', () => {
  const { timers, reads, refresh } = setUp();
  refresh.soon();
  refresh.soon();
  refresh.stop();
  timers.advance(5000);
  refresh.soon();
  refresh.now();
  timers.advance(5000);
  assert.equal(reads.length, 1);
  assert.equal(timers.waiting, 0);
});
