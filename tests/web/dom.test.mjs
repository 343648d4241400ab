// The element builder keeps text from the API as text: markup in a file name
// becomes a text node, never elements, and only this server's addresses are
// used as picture sources.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import './fake_dom.mjs';
const { h, localUrl } = await import('../../static/dom.js');

test('text, numbers and nested children become text nodes and elements', () => {
  const hostile = '<img src=x onerror="alert(1)"><b>x</b>';
  const el = h('div', { class: 'card', title: hostile, 'data-id': 7 }, hostile, 0, null, false, [[h('span'), 'y']]);
  assert.equal(el.className, 'card');
  assert.equal(el.attributes.title, hostile);
  assert.equal(el.attributes['data-id'], '7');
  assert.deepEqual(el.children.map((c) => [c.kind, c.data]),
    [['#text', hostile], ['#text', '0'], ['span', undefined], ['#text', 'y']]);
});

test('handlers are listeners, form values are properties, false leaves attributes out', () => {
  const click = () => {};
  const el = h('input', { onclick: click, value: 'v', checked: true, disabled: false, hidden: true });
  assert.equal(el.listeners.click, click);
  assert.equal(el.value, 'v');
  assert.equal(el.checked, true);
  assert.ok(!('disabled' in el.attributes) && el.disabled === undefined);
  assert.equal(el.attributes.hidden, '');
  assert.ok(!('onclick' in el.attributes));
});

test('only addresses of this server are used for pictures and links', () => {
  const cases = [
    ['/api/thumbnails/box_1a2b.png', true], ['/thumbnails/box.png', true], ['/api/prints/3/plate-preview', true],
    ['javascript:alert(1)', false], ['http://evil.example/x.png', false], ['//evil.example/x.png', false],
    ['/static/../api/x', false], ['data:image/png;base64,AAAA', false], [null, false], [42, false],
  ];
  for (const [url, allowed] of cases) assert.equal(localUrl(url), allowed ? url : null, String(url));
});
