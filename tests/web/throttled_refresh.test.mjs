// The library's reading during a scan: many asks within the delay make one
// reading, a blocked reading waits and tries again, now() does not wait, and a
// stopped one reads nothing.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { throttledRefresh } from '../../static/throttled_refresh.js';

// Timers that run only when the test says: run() fires every timer that is due.
function manualTimers() {
  let now = 0;
  let nextId = 1;
  const due = new Map();
  return {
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
  const refresh = throttledRefresh(() => reads.push('read'), { delay: 2000, isBlocked: blocked, timers });
  return { timers, reads, refresh };
}

test('asks within the delay make one reading at its end, and the next ask starts a new delay', () => {
  const { timers, reads, refresh } = setUp();
  const cases = [
    // [ms to advance before the ask, whether to ask, readings so far after it]
    [0, true, 0], [500, true, 0], [1400, true, 0], [100, false, 1], [1999, false, 1], [0, true, 1], [1999, false, 1],
    [1, false, 2],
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
  refresh.now();
  assert.equal(reads.length, 1);
  timers.advance(5000);
  assert.equal(reads.length, 1);
});

test('a stopped refresh reads nothing and plans nothing', () => {
  const { timers, reads, refresh } = setUp();
  refresh.soon();
  refresh.stop();
  timers.advance(5000);
  refresh.soon();
  timers.advance(5000);
  assert.equal(reads.length, 0);
  assert.equal(timers.waiting, 0);
});
