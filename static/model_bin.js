// Reads the packed mesh stream of a 3MF (little-endian): an object count, then
// per object its name, vertices (3 float32 each) and triangles (3 uint32 vertex
// indices each). Every count is checked against the bytes that are left, and
// an index outside its object's vertices makes the stream invalid.

export const MAX_TRIANGLES = 1500000;

export class ModelBinError extends Error {}

// Returns flat triangles ready for drawing: positions and face normals, three
// vertices per triangle, and the bounding box's centre and radius.
export function parseModelBin(buffer, maxTriangles = MAX_TRIANGLES) {
  const view = new DataView(buffer);
  let at = 0;
  const need = (bytes) => {
    if (at + bytes > view.byteLength) throw new ModelBinError('truncated');
  };
  const u32 = () => {
    need(4);
    const value = view.getUint32(at, true);
    at += 4;
    return value;
  };
  const objects = [];
  let triangles = 0;
  for (let count = u32(), i = 0; i < count; i += 1) {
    const nameLength = u32();
    need(nameLength);
    at += nameLength;
    const vertexCount = u32();
    need(vertexCount * 12);
    const vertices = new Float32Array(buffer.slice(at, at + vertexCount * 12));
    at += vertexCount * 12;
    const triangleCount = u32();
    need(triangleCount * 12);
    triangles += triangleCount;
    if (triangles > maxTriangles) throw new ModelBinError('too large');
    const indices = new Uint32Array(buffer.slice(at, at + triangleCount * 12));
    at += triangleCount * 12;
    if (indices.some((index) => index >= vertexCount)) throw new ModelBinError('bad index');
    objects.push({ vertices, indices });
  }
  return flattenObjects(objects, triangles);
}

// Objects of indexed vertices as flat triangles with face normals, centre and radius.
export function flattenObjects(objects, triangles) {
  const positions = new Float32Array(triangles * 9);
  const normals = new Float32Array(triangles * 9);
  const low = [Infinity, Infinity, Infinity];
  const high = [-Infinity, -Infinity, -Infinity];
  let out = 0;
  for (const { vertices, indices } of objects) {
    for (let i = 0; i < indices.length; i += 3) {
      const corners = [indices[i], indices[i + 1], indices[i + 2]].map((v) => vertices.subarray(v * 3, v * 3 + 3));
      const [a, b, c] = corners;
      const u = [b[0] - a[0], b[1] - a[1], b[2] - a[2]];
      const w = [c[0] - a[0], c[1] - a[1], c[2] - a[2]];
      const n = [u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]];
      const length = Math.hypot(...n) || 1;
      for (const corner of corners) {
        for (let axis = 0; axis < 3; axis += 1) {
          positions[out + axis] = corner[axis];
          normals[out + axis] = n[axis] / length;
          low[axis] = Math.min(low[axis], corner[axis]);
          high[axis] = Math.max(high[axis], corner[axis]);
        }
        out += 3;
      }
    }
  }
  const centre = triangles ? low.map((value, axis) => (value + high[axis]) / 2) : [0, 0, 0];
  const radius = triangles ? Math.hypot(high[0] - low[0], high[1] - low[1], high[2] - low[2]) / 2 || 1 : 1;
  return { positions, normals, triangles, centre, radius };
}
