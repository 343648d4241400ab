// The debug monitor's log lines: at most the limit is kept, oldest first out,
// and a stream that replays the channel after a reconnect adds nothing twice,
// while a restarted server's new entries are still taken.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { lineBuffer } from '../../static/line_buffer.js';

const entries = (from, to, ts = 100) => Array.from({ length: to - from + 1 },
  (_, i) => ({ id: from + i, ts: ts + i, msg: `line ${from + i}`, level: 'info' }));
const ids = (list) => list.map((entry) => entry.id);

test('the oldest lines go once the limit is reached', () => {
  const buffer = lineBuffer(5);
  assert.deepEqual(buffer.add(entries(1, 3)), { added: entries(1, 3), dropped: 0 });
  const { added, dropped } = buffer.add(entries(4, 7));
  assert.deepEqual([ids(added), dropped], [[4, 5, 6, 7], 2]);
  assert.deepEqual(ids(buffer.lines), [3, 4, 5, 6, 7]);
});

test('a snapshot larger than the limit keeps only its newest lines', () => {
  const buffer = lineBuffer(5000);
  buffer.add(entries(1, 10));
  const { added, dropped } = buffer.add(entries(11, 12010));
  assert.equal(added.length, 5000);
  assert.equal(dropped, 10);
  assert.deepEqual([buffer.lines.length, buffer.lines[0].id, buffer.lines.at(-1).id], [5000, 7011, 12010]);
});

test('a replay after the snapshot or a reconnect adds only what is new', () => {
  const buffer = lineBuffer(100);
  buffer.add(entries(1, 5));
  const replay = buffer.add(entries(1, 7));
  assert.deepEqual(ids(replay.added), [6, 7]);
  assert.deepEqual(ids(buffer.lines), [1, 2, 3, 4, 5, 6, 7]);
});

test('ids that start again at a later time belong to a restarted server', () => {
  const buffer = lineBuffer(100);
  buffer.add(entries(1, 5, 100));
  const { added } = buffer.add(entries(1, 2, 500));
  assert.deepEqual(ids(added), [1, 2]);
  assert.deepEqual(ids(buffer.add(entries(1, 3, 500)).added), [3]);
});

test('entries without a numeric id are ignored', () => {
  const buffer = lineBuffer(10);
  assert.deepEqual(buffer.add([null, 'text', { msg: 'no id' }, { id: '3', ts: 1 }]).added, []);
  assert.equal(buffer.lines.length, 0);
});
