// Long lists drawn a slice per task: the first slice at once, the rest in
// later tasks, and a newer drawing into the same element ends an older one.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { drawInChunks } from '../../static/chunked_list.js';

function list() {
  return { children: [], replaceChildren() { this.children = []; }, append(node) { this.children.push(node); } };
}

function queue() {
  const steps = [];
  return { schedule: (step) => steps.push(step), run: () => { while (steps.length) steps.shift()(); }, steps };
}

test('a thousand records: the first hundred at once, the rest a hundred per task', async () => {
  const records = list();
  const tasks = queue();
  const items = Array.from({ length: 1000 }, (_, i) => i);
  const done = drawInChunks(records, items, (i) => `record ${i}`, { schedule: tasks.schedule });
  assert.equal(records.children.length, 100);
  assert.equal(tasks.steps.length, 1);
  let drawn = 1;
  while (tasks.steps.length) {
    tasks.steps.shift()();
    drawn += 1;
  }
  assert.equal(drawn, 10);
  assert.equal(await done, true);
  assert.deepEqual(records.children, items.map((i) => `record ${i}`));
});

test('a newer drawing into the same list ends the older one', async () => {
  const records = list();
  const tasks = queue();
  const older = drawInChunks(records, Array.from({ length: 250 }, (_, i) => `old ${i}`), (x) => x,
    { schedule: tasks.schedule });
  const newer = drawInChunks(records, ['empty'], (x) => x, { schedule: tasks.schedule });
  tasks.run();
  assert.equal(await older, false);
  assert.equal(await newer, true);
  assert.deepEqual(records.children, ['empty']);
});
