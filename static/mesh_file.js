// Reads the model files that the 3D view loads through the download route:
// binary and ASCII STL, and OBJ (polygons fanned into triangles). Each gives
// the same flat triangles as the 3MF mesh stream. Counts and indices are
// checked against what the file holds.
import { MAX_TRIANGLES, ModelBinError, flattenObjects } from './model_bin.js';

// Above this size the picture stays: reading and drawing would stall the page.
export const MAX_VIEW_BYTES = 64 * 1024 * 1024;

const STL_HEADER = 80;
const STL_RECORD = 50;

function isBinaryStl(view) {
  if (view.byteLength < STL_HEADER + 4) return false;
  const count = view.getUint32(STL_HEADER, true);
  return STL_HEADER + 4 + count * STL_RECORD === view.byteLength;
}

function binaryStl(view, maxTriangles) {
  const count = view.getUint32(STL_HEADER, true);
  if (count > maxTriangles) throw new ModelBinError('too large');
  const vertices = new Float32Array(count * 9);
  for (let i = 0; i < count; i += 1) {
    const at = STL_HEADER + 4 + i * STL_RECORD + 12;
    for (let j = 0; j < 9; j += 1) vertices[i * 9 + j] = view.getFloat32(at + j * 4, true);
  }
  return vertices;
}

function asciiStl(text, maxTriangles) {
  const numbers = [];
  const vertex = /vertex\s+(\S+)\s+(\S+)\s+(\S+)/g;
  for (let match = vertex.exec(text); match; match = vertex.exec(text)) {
    numbers.push(Number(match[1]), Number(match[2]), Number(match[3]));
    if (numbers.length > maxTriangles * 9) throw new ModelBinError('too large');
  }
  const whole = numbers.length - (numbers.length % 9);
  if (numbers.slice(0, whole).some((value) => !Number.isFinite(value))) throw new ModelBinError('bad number');
  return new Float32Array(numbers.slice(0, whole));
}

// Separate triangles: vertex i*3..i*3+2 of triangle i.
function triangleSoup(vertices) {
  const triangles = vertices.length / 9;
  const indices = new Uint32Array(triangles * 3);
  for (let i = 0; i < indices.length; i += 1) indices[i] = i;
  return flattenObjects([{ vertices, indices }], triangles);
}

export function parseStl(buffer, maxTriangles = MAX_TRIANGLES) {
  const view = new DataView(buffer);
  const text = () => new TextDecoder('latin1').decode(buffer);
  const looksAscii = new TextDecoder('latin1').decode(buffer.slice(0, 5)).toLowerCase() === 'solid';
  const vertices = isBinaryStl(view) && !(looksAscii && /facet/.test(text().slice(0, 1000)))
    ? binaryStl(view, maxTriangles) : asciiStl(text(), maxTriangles);
  if (!vertices.length) throw new ModelBinError('no triangles');
  return triangleSoup(vertices);
}

// "7", "7/1", "7//3", "-1": a 1-based vertex, or counted back from the last one read.
function objIndex(token, vertexCount) {
  const value = Number.parseInt(token, 10);
  const index = value < 0 ? vertexCount + value : value - 1;
  if (!Number.isInteger(index) || index < 0 || index >= vertexCount) throw new ModelBinError('bad index');
  return index;
}

export function parseObj(text, maxTriangles = MAX_TRIANGLES) {
  const positions = [];
  const indices = [];
  for (const line of text.split('\n')) {
    const parts = line.trim().split(/\s+/);
    if (parts[0] === 'v' && parts.length >= 4) {
      const xyz = parts.slice(1, 4).map(Number);
      if (!xyz.every(Number.isFinite)) throw new ModelBinError('bad number');
      positions.push(...xyz);
    } else if (parts[0] === 'f' && parts.length >= 4) {
      const corners = parts.slice(1).map((token) => objIndex(token, positions.length / 3));
      for (let i = 1; i + 1 < corners.length; i += 1) indices.push(corners[0], corners[i], corners[i + 1]);
      if (indices.length > maxTriangles * 3) throw new ModelBinError('too large');
    }
  }
  if (!indices.length) throw new ModelBinError('no triangles');
  return flattenObjects([{ vertices: new Float32Array(positions), indices: new Uint32Array(indices) }],
    indices.length / 3);
}

// The triangles of a downloaded model file of this type.
export function parseMeshFile(fileType, buffer) {
  if (fileType === 'obj') return parseObj(new TextDecoder().decode(buffer));
  return parseStl(buffer);
}
