// The element builder keeps text from the API as text: markup in a file name
// becomes a text node, never elements, and only this server's addresses are
// used as picture sources.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import './fake_dom.mjs';
const { h, localUrl, nameBreaks } = await import('../../static/dom.js');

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

test('a file name may break after its own separators and between a small and a capital letter, never leaving '
  + 'fewer than three characters on a side', () => {
  const cases = [
    ['Schlüsselanhänger_Ring.stl', 'Schlüsselanhänger_|Ring.|stl'],
    ['Halterung-fuer-Kabelkanal_v2.3mf', 'Halterung-|fuer-|Kabelkanal_|v2.|3mf'],
    ['KabelhalterMitZugentlastung.step', 'Kabelhalter|Mit|Zugentlastung.|step'],
    ['a_b-c.stl', 'a_b-c.|stl'],
    ['x_Halter.obj', 'x_Halter.|obj'],
    ['model.c', 'model.c'],
    ['Ösenhalter_für_Übergröße.f3d', 'Ösenhalter_|für_|Übergröße.|f3d'],
    ['plain', 'plain'],
    ['', ''],
  ];
  for (const [name, drawn] of cases) {
    const parts = nameBreaks(name).map((part) => (typeof part === 'string' ? part : `<${part.kind}>`));
    assert.equal(parts.join('').replaceAll('<wbr>', '|'), drawn, name);
    assert.equal(parts.filter((part) => !part.startsWith('<')).join(''), name, `${name}: every character kept`);
  }
});
