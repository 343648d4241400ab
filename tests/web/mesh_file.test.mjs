// The 3D view's readers of STL and OBJ files: the real files of tests/data/real
// give their known triangle counts, a binary STL whose header starts with
// "solid" stays binary, OBJ polygons are fanned, and broken files are refused.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { parseObj, parseStl } from '../../static/mesh_file.js';
import { ModelBinError } from '../../static/model_bin.js';
import { STATIC_DIR } from './static_files.mjs';

const real = (name) => {
  const bytes = readFileSync(join(STATIC_DIR, '..', 'tests', 'data', 'real', name));
  return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
};

// A binary STL of the given triangles (nine numbers each) behind `header`.
function binaryStl(triangles, header = '') {
  const bytes = new Uint8Array(84 + triangles.length * 50);
  bytes.set(new TextEncoder().encode(header).slice(0, 80));
  const view = new DataView(bytes.buffer);
  view.setUint32(80, triangles.length, true);
  triangles.forEach((corners, i) => corners.forEach((value, j) => view.setFloat32(84 + i * 50 + 12 + j * 4, value, true)));
  return bytes.buffer;
}

const TRIANGLE = [0, 0, 0, 10, 0, 0, 0, 10, 0];

test('the real STL and OBJ files give their triangles, centred in their bounding box', () => {
  const cases = [['box.stl', parseStl, 12], ['torus.stl', parseStl, 3072], ['torus_ascii.stl', parseStl, 3072],
    ['hex_nut.obj', (buffer) => parseObj(new TextDecoder().decode(buffer)), 620]];
  for (const [name, parse, triangles] of cases) {
    const mesh = parse(real(name));
    assert.equal(mesh.triangles, triangles, name);
    assert.equal(mesh.positions.length, triangles * 9, name);
    assert.ok(mesh.radius > 0 && mesh.centre.every(Number.isFinite), name);
  }
  const binary = parseStl(real('torus.stl'));
  const ascii = parseStl(real('torus_ascii.stl'));
  assert.ok(Math.abs(binary.radius - ascii.radius) < 1e-3 * binary.radius, 'both tori have the same size');
});

test('a binary STL is read as binary even when its header starts with "solid"', () => {
  const mesh = parseStl(binaryStl([TRIANGLE, TRIANGLE.map((v) => v + 1)], 'solid made by a tool'));
  assert.equal(mesh.triangles, 2);
  assert.deepEqual([...mesh.normals.slice(0, 3)], [0, 0, 1]);
});

test('an OBJ polygon is fanned from its first corner; indices may count back and carry texture parts', () => {
  const mesh = parseObj('v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\nf 1/1 2/2/2 3//3 4\nf -1 -5 -4\n');
  assert.equal(mesh.triangles, 3);
  assert.deepEqual([...mesh.positions.slice(9, 18)], [0, 0, 0, 1, 1, 0, 0, 1, 0]);
  assert.deepEqual([...mesh.positions.slice(18, 27)], [0, 0, 1, 0, 0, 0, 1, 0, 0]);
});

test('broken or oversized files are refused', () => {
  const cases = [
    ['empty STL', () => parseStl(new ArrayBuffer(0))],
    ['ASCII STL without a facet', () => parseStl(new TextEncoder().encode('solid x\nendsolid x\n').buffer)],
    ['ASCII STL with a word for a number', () => parseStl(new TextEncoder()
      .encode('solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 x\nvertex 0 1 0\nendloop\nendfacet\n').buffer)],
    ['binary STL above the limit', () => parseStl(binaryStl([TRIANGLE, TRIANGLE, TRIANGLE]), 2)],
    ['OBJ without faces', () => parseObj('v 0 0 0\nv 1 0 0\n')],
    ['OBJ face beyond its vertices', () => parseObj('v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n')],
    ['OBJ face with index 0', () => parseObj('v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n')],
    ['OBJ vertex that is not a number', () => parseObj('v 0 0 zero\n')],
    ['OBJ above the limit', () => parseObj('v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nf 1 2 3 4\n', 1)],
  ];
  for (const [what, parse] of cases) assert.throws(parse, ModelBinError, what);
});
