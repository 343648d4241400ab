// The fetch wrapper: answers come back as values, every failure as an ApiError
// whose message is the route's "detail" text.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ApiError, buildUrl, createApi, detailText, nextRetryDelay, openStream } from '../../static/api.js';

function answer(status, text) {
  return { ok: status >= 200 && status < 300, status, text: async () => text };
}

function apiAnswering(status, text) {
  const calls = [];
  const api = createApi(async (url, init) => {
    calls.push({ url, init });
    return answer(status, text);
  });
  return { api, calls };
}

async function failure(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail('the request should have failed');
}

test('a JSON answer is returned as a value, an empty one as null', async () => {
  assert.deepEqual(await apiAnswering(200, '{"ok": true}').api.get('/api/x'), { ok: true });
  assert.equal(await apiAnswering(200, '').api.post('/api/x'), null);
});

test('extra headers, a form upload and a binary answer travel as given', async () => {
  const { api, calls } = apiAnswering(200, '{}');
  await api.request('GET', '/api/remote-hashes', { query: { url: 'http://nas:8776/' },
    headers: { 'X-Brimlow-Peer-Token': 'secret', Accept: 'text/html' } });
  assert.equal(calls[0].url, '/api/remote-hashes?url=http%3A%2F%2Fnas%3A8776%2F');
  assert.deepEqual(calls[0].init.headers, { 'X-Brimlow-Peer-Token': 'secret', Accept: 'application/json' });
  const form = { kind: 'form data' };
  await api.upload('/api/prints/3/upload-gcode', form);
  assert.equal(calls[1].init.body, form);
  assert.ok(!('Content-Type' in calls[1].init.headers), 'the browser sets the multipart boundary');
  const bytes = new ArrayBuffer(4);
  const binary = createApi(async () => ({ ok: true, status: 200, arrayBuffer: async () => bytes }));
  assert.equal(await binary.binary('/api/files/7/model-bin'), bytes);
});

test('each kind of failure shows the route detail', async () => {
  const cases = [
    ['detail text', 404, '{"detail": "Datei nicht gefunden"}', 'Datei nicht gefunden'],
    ['validation list', 422, JSON.stringify({ detail: [
      { loc: ['body', 'rating'], msg: 'value is not a valid integer', type: 'type_error' },
      { loc: ['query', 'limit'], msg: 'field required' }] }),
    'rating: value is not a valid integer; limit: field required'],
    ['validation list of texts', 422, '{"detail": ["path: not a text"]}', 'path: not a text'],
    ['plain text', 500, 'Internal Server Error', 'Internal Server Error'],
    ['HTML body', 403, '<h1>Debug-Modus nicht aktiviert</h1>', '<h1>Debug-Modus nicht aktiviert</h1>'],
    ['no body', 502, '', 'error.status'],
    ['JSON without detail', 400, '{"error": "x"}', 'error.status'],
  ];
  for (const [name, status, body, message] of cases) {
    const error = await failure(apiAnswering(status, body).api.get('/api/x'));
    assert.ok(error instanceof ApiError, name);
    assert.equal(error.status, status, name);
    assert.equal(error.message, message, name);
  }
});

test('a network failure and an unreadable answer are ApiErrors too', async () => {
  const offline = createApi(async () => { throw new TypeError('Failed to fetch'); });
  const error = await failure(offline.get('/api/health'));
  assert.equal(error.status, 0);
  assert.equal(error.message, 'error.network');
  const garbled = await failure(apiAnswering(200, '{"files": [').api.get('/api/files/page'));
  assert.equal(garbled.message, 'error.bad_answer');
});

test('requests carry JSON bodies, same-origin credentials and no token', async () => {
  const { api, calls } = apiAnswering(200, '{}');
  await api.post('/api/files/3/rating', { rating: 4 });
  await api.del('/api/library/folders', { path: '/a b' });
  await api.get('/api/files/page', { search: 'torus', tag: '', folder: null, offset: 0 });
  assert.equal(calls[0].init.method, 'POST');
  assert.equal(calls[0].init.body, '{"rating":4}');
  assert.equal(calls[0].init.headers['Content-Type'], 'application/json');
  assert.equal(calls[0].init.credentials, 'same-origin');
  assert.equal(calls[1].init.method, 'DELETE');
  assert.equal(calls[1].init.body, '{"path":"/a b"}');
  assert.equal(calls[2].url, '/api/files/page?search=torus&offset=0');
  assert.equal(calls[2].init.body, undefined);
  for (const call of calls) assert.ok(!('X-Brimlow-Token' in call.init.headers));
});

test('query values are encoded, empty ones left out', () => {
  assert.equal(buildUrl('/api/browse', { path: '/home/a b/c&d#e' }), '/api/browse?path=%2Fhome%2Fa+b%2Fc%26d%23e');
  assert.equal(buildUrl('/api/trash', {}), '/api/trash');
});

test('a very long detail is cut', () => {
  const text = detailText('x'.repeat(5000));
  assert.equal(text.length, 601);
  assert.ok(text.endsWith('…'));
});

test('stream reconnect delays grow from 1 s to at most 30 s', () => {
  const delays = [];
  let delay = 0;
  for (let i = 0; i < 8; i += 1) delays.push((delay = nextRetryDelay(delay)));
  assert.deepEqual(delays, [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
});

test('a failing stream is closed and reopened later, never once stopped', () => {
  const sources = [];
  const timers = [];
  class FakeSource {
    constructor(url) {
      this.url = url;
      this.closed = false;
      sources.push(this);
    }

    close() {
      this.closed = true;
    }
  }
  const env = { EventSource: FakeSource, setTimeout: (fn, ms) => timers.push({ fn, ms }) && timers.length,
    clearTimeout: () => {} };
  const received = [];
  const stop = openStream('/api/update/progress', (data) => received.push(data), env);
  sources[0].onmessage({ data: '{"phase": "download", "bytes": 10, "total": 20}' });
  assert.deepEqual(received, [{ phase: 'download', bytes: 10, total: 20 }]);
  sources[0].onerror();
  assert.ok(sources[0].closed);
  assert.equal(timers[0].ms, 1000);
  timers[0].fn();
  assert.equal(sources.length, 2);
  sources[1].onerror();
  assert.equal(timers[1].ms, 2000);
  stop();
  sources[1].onerror();
  assert.equal(timers.length, 2);
});

test('a stream that delivers again waits 1 s after its next failure, plain text stays text', () => {
  const sources = [];
  const timers = [];
  const env = { EventSource: class { constructor() { sources.push(this); } close() {} },
    setTimeout: (fn, ms) => timers.push({ fn, ms }), clearTimeout: () => {} };
  const received = [];
  openStream('/api/debug/logs/api', (data) => received.push(data), env);
  for (let i = 0; i < 7; i += 1) {
    sources.at(-1).onerror();
    timers.at(-1).fn();
  }
  assert.deepEqual(timers.map((timer) => timer.ms), [1000, 2000, 4000, 8000, 16000, 30000, 30000]);
  sources.at(-1).onmessage({ data: 'not json {' });
  sources.at(-1).onerror();
  assert.equal(timers.at(-1).ms, 1000);
  assert.deepEqual(received, ['not json {']);
  assert.equal(sources.length, 8);
});

test('a listing asked again cancels the one still under way: its answer never arrives late', async () => {
  const pending = [];
  const api = createApi((url, init) => new Promise((resolve, reject) => {
    pending.push({ url, resolve });
    init.signal?.addEventListener('abort', () => reject(new Error('aborted')));
  }));
  const first = new AbortController();
  const older = api.get('/api/files/page', { search: 'ben' }, { signal: first.signal });
  const newer = api.get('/api/files/page', { search: 'benchy' }, { signal: new AbortController().signal });
  first.abort();
  pending[1].resolve(answer(200, '{"files": ["benchy"]}'));
  pending[0].resolve(answer(200, '{"files": ["bench", "benchy"]}'));
  assert.deepEqual(await newer, { files: ['benchy'] });
  const error = await failure(older);
  assert.ok(error instanceof ApiError);
  assert.equal(error.status, 0);
});
