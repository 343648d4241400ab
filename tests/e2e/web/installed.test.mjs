// The web interface in Debian's chromium against Brimlow as installed: the build
// installed twice with `cmake --install`, each started through its launcher with
// an empty data folder. A copy of tests/data/real is added and scanned through
// the page; the G-code inbox, a print logged by hand and its G-code upload, the
// categories, the toolbox, the transfer to the second installation, the 3D view
// and the debug monitor are walked; a generated folder is scanned from the
// library, whose cards appear while the scan runs; every screen is
// photographed and the console must stay free of errors.
import assert from 'node:assert/strict';
import { copyFileSync, cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { Installation, buildToInstall, install, until } from './installed_brimlow.mjs';
import { STATIC_DIR, openPage, screens, unexpectedErrors } from './page_session.mjs';

const REAL = join(STATIC_DIR, '..', 'tests', 'data', 'real');
// A test that waits for the programs' own work (scans, the watcher, transfers),
// and one such wait: both hold on two cores that other tests keep busy.
const SLOW = { timeout: 300000 };
const PROGRAM_WAIT = { timeout: 120000 };
// Files without a model: the scan marks the one too small to hold one as unreadable (as the
// database check counts it); the other is read and gives no triangle.
const UNREADABLE = [['empty.stl', ''],
  ['upper_block_ascii.stl', `solid upper_block\n${' facet normal 0 0 1\n  outer loop\n   vertex 1 2\n'.repeat(8)}endsolid\n`]];
const MARKED_UNREADABLE = ['empty.stl'];

let temp;
let library;
let gcodeFolder;
let first;
let second;
let icons;
let browser;
let page;
let consoleErrors = [];
let failedAnswers = [];
let otherPage;
let expectedFailures = 0;
let ui;

// The generated folder: enough small models that its scan lasts several of the page's looks at it
// (about ten seconds on six cores).
const SHEETS = 4000;
const SHEET_ROWS = 10;
const SHOWN = 200;

// A binary STL of a wavy sheet of rows × rows squares; the seed bends it, so each file is its own.
function sheetStl(rows, seed) {
  const triangles = rows * rows * 2;
  const bytes = Buffer.alloc(84 + triangles * 50);
  bytes.write(`sheet ${seed}`, 0);
  bytes.writeUInt32LE(triangles, 80);
  let at = 84;
  const corner = (x, y) => [x, y, Math.sin(x / 3 + seed) * Math.cos(y / 4) * 2];
  const facet = (...corners) => {
    at += 12;
    for (const value of corners.flat()) {
      bytes.writeFloatLE(value, at);
      at += 4;
    }
    at += 2;
  };
  for (let x = 0; x < rows; x += 1) {
    for (let y = 0; y < rows; y += 1) {
      facet(corner(x, y), corner(x + 1, y), corner(x + 1, y + 1));
      facet(corner(x, y), corner(x + 1, y + 1), corner(x, y + 1));
    }
  }
  return bytes;
}

// A stand-in for the icon service: a search answer with two icons and their SVGs.
function startIconService() {
  const requests = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://icons');
    requests.push(url.pathname);
    if (url.pathname === '/search') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ icons: ['mdi:cog', 'mdi:nut'], total: 2 }));
    } else if (/^\/mdi\/(cog|nut)\.svg$/.test(url.pathname)) {
      res.writeHead(200, { 'Content-Type': 'image/svg+xml' });
      res.end('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" width="64" height="64">'
        + '<circle cx="12" cy="12" r="9" fill="#d35f1a"/></svg>');
    } else {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ url: `http://127.0.0.1:${server.address().port}/`, requests,
      close: () => new Promise((done) => { server.close(done); }) }));
  });
}

before(async () => {
  const build = buildToInstall();
  temp = mkdtempSync(join(tmpdir(), 'brimlow-web-installed-'));
  library = join(temp, 'library', 'real');
  gcodeFolder = join(temp, 'gcode');
  cpSync(REAL, library, { recursive: true });
  // Two files that the scanner cannot read: too small to be a model, and an ASCII STL without a whole facet.
  for (const [name, text] of UNREADABLE) writeFileSync(join(library, name), text);
  mkdirSync(gcodeFolder);
  icons = await startIconService();
  first = new Installation(join(temp, 'first'), join(temp, 'home-first'));
  second = new Installation(join(temp, 'second'), join(temp, 'home-second'));
  install(build, first.prefix);
  install(build, second.prefix);
  // The icon search asks the stand-in; nothing else is in the data folder.
  mkdirSync(dirname(first.configPath), { recursive: true });
  writeFileSync(first.configPath, JSON.stringify({ iconify_prefix: icons.url }));
  await Promise.all([first.start(), second.start({ debug: true })]);
  ({ browser, page, consoleErrors, failedAnswers, otherPage } = await openPage());
  ui = screens(page, 'installed');
});

after(async () => {
  await browser?.close();
  await Promise.all([first?.stop(), second?.stop()]);
  await icons?.close();
  if (temp) rmSync(temp, { recursive: true, force: true });
});

const number = (value) => new Intl.NumberFormat('de-DE').format(value);

const filesOf = async (installation) => (await installation.api('GET', '/api/files/page?limit=500')).files;
// The files with their categories and tags.
const detailsOf = async (installation) => {
  const ids = (await filesOf(installation)).map((file) => file.id);
  return (await installation.api('GET', `/api/files?ids=${ids.join(',')}`)).files;
};
const fileNamed = async (installation, name) => (await filesOf(installation)).find((file) => file.filename === name);

test('first start: the copy of the real files is added through the page and scanned', SLOW, async () => {
  await page.goto(`${first.url}/?token=${first.token}`);
  await page.locator('.folder-browser').waitFor();
  assert.ok(!page.url().includes('token'), 'the token leaves the address');
  assert.match(page.url(), /#\/setup$/);
  await ui.shot('setup');
  await page.fill('.path-input', library);
  await page.getByRole('button', { name: 'Öffnen' }).click();
  await page.locator('.folder-list .empty').waitFor();
  await page.getByRole('button', { name: 'Diesen Ordner hinzufügen' }).click();
  await page.locator('.library-folders .folder-card', { hasText: library }).waitFor();
  await page.locator('.setup .scan-line').waitFor();
  const progress = await until(async () => {
    const answer = await first.api('GET', '/api/scan/progress');
    return !answer.running && answer.finished_at ? answer : undefined;
  }, { ...PROGRAM_WAIT, what: 'the end of the first scan' });
  const models = readdirSync(library).filter((name) => !name.endsWith('.gcode'));
  const kpi = await first.api('GET', '/api/stats/kpi');
  assert.equal(kpi.total_files, models.length, JSON.stringify(progress));
  // The result of the scan, and the folder's figures read again.
  const result = page.locator('.setup .scan-result p');
  await result.waitFor();
  const unreadable = UNREADABLE.map(([name]) => name);
  const [, indexed, named] = /^(\d+) Modelle indiziert, 1 nicht lesbar: (.*)$/.exec(await result.textContent()) || [];
  assert.equal(Number(indexed), models.length - MARKED_UNREADABLE.length, await result.textContent());
  assert.deepEqual(named.split(', ').sort(), MARKED_UNREADABLE);
  await page.locator('.library-folders .folder-card', { hasText: `${models.length} Dateien` }).waitFor();
  await ui.shot('setup-result');
  await page.getByRole('button', { name: 'Fertig – zur Bibliothek' }).click();
  await ui.waitCards(models.length);
  assert.deepEqual((await ui.cardNames()).sort(), models.sort());
  assert.deepEqual((await page.locator('.card.unreadable .card-name').allTextContents()).sort(), MARKED_UNREADABLE);
  await ui.picturesLoaded();
  await ui.shot('library');
  // The unreadable file says so in its details; both files without a model go to the trash from there.
  for (const name of unreadable) {
    await ui.openCard(name);
    const dialog = page.locator('dialog.modal');
    await dialog.locator('dl.facts').waitFor();
    assert.equal(await dialog.locator('.notice', { hasText: 'nicht gelesen werden' }).count(),
      MARKED_UNREADABLE.includes(name) ? 1 : 0, name);
    await dialog.getByRole('button', { name: 'In den Papierkorb' }).click();
    await ui.confirm();
    await page.locator('.card', { hasText: name }).waitFor({ state: 'detached' });
  }
  await ui.waitCards(models.length - unreadable.length);
});

test('the dashboard shows the figures of /api/stats/kpi', async () => {
  await ui.nav('Übersicht');
  await page.waitForFunction(() => document.querySelectorAll('svg.chart').length >= 2
    && !document.querySelector('.dash-part[aria-busy]'));
  const kpi = await first.api('GET', '/api/stats/kpi');
  const tile = (label) => page.locator('.kpi', { has: page.locator('.kpi-label', { hasText: new RegExp(`^${label}$`) }) })
    .locator('.kpi-value').textContent();
  const size = await page.evaluate(async (bytes) => (await import('/static/format.js')).formatBytes(bytes, 'de'),
    kpi.total_size);
  assert.deepEqual([await tile('Dateien'), await tile('Gesamtgröße'), await tile('Favoriten'), await tile('Formate')],
    [number(kpi.total_files), size, number(kpi.fav_count),
      // The parts of one figure stand apart by narrow spaces that do not break.
      [kpi.stl_count, kpi.tmf_count, kpi.obj_count].map(number).join('\u202f/\u202f')]);
  assert.equal(kpi.tmf_count, 1);
  await ui.shot('dashboard');
});

test('G-code inbox: a G-code dropped into the watched folder is embedded into the model it fits', SLOW, async () => {
  await ui.nav('Einstellungen');
  const folders = page.locator('label.field', { has: page.locator('span', { hasText: /^G-Code-Ordner$/ }) })
    .locator('textarea');
  await folders.fill(gcodeFolder);
  await page.locator('.page-head').getByRole('button', { name: 'Speichern' }).click();
  await ui.toast('Einstellungen gespeichert');
  assert.deepEqual(first.config().gcode_watch_folders, [gcodeFolder]);
  await ui.shot('settings');
  copyFileSync(join(REAL, 'hex_nut_petg.gcode'), join(gcodeFolder, 'hex_nut_petg.gcode'));

  const badge = page.locator('#inbox-badge');
  await page.waitForFunction(() => document.getElementById('inbox-badge').textContent === '1', null, PROGRAM_WAIT);
  await badge.click();
  const item = page.locator('.inbox-item', { hasText: 'hex_nut_petg.gcode' });
  await item.waitFor();
  // Matched by name with hex_nut.obj; only a 3MF can hold the G-code, and the
  // row's model search suggests the 3MF models.
  assert.match(await item.textContent(), /Passt zu „hex_nut\.obj“/);
  await item.locator('.file-search input').fill('nut');
  const suggestions = item.locator('.file-search .search-results button');
  await suggestions.first().waitFor();
  assert.deepEqual(await suggestions.allTextContents(), ['3MF torus_and_nut.3mf']);
  await suggestions.first().click();
  const target = item.locator('select[aria-label="Zielmodell"]');
  const model = await fileNamed(first, 'torus_and_nut.3mf');
  assert.equal(await target.inputValue(), String(model.id));
  await ui.shot('inbox');
  await item.getByRole('button', { name: 'Importieren' }).click();
  await ui.toast('G-Code in „torus_and_nut.3mf“ eingebettet (Version 1)');
  await page.locator('.inbox-list .empty', { hasText: 'Keine neuen G-Codes.' }).waitFor();
  await page.waitForFunction(() => document.getElementById('inbox-badge').hidden);
  assert.ok(!existsSync(join(gcodeFolder, 'hex_nut_petg.gcode')), 'the source was removed');

  const prints = await first.api('GET', `/api/files/${model.id}/prints`);
  assert.deepEqual(prints.map((print) => print.gcode_version), [1], JSON.stringify(prints));
  await page.goto(`${first.url}/#/library?file=${model.id}`);
  const dialog = page.locator('dialog.modal');
  await dialog.locator('.prints .print').first().waitFor();
  assert.equal(await dialog.locator('.prints .print').count(), 1);
  await ui.shot('details-prints');
  await dialog.locator('header button').click();
});

test('details: a print logged by hand beside the embedded one stays listed and takes its G-code there', SLOW,
  async () => {
    const model = await fileNamed(first, 'torus_and_nut.3mf');
    const historyOf = () => first.api('GET', `/api/files/${model.id}/prints`);
    await page.goto(`${first.url}/#/library?file=${model.id}`);
    const dialog = page.locator('dialog.modal');
    try {
      const entries = dialog.locator('.prints .print');
      await entries.first().waitFor();
      const form = dialog.locator('details.print-add');
      await form.locator('summary').click();
      await form.getByLabel('Notizen zum Druck').fill('von Hand eingetragen');
      await form.getByRole('button', { name: 'Eintragen', exact: true }).click();
      await ui.toast('Druck eingetragen');
      const byHand = entries.filter({ hasText: 'von Hand eingetragen' });
      await byHand.waitFor();
      assert.equal(await entries.count(), 2);
      const logged = (await historyOf()).find((print) => print.notes === 'von Hand eingetragen');

      const chosen = page.waitForEvent('filechooser');
      const reloaded = page.waitForResponse((answer) => answer.url().endsWith(`/api/files/${model.id}/prints`)
        && answer.request().method() === 'GET');
      await byHand.getByRole('button', { name: 'G-Code hochladen' }).click();
      await (await chosen).setFiles(join(REAL, 'hex_nut_petg.gcode'));
      await ui.toast('G-Code gespeichert und ins 3MF eingebettet');
      await reloaded;
      // The print is now the archive's newest record, paired with its row; the imported one stays.
      const history = await historyOf();
      assert.deepEqual(history.map((print) => [print.id === logged.id, print.gcode_version]), [[true, 2], [false, 1]],
        JSON.stringify(history));
      await until(async () => (await entries.count()) === 2, { what: 'two prints listed' });
    } finally {
      // The next walks start from a page without the dialog, also after a failure here.
      await dialog.locator('header button').click();
    }
  });

test('categories: suggestions imported, the library tagged, the word cloud, an icon chosen', SLOW, async () => {
  await ui.nav('Kategorien');
  const missing = page.getByText(/^\d+ von \d+ vorgeschlagenen Kategorien fehlen noch\.$/);
  await missing.waitFor();
  await page.getByRole('button', { name: 'Vorschläge übernehmen' }).click();
  await page.locator('.toast', { hasText: /\d+ Kategorien angelegt/ }).waitFor();
  await missing.waitFor({ state: 'detached' });
  const categories = await first.api('GET', '/api/categories');
  assert.ok(categories.length > 0);
  // The rows come with an answer of their own, apart from the line of the suggestions.
  await until(async () => {
    assert.equal(await page.locator('.category-row').count(), categories.length);
    return true;
  }, { what: 'a row for each category' });

  await page.getByRole('button', { name: 'Bibliothek verschlagworten' }).click();
  const done = await page.locator('.toast', { hasText: /\d+ Dateien verschlagwortet/ }).textContent();
  const tagged = (await detailsOf(first)).filter((file) => file.categories.length);
  assert.ok(tagged.length > 0, 'the real files got categories');
  assert.match(done, new RegExp(`^${tagged.length} Dateien verschlagwortet`));

  // The cloud is read once when the screen opens, with an answer of its own.
  for (const word of ['torus', 'nut']) {
    await page.locator('.word-cloud .word', { hasText: new RegExp(`^${word}$`) }).waitFor();
  }

  const row = page.locator('.category-row').first();
  const name = await row.locator('input[type=text]').first().inputValue();
  await row.getByRole('button', { name: 'Symbol wählen' }).click();
  const picker = page.locator('dialog.modal', { hasText: `Symbol für „${name}“` });
  await picker.locator('.chip', { hasText: 'mdi:cog' }).click();
  await picker.waitFor({ state: 'detached' });
  const icon = page.locator('.category-row').first().locator('img.cat-icon');
  await icon.waitFor();
  await page.waitForFunction((img) => img.complete && img.naturalWidth > 0, await icon.elementHandle());
  assert.ok(icons.requests.includes('/search') && icons.requests.includes('/mdi/cog.svg'), icons.requests.join(' '));
  await ui.shot('tagging');
});

test('toolbox: the database and thumbnail checks show their figures, vacuum shows sizes', SLOW, async () => {
  await ui.nav('Werkzeuge');
  const kpi = await first.api('GET', '/api/stats/kpi');
  await ui.tool('Datenbank').first().getByRole('button', { name: 'Datenbank prüfen' }).click();
  await ui.tool('Datenbank').first().locator('dl').waitFor();
  assert.equal(await ui.figure('Datenbank', 'Dateien in der Datenbank'), number(kpi.total_files));
  await ui.tool('Vorschaubild-Ordner').getByRole('button', { name: 'Vorschaubild-Ordner prüfen' }).click();
  await ui.tool('Vorschaubild-Ordner').locator('dl').waitFor();
  assert.equal(await ui.figure('Vorschaubild-Ordner', 'Bilder ohne Datei'), '0');
  await page.getByRole('button', { name: 'Datenbank verdichten' }).click();
  await ui.tool('Datenbank verdichten').locator('dl').waitFor();
  for (const label of ['Datenbank vorher', 'Datenbank danach']) {
    assert.match(await ui.figure('Datenbank verdichten', label), /^\d+(,\d)? MB$/);
  }
  await ui.shot('toolbox');
});

test('transfer: a wrong token is refused, a file arrives with its tags, a whole folder follows', SLOW, async () => {
  await ui.nav('Bibliothek');
  await ui.openCard('box.stl');
  const dialog = page.locator('dialog.modal');
  await dialog.locator('.tags input').fill('Geschenk');
  await dialog.getByRole('button', { name: 'Tag hinzufügen' }).click();
  await dialog.locator('.tags .chip', { hasText: 'Geschenk' }).waitFor();
  await dialog.locator('header button').click();

  await ui.nav('Übertragen');
  const address = page.locator('.transfer input.path-input');
  await page.locator('.transfer-row', { hasText: 'box.stl' }).waitFor();
  await address.fill(`${second.url}/?token=wrong`);
  expectedFailures += 1;
  await page.getByRole('button', { name: 'Verbinden' }).click();
  const refusal = await page.locator('.peer-state.error').textContent();
  // The address given is named with its own failure; the same port on a
  // default gateway, tried after it, cannot prove that it holds the token.
  assert.match(refusal, /^Remote nicht erreichbar: /);
  assert.ok(refusal.includes(second.url) && refusal.endsWith('(HTTP 403)'), refusal);
  await ui.shot('transfer-refused');

  await address.fill(`${second.url}/?token=${second.token}`);
  await page.getByRole('button', { name: 'Verbinden' }).click();
  await page.getByText('Verbunden mit Token: 0 Dateien vorhanden').waitFor();
  await page.locator('.transfer-row', { hasText: 'box.stl' }).locator('input[type=checkbox]').check();
  await page.getByRole('button', { name: 'Auswahl senden' }).click();
  await ui.toast('1 von 1 Datei gesendet');
  await page.locator('.transfer-row', { hasText: 'box.stl' }).locator('.badge.present').waitFor();
  const sent = await until(async () => (await detailsOf(second)).find((file) => file.filename === 'box.stl'),
    { what: 'box.stl on the second installation' });
  assert.ok(sent.tags.some((tag) => tag.name === 'Geschenk'), JSON.stringify(sent));

  await page.locator('.transfer select[aria-label="Ordner"]').selectOption(library);
  await page.getByRole('button', { name: 'Ordner senden' }).click();
  const models = await filesOf(first);
  await ui.toast(new RegExp(`^${models.length} von ${models.length} Dateien gesendet`));
  // The folder arrives as a folder of its own beside the file sent before.
  const names = (files) => files.map((file) => file.filename).sort();
  await until(async () => {
    const arrived = names(await filesOf(second));
    assert.deepEqual(arrived, names([...models, sent]));
    return arrived;
  }, { what: 'every model on the second installation' });
  await ui.shot('transfer');
});

// The 3MF through its mesh stream, the STL files (binary and ASCII) and the OBJ through the download route.
for (const name of ['torus_and_nut.3mf', 'box.stl', 'torus_ascii.stl', 'hex_nut.obj']) {
  test(`the 3D view of the real ${name} draws, or keeps its picture where WebGL is absent; the picture comes back`,
    async (t) => {
      await viewIn3d(t, name);
    });
}

async function viewIn3d(t, name) {
  const model = await fileNamed(first, name);
  await page.goto(`${first.url}/#/library?file=${model.id}`);
  const dialog = page.locator('dialog.modal');
  await dialog.getByRole('button', { name: '3D-Ansicht' }).click();
  const webgl = await page.evaluate(() => Boolean(document.createElement('canvas').getContext('webgl')));
  t.diagnostic(webgl ? 'WebGL present: the canvas is read back' : 'no WebGL: the picture stays');
  if (webgl) {
    await dialog.locator('.model-view canvas').waitFor();
    // Drawn again by a wheel turn; read in the same frame, before the page shows it.
    const drawn = await page.evaluate(() => new Promise((resolve) => {
      const canvas = document.querySelector('.model-view canvas');
      canvas.dispatchEvent(new WheelEvent('wheel', { deltaY: 1, cancelable: true }));
      requestAnimationFrame(() => {
        const gl = canvas.getContext('webgl');
        const pixels = new Uint8Array(canvas.width * canvas.height * 4);
        gl.readPixels(0, 0, canvas.width, canvas.height, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
        let covered = 0;
        for (let i = 3; i < pixels.length; i += 4) if (pixels[i]) covered += 1;
        resolve(covered / (canvas.width * canvas.height));
      });
    }));
    assert.ok(drawn > 0.02, `share of drawn pixels: ${drawn}`);
  } else {
    await dialog.locator('.model-view img').waitFor();
    assert.equal(await dialog.locator('.model-view canvas').count(), 0);
  }
  await ui.shot(`model-view-${name.replace('.', '-')}`);
  await dialog.getByRole('button', { name: 'Bild' }).click();
  await dialog.locator('.details-image > img').waitFor();
  assert.equal(await dialog.locator('.model-view').count(), 0);
  await dialog.locator('header button').click();
  await page.waitForFunction(() => !document.querySelector('dialog[open]'));
}

test('the second installation shows the file it received, with its tag', async () => {
  const other = await otherPage();
  try {
    const box = await fileNamed(second, 'box.stl');
    await other.goto(`${second.url}/?token=${second.token}#/library?file=${box.id}`);
    await other.locator('dialog.modal .tags .chip', { hasText: 'Geschenk' }).waitFor();
    await screens(other, 'installed').shot('second-details');
  } finally {
    await other.close();
  }
});

test('the debug monitor of an instance started with --debug streams the lines of the "api" channel', SLOW, async () => {
  await second.api('POST', '/api/settings', { debug_enabled: true });
  const monitor = await otherPage();
  try {
    await monitor.goto(`${second.url}/debug?token=${second.token}`);
    const panel = monitor.locator('.log-panel', { has: monitor.locator('h2', { hasText: /^api$/ }) });
    await panel.locator('.log-line').first().waitFor();
    await monitor.locator('#metrics tbody tr').first().waitFor();
    const marker = `debug-probe-${Date.now()}`;
    await second.api('GET', `/api/files/page?search=${marker}`);
    await panel.locator('.log-line', { hasText: marker }).waitFor();
    await panel.locator('.log-line', { hasText: '/debug?token=***' }).first().waitFor();
    assert.ok(!(await panel.textContent()).includes(second.token), 'the page load\'s token is not shown');
    await screens(monitor, 'installed').shot('debug');
  } finally {
    await monitor.close();
  }
});

test('a scan seen from the library: the cards of a generated folder appear before the scan has ended',
  SLOW,
  async () => {
    // A new folder in the library folder; the watcher is off, so only the page's scan finds its models.
    const generated = join(library, 'generated');
    await first.api('POST', '/api/settings', { watcher_enabled: false });
    mkdirSync(generated);
    const names = Array.from({ length: SHEETS }, (_, i) => `sheet_${String(i).padStart(4, '0')}.stl`);
    names.forEach((name, i) => writeFileSync(join(generated, name), sheetStl(SHEET_ROWS, i)));

    // In front again after the other pages: a page behind others has its timers slowed.
    await page.bringToFront();
    await page.goto(`${first.url}/#/library?directory=${encodeURIComponent(generated)}&limit=${SHOWN}`);
    await page.locator('.grid .empty').waitFor();
    await page.evaluate(() => { window.notReloaded = true; });
    await page.getByRole('button', { name: 'Bibliothek scannen' }).click();
    const during = await page.waitForFunction(() => {
      const running = document.querySelector('.library-main .scan-line:not([hidden]) .scan-text');
      const cards = document.querySelectorAll('.card').length;
      return Boolean(running) && cards > 0 && { cards, line: running.textContent };
    }, null, PROGRAM_WAIT);
    const seen = await during.jsonValue();
    // While the folder is still searched (its rows are there already) the line counts the files found.
    assert.match(seen.line, /^Scan real: ([\d.]+ \/ [\d.]+|[\d.]+ Dateien gefunden …)/, JSON.stringify(seen));
    await ui.shot('library-during-scan');
    await page.locator('.library-main .scan-line', { hasText: 'Scan abgeschlossen' }).waitFor(PROGRAM_WAIT);
    // The page is read once more after the scan line says so: until then the cards can be those of a
    // reading during the scan.
    await until(async () => {
      await ui.waitCards(SHOWN);
      assert.deepEqual(await ui.cardNames(), names.slice(0, SHOWN));
      return true;
    }, { what: 'the first page of the generated folder' });
    assert.ok(await page.evaluate(() => window.notReloaded), 'the cards came without a reload');
    await page.locator('.pager .total', { hasText: `${number(SHEETS)} Modelle` }).waitFor();
    await ui.picturesLoaded();
    await first.api('POST', '/api/settings', { watcher_enabled: true });
  });

test('the console holds no error but the refusal provoked above', () => {
  assert.deepEqual(unexpectedErrors(consoleErrors), []);
  assert.equal(consoleErrors.length, expectedFailures, failedAnswers.join('\n'));
});
