// The one way the page talks to the server: JSON in and out, and every failure
// turned into an ApiError whose message is the route's "detail" text, worded in
// the page's language where the language file knows the server's text.
import { serverText, t } from './i18n.js';

const MAX_DETAIL = 600;

// `detail` keeps the route's own "detail" value (a 422 list names its fields).
export class ApiError extends Error {
  constructor(message, status, detail) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.detail = detail;
  }
}

function validationEntry(entry) {
  if (typeof entry === 'string') return entry;
  if (entry && typeof entry === 'object' && 'msg' in entry) {
    const where = (Array.isArray(entry.loc) ? entry.loc : [])
      .filter((part) => !['body', 'query', 'path'].includes(part))
      .join('.');
    return where ? `${where}: ${entry.msg}` : String(entry.msg);
  }
  return JSON.stringify(entry);
}

// A route's "detail": a text, or the list of a 422 answer.
export function detailText(detail) {
  let text;
  if (typeof detail === 'string') text = detail;
  else if (Array.isArray(detail)) text = detail.map(validationEntry).join('; ');
  else if (detail === undefined || detail === null) text = '';
  else text = JSON.stringify(detail);
  return text.length > MAX_DETAIL ? `${text.slice(0, MAX_DETAIL)}…` : text;
}

export async function errorFromResponse(response) {
  let text = '';
  try {
    text = await response.text();
  } catch {
    text = '';
  }
  let message = '';
  let detail;
  try {
    const body = JSON.parse(text);
    if (body && typeof body === 'object' && 'detail' in body) {
      detail = body.detail;
      message = detailText(detail);
    }
  } catch {
    message = detailText(text.trim());
  }
  message = serverText(message);
  if (!message) message = t('error.status', { status: response.status });
  return new ApiError(message, response.status, detail);
}

export function buildUrl(path, query) {
  const params = new URLSearchParams();
  for (const [name, value] of Object.entries(query || {})) {
    if (value === undefined || value === null || value === '') continue;
    params.append(name, String(value));
  }
  const search = params.toString();
  return search ? `${path}?${search}` : path;
}

export function createApi(fetchImpl) {
  // `signal`: an AbortSignal that cancels the request (it then fails as a network error).
  async function request(method, path, { query, body, form, headers, binary = false, signal } = {}) {
    const init = { method, credentials: 'same-origin', headers: { ...headers, Accept: 'application/json' } };
    if (signal) init.signal = signal;
    if (form !== undefined) {
      init.body = form;
    } else if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let response;
    try {
      response = await fetchImpl(buildUrl(path, query), init);
    } catch {
      throw new ApiError(t('error.network'), 0);
    }
    if (!response.ok) throw await errorFromResponse(response);
    if (binary) return response.arrayBuffer();
    const text = await response.text();
    if (!text) return null;
    try {
      return JSON.parse(text);
    } catch {
      throw new ApiError(t('error.bad_answer'), response.status);
    }
  }
  return {
    request,
    get: (path, query, { signal } = {}) => request('GET', path, { query, signal }),
    post: (path, body = {}, query) => request('POST', path, { body, query }),
    put: (path, body = {}) => request('PUT', path, { body }),
    patch: (path, body = {}) => request('PATCH', path, { body }),
    del: (path, body) => request('DELETE', path, { body }),
    upload: (path, form) => request('POST', path, { form }),
    binary: (path) => request('GET', path, { binary: true }),
  };
}

export const api = createApi((...args) => fetch(...args));

// Reconnect delays of an event stream: 1 s, doubling, at most 30 s.
export function nextRetryDelay(previous) {
  return previous ? Math.min(previous * 2, 30000) : 1000;
}

// An event stream that is closed on error and reopened after a growing delay.
// onData(data) gets each event's data (JSON read where it is JSON).
// Returns a function that ends it for good.
export function openStream(url, onData, env = globalThis) {
  let source = null;
  let delay = 0;
  let timer = null;
  let stopped = false;
  const deliver = (event) => {
    delay = 0;
    let data = event.data;
    try {
      data = JSON.parse(event.data);
    } catch {
      // plain text lines stay text
    }
    onData(data);
  };
  const connect = () => {
    source = new env.EventSource(url);
    source.onmessage = deliver;
    source.onerror = () => {
      source.close();
      if (stopped) return;
      delay = nextRetryDelay(delay);
      timer = env.setTimeout(connect, delay);
    };
  };
  connect();
  return () => {
    stopped = true;
    env.clearTimeout(timer);
    source.close();
  };
}
