// The texts of the programs' sources that can reach the page, read from every
// layer of src/: what a route throws as an error's detail, and every German
// text that is not only written to a log (an exception's text travels up
// through the layers and ends as the "{reason}" of a route's detail).
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { translateServerText } from '../../static/i18n.js';
import { STATIC_DIR } from './static_files.mjs';

export const SOURCE_DIR = join(STATIC_DIR, '..', 'src');

// Sources whose German texts never reach the page (a detail they throw still
// does): programs that write only to standard error, reasons that only the
// scanner's and watcher's log lines give (why a clean-up waits, which renderer
// is missing), and the names of folders that the pre-scan passes by.
const NO_PAGE = ['launcher/', 'supervisor/', 'renderers/', 'programs/', 'core/library_devices.cpp',
  'scanner/orchestrator/folder_scan.cpp', 'scanner/renderer/program_discovery.cpp',
  'scanner/watcher/vanished_judge.cpp', 'routes/browse/prescan.cpp',
  // Category names and keywords: the library's own data, which the user edits.
  'core/database.cpp', 'routes/tags/suggested_categories.cpp'];

// A statement that writes a log or console line, and a text that starts as
// this system's log lines do (two blanks); such texts stay in the log.
const LOG_SINK = /\w*(log|print|warn|stderr)\w*\s*\(|std::c(err|out)\b|\bk\w*Log\b/i;
const LOG_LINE = /^ {2}/;

// Words that only a German text holds.
const GERMAN = /[äöüÄÖÜß]|\b(nicht|kein|keine|keinen|Fehler|fehlgeschlagen|Datei|Dateien|Ordner|[Uu]ngültig|fehlt|erforderlich|gefunden|verweigert|erreichbar|Antwort|enthält|konnte|wurde|Laufwerk|lesbar|schreibbar|Pfad|Zugriff|Paket|Signatur|Schlüssel|bereits|vorhanden|ist|und|oder|für|beim|nur|zu)\b/;

export function sourceFiles(dir = SOURCE_DIR) {
  const found = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) found.push(...sourceFiles(path));
    else if (/\.(cpp|h)$/.test(entry.name)) found.push(path);
  }
  return found.sort();
}

// The source with comments blanked and each string literal (adjacent ones
// joined) replaced by a placeholder "\u0000<n>\u0000"; raw strings stay out.
export function literalsOf(source) {
  const literals = [];
  let code = '';
  let i = 0;
  while (i < source.length) {
    const rest = source.slice(i, i + 2);
    if (rest === '//') {
      const end = source.indexOf('\n', i);
      i = end < 0 ? source.length : end;
    } else if (rest === '/*') {
      const end = source.indexOf('*/', i + 2);
      i = end < 0 ? source.length : end + 2;
    } else if (source[i] === 'R' && source[i + 1] === '"' && !/\w/.test(source[i - 1] || '')) {
      const open = source.indexOf('(', i);
      const close = `)${source.slice(i + 2, open)}"`;
      const end = source.indexOf(close, open);
      code += '0';
      i = end < 0 ? source.length : end + close.length;
    } else if (source[i] === '\'') {
      const match = /^'(\\.|[^'\\])*'/.exec(source.slice(i));
      code += '0';
      i += match ? match[0].length : 1;
    } else if (source[i] === '"') {
      let text = '';
      let j = i;
      // "a" "b" is one literal.
      for (;;) {
        const match = /^"((?:\\.|[^"\\])*)"/.exec(source.slice(j));
        text += match[1].replace(/\\u([0-9a-fA-F]{4})/g, (whole, hex) => String.fromCharCode(parseInt(hex, 16)))
          .replace(/\\n/g, '\n').replace(/\\"/g, '"').replace(/\\\\/g, '\\');
        j += match[0].length;
        const next = /^\s*(?=")/.exec(source.slice(j));
        if (!next) break;
        j += next[0].length;
      }
      code += `\u0000${literals.length}\u0000`;
      literals.push(text);
      i = j;
    } else {
      code += source[i];
      i += 1;
    }
  }
  return { code, literals };
}

// The thrown and German texts of one source: { text, before, after }, where
// `before` and `after` mark a variable part joined to the text on that side.
export function pageTextsOf(source, { german = true } = {}) {
  const { code, literals } = literalsOf(source);
  const found = [];
  for (const match of code.matchAll(/\u0000(\d+)\u0000/g)) {
    const text = literals[Number(match[1])];
    const start = Math.max(code.lastIndexOf(';', match.index), code.lastIndexOf('{', match.index),
      code.lastIndexOf('}', match.index));
    const end = code.indexOf(';', match.index);
    const statement = code.slice(start + 1, end < 0 ? code.length : end);
    const thrown = /HttpError\(\s*\d+\s*,\s*(std::string\(\s*)?$/.test(code.slice(start + 1, match.index));
    if (!thrown && (!german || !GERMAN.test(text) || LOG_SINK.test(statement) || LOG_LINE.test(text)
      || text.trimStart().startsWith('<'))) continue;
    // A named constant is a piece that other texts take in.
    const piece = /^\s*(static\s+|inline\s+)?const(expr)?\b/.test(statement);
    found.push({ text, before: piece || /\+\s*(std::string\(\s*)?$/.test(code.slice(0, match.index)),
      after: piece || /^\s*\)?\s*\+/.test(code.slice(match.index + match[0].length)) });
  }
  return found;
}

// Every text of src/ that can reach the page, with the file that holds it.
export function pageTexts() {
  return sourceFiles().flatMap((path) => {
    const file = relative(SOURCE_DIR, path);
    const german = !NO_PAGE.some((dir) => file.startsWith(dir));
    return pageTextsOf(readFileSync(path, 'utf8'), { german }).map((found) => ({ ...found, file }));
  });
}

// Whether `table` words the text: a whole text as the page would word it; a
// part that variable parts join (on the side `before` or `after`) as a piece
// of an entry in that place.
export function tableWords(table, { text, before, after }) {
  if (!before && !after) return translateServerText(table, text) !== text;
  return Object.keys(table).some((key) => {
    const at = key.indexOf(text);
    return at >= 0 && (before || at === 0) && (after || at + text.length === key.length);
  });
}
