// The 3D view's reader of the packed mesh stream: triangles with face normals
// and the model's centre, and every stream that lies about its sizes refused.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ModelBinError, parseModelBin } from '../../static/model_bin.js';

// One object per entry: [name, vertices, triangles].
function stream(objects, { cut = 0 } = {}) {
  const bytes = [];
  const u32 = (value) => { const b = new Uint8Array(4); new DataView(b.buffer).setUint32(0, value, true); bytes.push(b); };
  u32(objects.length);
  for (const [name, vertices, triangles] of objects) {
    const text = new TextEncoder().encode(name);
    u32(text.length);
    bytes.push(text);
    u32(vertices.length);
    bytes.push(new Uint8Array(new Float32Array(vertices.flat()).buffer));
    u32(triangles.length);
    bytes.push(new Uint8Array(new Uint32Array(triangles.flat()).buffer));
  }
  const all = new Uint8Array(bytes.reduce((sum, b) => sum + b.length, 0) - cut);
  let at = 0;
  for (const b of bytes) {
    all.set(b.subarray(0, Math.min(b.length, all.length - at)), at);
    at += b.length;
    if (at >= all.length) break;
  }
  return all.buffer;
}

const square = ['Platte', [[0, 0, 0], [2, 0, 0], [2, 2, 0], [0, 2, 0]], [[0, 1, 2], [0, 2, 3]]];
const raised = ['Würfel', [[0, 0, 4], [0, 2, 4], [2, 0, 4]], [[0, 1, 2]]];

test('triangles of all objects come out flat with their face normals, centre and radius', () => {
  const mesh = parseModelBin(stream([square, raised]));
  assert.equal(mesh.triangles, 3);
  assert.deepEqual([...mesh.positions.slice(0, 9)], [0, 0, 0, 2, 0, 0, 2, 2, 0]);
  assert.deepEqual([...mesh.normals.slice(0, 3)], [0, 0, 1]);
  assert.deepEqual([...mesh.normals.slice(18, 21)], [0, 0, -1], 'the second object winds the other way');
  assert.deepEqual(mesh.centre, [1, 1, 2]);
  assert.equal(mesh.radius, Math.hypot(2, 2, 4) / 2);
});

test('an empty stream has no triangles; lying streams are refused', () => {
  assert.equal(parseModelBin(stream([])).triangles, 0);
  const refused = [
    ['cut short', stream([square], { cut: 5 })],
    ['index outside the object', stream([['x', [[0, 0, 0]], [[0, 0, 1]]]])],
    ['no count', new ArrayBuffer(2)],
    ['huge count', new Uint32Array([1, 0, 0xffffffff]).buffer],
  ];
  for (const [label, bytes] of refused) assert.throws(() => parseModelBin(bytes), ModelBinError, label);
  assert.throws(() => parseModelBin(stream([square]), 1), /too large/);
});
