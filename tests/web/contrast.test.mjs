// The colour pairs of the page against WCAG AA, in the light and the dark
// palette of app.css: text at least 4.5:1, control edges, stars and the focus
// ring at least 3:1.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { STATIC_DIR } from './static_files.mjs';

const css = readFileSync(join(STATIC_DIR, 'app.css'), 'utf8');

function variables(block) {
  return Object.fromEntries([...block.matchAll(/--([\w-]+):\s*(#[0-9a-f]{6})\b/gi)].map((m) => [m[1], m[2].toLowerCase()]));
}

// The first ":root { … }" is the light palette; the dark one overrides it inside the colour-scheme query.
function palettes() {
  const light = /(?:^|\n):root\s*\{([^}]*)\}/.exec(css);
  const dark = /@media\s*\(prefers-color-scheme:\s*dark\)\s*\{\s*:root\s*\{([^}]*)\}/.exec(css);
  assert.ok(light && dark, 'app.css has a light and a dark palette');
  const base = variables(light[1]);
  return { light: base, dark: { ...base, ...variables(dark[1]) } };
}

function luminance(hex) {
  const channel = (i) => {
    const value = parseInt(hex.slice(1 + 2 * i, 3 + 2 * i), 16) / 255;
    return value <= 0.03928 ? value / 12.92 : ((value + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(0) + 0.7152 * channel(1) + 0.0722 * channel(2);
}

export function contrast(a, b) {
  const [high, low] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (high + 0.05) / (low + 0.05);
}

const SURFACES = ['bg', 'panel', 'chip'];
const TEXT = 4.5;
const CONTROL = 3;
// [foreground, backgrounds, minimum]; '#ffffff' is the fixed white of badges and the banner.
const PAIRS = [
  ['text', SURFACES, TEXT], ['muted', SURFACES, TEXT], ['accent', SURFACES, TEXT], ['danger', SURFACES, TEXT],
  ['ok', ['panel'], TEXT], ['accent-text', ['accent'], TEXT],
  ['#ffffff', ['stl', 'tmf', 'obj', 'step', 'f3d', 'gcode', 'badge', 'danger-fill'], TEXT],
  ['control', ['bg', 'panel'], CONTROL], ['star', ['panel', 'chip'], CONTROL], ['star-off', ['panel', 'chip'], CONTROL],
  ['focus', SURFACES, CONTROL],
];

test('the palette: text 4.5:1, controls and stars 3:1, light and dark', () => {
  const failing = [];
  for (const [mode, colours] of Object.entries(palettes())) {
    const colour = (name) => (name.startsWith('#') ? name : colours[name]);
    for (const [fg, backgrounds, minimum] of PAIRS) {
      for (const bg of backgrounds) {
        assert.ok(colour(fg) && colour(bg), `${mode}: --${fg} and --${bg} are defined`);
        const ratio = contrast(colour(fg), colour(bg));
        if (ratio < minimum) failing.push(`${mode}: ${fg} on ${bg} ${ratio.toFixed(2)} < ${minimum}`);
      }
    }
  }
  assert.deepEqual(failing, []);
});

test('the ratio itself: black on white is 21:1, equal colours 1:1, the old accent on the page 3.55:1', () => {
  assert.equal(contrast('#000000', '#ffffff').toFixed(2), '21.00');
  assert.equal(contrast('#777777', '#777777').toFixed(2), '1.00');
  assert.equal(contrast('#d35f1a', '#f4f5f7').toFixed(2), '3.55');
});

test('the stylesheet is read whole: its braces balance, so no rule is lost after a stray one', () => {
  const text = css.replace(/\/\*[\s\S]*?\*\//g, '');
  let depth = 0;
  for (const char of text) {
    if (char === '{') depth += 1;
    if (char === '}') depth -= 1;
    assert.ok(depth >= 0 && depth <= 2, 'braces nest at most two deep (a media query around rules)');
  }
  assert.equal(depth, 0);
});

test('colours of text in the stylesheet come from the palette', () => {
  const literal = [...css.matchAll(/(?:^|[;{\s])color:\s*(#[0-9a-f]{3,6})/gi)].map((m) => m[1].toLowerCase());
  assert.deepEqual(literal.filter((value) => value !== '#fff'), []);
});
