// A model turned with the mouse or the keyboard, drawn with WebGL in a canvas
// (drag or arrow keys to orbit, wheel or +/- to zoom): a 3MF from its mesh stream, an STL or OBJ from the file
// itself through the download route. Without WebGL, for a file above the size
// limit, or for a model that cannot be read, the thumbnail stays.
import { api } from '../api.js';
import { h, replace } from '../dom.js';
import { formatBytes } from '../format.js';
import { currentLanguage, t } from '../i18n.js';
import { MAX_VIEW_BYTES, parseMeshFile } from '../mesh_file.js';
import { parseModelBin } from '../model_bin.js';
import { showError, thumbnail } from '../ui.js';

const MESH_FILE_TYPES = new Set(['stl', 'obj']);

const typeOf = (file) => String(file.file_type || '').toLowerCase();

// Whether the 3D view is offered for this file.
export function canView3d(file) {
  return typeOf(file) === '3mf' || (MESH_FILE_TYPES.has(typeOf(file)) && Number(file.filesize) > 0);
}

// An STL or OBJ file too large to be read in the page.
const tooLarge = (file) => MESH_FILE_TYPES.has(typeOf(file)) && Number(file.filesize) > MAX_VIEW_BYTES;

async function loadMesh(file) {
  const type = typeOf(file);
  if (type === '3mf') return parseModelBin(await api.binary(`/api/files/${file.id}/model-bin`));
  return parseMeshFile(type, await api.binary(`/api/files/${file.id}/download`));
}

const VERTEX_SHADER = `
attribute vec3 position; attribute vec3 normal;
uniform mat4 view; uniform mat4 projection; varying vec3 lit;
void main() {
  vec3 n = normalize((view * vec4(normal, 0.0)).xyz);
  float light = 0.35 + 0.65 * abs(dot(n, normalize(vec3(0.3, 0.5, 1.0))));
  lit = vec3(0.83, 0.37, 0.10) * light;
  gl_Position = projection * view * vec4(position, 1.0);
}`;
const FRAGMENT_SHADER = `
precision mediump float; varying vec3 lit;
void main() { gl_FragColor = vec4(lit, 1.0); }`;

function perspective(fovy, aspect, near, far) {
  const f = 1 / Math.tan(fovy / 2);
  return [f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (far + near) / (near - far), -1, 0, 0, (2 * far * near) / (near - far), 0];
}

// The camera on a sphere around the centre (z up), as a column-major matrix.
function orbit(centre, distance, yaw, pitch) {
  const eye = [centre[0] + distance * Math.cos(pitch) * Math.sin(yaw),
    centre[1] - distance * Math.cos(pitch) * Math.cos(yaw), centre[2] + distance * Math.sin(pitch)];
  const f = centre.map((value, i) => value - eye[i]);
  const fl = Math.hypot(...f);
  const fw = f.map((value) => value / fl);
  let s = [fw[1], -fw[0], 0];
  const sl = Math.hypot(...s) || 1;
  s = s.map((value) => value / sl);
  const u = [s[1] * fw[2] - s[2] * fw[1], s[2] * fw[0] - s[0] * fw[2], s[0] * fw[1] - s[1] * fw[0]];
  const dot = (a) => a[0] * eye[0] + a[1] * eye[1] + a[2] * eye[2];
  return [s[0], u[0], -fw[0], 0, s[1], u[1], -fw[1], 0, s[2], u[2], -fw[2], 0, -dot(s), -dot(u), dot(fw), 1];
}

function program(gl) {
  const made = gl.createProgram();
  for (const [type, source] of [[gl.VERTEX_SHADER, VERTEX_SHADER], [gl.FRAGMENT_SHADER, FRAGMENT_SHADER]]) {
    const shader = gl.createShader(type);
    gl.shaderSource(shader, source);
    gl.compileShader(shader);
    gl.attachShader(made, shader);
  }
  gl.linkProgram(made);
  gl.useProgram(made);
  return made;
}

function buffer(gl, shader, name, data) {
  gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
  gl.bufferData(gl.ARRAY_BUFFER, data, gl.STATIC_DRAW);
  const at = gl.getAttribLocation(shader, name);
  gl.enableVertexAttribArray(at);
  gl.vertexAttribPointer(at, 3, gl.FLOAT, false, 0, 0);
}

function draw(canvas, gl, mesh) {
  const shader = program(gl);
  buffer(gl, shader, 'position', mesh.positions);
  buffer(gl, shader, 'normal', mesh.normals);
  const camera = { yaw: -0.6, pitch: 0.5, distance: mesh.radius * 2.6 };
  const render = () => {
    gl.viewport(0, 0, canvas.width, canvas.height);
    gl.clearColor(0, 0, 0, 0);
    gl.enable(gl.DEPTH_TEST);
    gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
    gl.uniformMatrix4fv(gl.getUniformLocation(shader, 'projection'), false,
      perspective(0.8, canvas.width / canvas.height, mesh.radius * 0.05, mesh.radius * 20));
    gl.uniformMatrix4fv(gl.getUniformLocation(shader, 'view'), false,
      orbit(mesh.centre, camera.distance, camera.yaw, camera.pitch));
    gl.drawArrays(gl.TRIANGLES, 0, mesh.triangles * 3);
  };
  const turn = (yaw, pitch) => {
    camera.yaw -= yaw;
    camera.pitch = Math.max(-1.5, Math.min(1.5, camera.pitch + pitch));
    requestAnimationFrame(render);
  };
  const zoom = (farther) => {
    camera.distance = Math.max(mesh.radius * 0.5, Math.min(mesh.radius * 10, camera.distance * (farther ? 1.1 : 0.9)));
    requestAnimationFrame(render);
  };
  canvas.addEventListener('pointermove', (event) => {
    if (event.buttons) turn(event.movementX * 0.01, event.movementY * 0.01);
  });
  canvas.addEventListener('wheel', (event) => {
    event.preventDefault();
    zoom(event.deltaY > 0);
  }, { passive: false });
  canvas.addEventListener('keydown', (event) => {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const action = KEY_ACTIONS[event.key];
    if (!action) return;
    event.preventDefault();
    if (action.zoom !== undefined) zoom(action.zoom);
    else turn(action.yaw * KEY_STEP, action.pitch * KEY_STEP);
  });
  render();
  return camera;
}

// The keys of the 3D view: arrows orbit by a step, + and - zoom in and out.
const KEY_STEP = 0.15;
const KEY_ACTIONS = {
  ArrowLeft: { yaw: -1, pitch: 0 }, ArrowRight: { yaw: 1, pitch: 0 },
  ArrowUp: { yaw: 0, pitch: -1 }, ArrowDown: { yaw: 0, pitch: 1 },
  '+': { zoom: false }, '=': { zoom: false }, '-': { zoom: true }, _: { zoom: true },
};

export function modelView(file) {
  const note = h('p', { class: 'muted' }, t('details.view_loading'));
  const box = h('div', { class: 'model-view' }, thumbnail(file.thumbnail, file.filename), note);
  // A focusable image whose keys are told in its description.
  const keysHint = h('p', { class: 'sr-only', id: `view-keys-${file.id}` }, t('details.view_keys'));
  const canvas = h('canvas', { width: 640, height: 640, tabindex: '0', role: 'img',
    'aria-label': t('details.view_label', { name: file.filename }), 'aria-describedby': keysHint.id });
  if (tooLarge(file)) {
    note.textContent = t('details.view_too_large', { size: formatBytes(file.filesize, currentLanguage()),
      limit: formatBytes(MAX_VIEW_BYTES, currentLanguage()) });
    return box;
  }
  const gl = canvas.getContext('webgl');
  if (!gl) {
    note.textContent = t('details.view_no_webgl');
    return box;
  }
  loadMesh(file).then((mesh) => {
    if (!mesh.triangles) {
      note.textContent = t('details.view_unreadable');
      return;
    }
    replace(box, canvas, keysHint);
    canvas.camera = draw(canvas, gl, mesh);
  }).catch((error) => {
    note.textContent = t('details.view_unreadable');
    if (error?.name === 'ApiError') showError(error);
  });
  return box;
}
