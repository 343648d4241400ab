// The library view in the address: what a hash says, what goes back into it,
// and the page query that it asks the server for.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  filterKey, pageCount, pageQuery, parseState, stateToParams, toggleType,
} from '../../static/library_state.js';
import { hashFor, parseHash } from '../../static/router.js';

test('values that make no sense fall back to the defaults', () => {
  const cases = [
    ['', { sort: 'name', order: 'asc', page: 1, limit: 48, file: '' }],
    ['sort=size&order=desc&page=3&limit=6', { sort: 'size', order: 'desc', page: 3, limit: 6 }],
    ['sort=drop table&order=sideways&page=0&limit=7', { sort: 'name', order: 'asc', page: 1, limit: 48 }],
    ['page=-2&limit=100000&file=12abc', { page: 1, limit: 48, file: '' }],
    ['page=2.5&file=42', { page: 2, file: '42' }],
    ['search=%20torus%20&filetype=3mf', { search: 'torus', filetype: '3mf' }],
  ];
  for (const [query, expected] of cases) {
    const state = parseState(query);
    for (const [name, value] of Object.entries(expected)) assert.equal(state[name], value, `${query}: ${name}`);
  }
});

test('the address holds only what differs from the defaults, and reads back the same', () => {
  const state = parseState('directory=/models/a b&c&tag=3&sort=size&order=desc&page=2&limit=6&file=5');
  const params = stateToParams(state);
  assert.equal(params.toString(),
    'directory=%2Fmodels%2Fa+b&tag=3&sort=size&order=desc&page=2&limit=6&file=5');
  assert.deepEqual(parseState(params), state);
  assert.equal(stateToParams(parseState('')).toString(), '');
});

test('the page query pages by the page size and asks for the total only when told', () => {
  const state = parseState('search=torus&filetype=stl,3mf&sort=size&order=desc&page=3&limit=6');
  assert.deepEqual(pageQuery(state, true), { search: 'torus', filetype: 'stl,3mf', sort: 'size', order: 'desc',
    offset: 12, limit: 6, include_total: '1' });
  assert.equal(pageQuery(state, false).include_total, '0');
  assert.equal(pageQuery(parseState(''), true).offset, 0);
});

test('the listing key ignores the page and the open file, but not the filters', () => {
  const a = parseState('search=x&page=1');
  assert.equal(filterKey(a), filterKey(parseState('search=x&page=4&file=9')));
  assert.notEqual(filterKey(a), filterKey(parseState('search=y')));
  assert.notEqual(filterKey(a), filterKey(parseState('search=x&order=desc')));
});

test('page counts and file type toggles', () => {
  assert.deepEqual([pageCount(0, 6), pageCount(6, 6), pageCount(8, 6), pageCount(null, 48)], [1, 1, 2, 1]);
  assert.equal(toggleType('', '3mf'), '3mf');
  assert.equal(toggleType('3mf', 'stl'), 'stl,3mf');
  assert.equal(toggleType('stl,3mf', 'stl'), '3mf');
  assert.equal(toggleType('stl,bogus', 'obj'), 'stl,obj');
});

test('hashes name a screen and carry its query intact', () => {
  const hash = hashFor('library', { directory: '/a b/c#d&e', search: 'ä+ö' });
  assert.equal(hash, '#/library?directory=%2Fa+b%2Fc%23d%26e&search=%C3%A4%2B%C3%B6');
  const { name, params } = parseHash(hash);
  assert.equal(name, 'library');
  assert.equal(params.get('directory'), '/a b/c#d&e');
  assert.equal(params.get('search'), 'ä+ö');
  assert.deepEqual([parseHash('').name, parseHash('#/trash').name, parseHash('#settings?x=1').name],
    ['', 'trash', 'settings']);
});
