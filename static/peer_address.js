// A peer's address as the user types it (with the peer token as its "token" parameter): the
// token is taken out at once and kept apart, so that it is never shown again
// and never becomes part of an address that the page requests.

const MAX_ADDRESS = 2000;

// Returns { base, token } or null for a text that is no http(s) address.
export function parsePeerAddress(text) {
  const value = String(text || '').trim();
  if (!value || value.length > MAX_ADDRESS || !/^https?:\/\//i.test(value)) return null;
  let url;
  try {
    url = new URL(value);
  } catch {
    return null;
  }
  if (!['http:', 'https:'].includes(url.protocol) || !url.hostname || url.username || url.password) return null;
  const token = url.searchParams.get('token') || '';
  url.searchParams.delete('token');
  url.hash = '';
  return { base: url.toString(), token };
}

// The address handed to the sending routes in a request body: they take the
// token out again and send it to the peer as a header.
export function addressWithToken(base, token) {
  if (!token) return base;
  const url = new URL(base);
  url.searchParams.set('token', token);
  return url.toString();
}
