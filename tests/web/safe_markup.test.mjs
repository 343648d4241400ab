// Text from the API never becomes markup, and the page loads nothing from other
// hosts: the scripts use no HTML sinks, the page holds no inline code, every
// request goes through api.js, and no file names a foreign address.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { readStatic, staticFiles } from './static_files.mjs';

const scripts = staticFiles(['.js']).map(readStatic);
const pages = staticFiles(['.html']).map(readStatic);
const styles = staticFiles(['.css']).map(readStatic);

function findAll(files, patterns) {
  const found = [];
  for (const { name, text } of files) {
    for (const [label, pattern] of patterns) {
      for (const match of text.matchAll(pattern)) found.push(`${name}: ${label}: ${match[0]}`);
    }
  }
  return found;
}

test('no script writes HTML or runs text as code', () => {
  assert.deepEqual(findAll(scripts, [
    ['HTML sink', /\.(innerHTML|outerHTML)\b|insertAdjacentHTML|document\.write|createContextualFragment/g],
    ['HTML parser', /\bDOMParser\b|\bsrcdoc\b/g],
    ['code from text', /\beval\s*\(|\bnew\s+Function\b|setTimeout\s*\(\s*['"`]/g],
    ['handler attribute', /setAttribute\(\s*['"]on/g],
    ['javascript URL', /javascript:/gi],
  ]), []);
});

test('the pages hold no inline script, handler or style attribute', () => {
  assert.deepEqual(findAll(pages, [
    ['inline script', /<script(?![^>]*\bsrc=)[^>]*>/g],
    ['handler attribute', /\son\w+\s*=/g],
    ['style attribute', /\sstyle\s*=/g],
  ]), []);
});

test('requests go through api.js, so every failure shows its detail', () => {
  const outside = scripts.filter(({ name }) => !['api.js', 'app.js'].includes(name));
  assert.deepEqual(findAll(outside, [['direct request', /\bfetch\s*\(|new\s+(EventSource|XMLHttpRequest|WebSocket)\b/g]]),
    []);
  const app = scripts.find(({ name }) => name === 'app.js');
  assert.deepEqual([...app.text.matchAll(/\bfetch\s*\(/g)].length, 1, 'app.js fetches only the language files');
});

test('nothing is fetched from other hosts', () => {
  // An XML namespace is a name, not an address that is loaded.
  const markup = [...pages, ...styles, ...staticFiles(['.svg']).map(readStatic)]
    .map(({ name, text }) => ({ name, text: text.replace(/\sxmlns(:\w+)?="[^"]*"/g, '') }));
  assert.deepEqual(findAll(markup, [['address', /(?:https?:)?\/\/[\w.-]+\.[a-z]{2,}/gi]]), []);
  const code = scripts.map(({ name, text }) => ({ name, text: text.replaceAll("'http://www.w3.org/2000/svg'", "''") }));
  assert.deepEqual(findAll(code, [['address', /['"`](?:https?:)?\/\/[^'"`]/g], ['import', /import\s*\(/g]]), []);
});

test('the page names app.js and app.css in double quotes, for the version suffix', () => {
  const index = pages.find(({ name }) => name === 'index.html').text;
  assert.match(index, /<script type="module" src="\/static\/app\.js"><\/script>/);
  assert.match(index, /<link rel="stylesheet" href="\/static\/app\.css">/);
});
