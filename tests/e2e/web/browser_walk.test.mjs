// The web interface in Debian's chromium, against the stand-in API: the main
// jobs of a user from first start to settings, the dashboard, the toolbox, the
// system panel and the debug monitor, what the page sends for each,
// no error in the console, and a screenshot of every screen for the eye.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { finishHeldScan, holdScan, indexHeld, initialState, startFakeApi } from './fake_api.mjs';
import { until } from './installed_brimlow.mjs';
import { STATIC_DIR, WAIT_MS, openPage, screens, unexpectedErrors, watchPage } from './page_session.mjs';

const BY_SIZE_DESC = ['torus_ascii.stl', 'torus.stl', 'M3_hex_nut.stl', 'hex_nut.obj', 'bunny.stl',
  'torus_and_nut.3mf', 'box.stl', 'pyramid.stl'];

let browser;
let api;
let page;
let consoleErrors = [];
let expectedFailures = 0;
let shot;
let cardNames;
let waitCards;
let openCard;
let picturesLoaded;

before(async () => {
  api = await startFakeApi(STATIC_DIR, initialState({ firstStart: true }));
  ({ browser, page, consoleErrors } = await openPage());
  ({ shot, cardNames, waitCards, openCard, picturesLoaded } = screens(page));
});

after(async () => {
  await browser?.close();
  await api?.close();
});

const lastRequest = (method, path) => [...api.requests].reverse().find((r) => r.method === method && r.path === path);

test('first start: a folder added through the browser is scanned and its cards appear', async () => {
  await page.goto(`${api.url}/?token=0123456789abcdef`);
  await page.locator('.folder-browser').waitFor();
  assert.ok(!page.url().includes('token'), 'the token leaves the address');
  assert.match(page.url(), /#\/setup$/);
  await page.locator('.folder-row', { hasText: '8 3D-Dateien' }).waitFor();
  await shot('setup');
  await page.fill('.path-input', '/models/real');
  await page.getByRole('button', { name: 'Öffnen' }).click();
  await page.locator('.folder-list .empty').waitFor();
  const scanShown = page.waitForFunction(() => !document.getElementById('scan-status').hidden);
  await page.getByRole('button', { name: 'Diesen Ordner hinzufügen' }).click();
  await scanShown;
  assert.deepEqual(lastRequest('POST', '/api/library/folders/add').body, { path: '/models/real' });
  await page.locator('.library-folders .folder-card', { hasText: '/models/real' }).waitFor();
  await page.getByRole('button', { name: 'Fertig – zur Bibliothek' }).click();
  await until(() => Boolean(lastRequest('POST', '/api/setup-complete')), { what: 'setup-complete' });
  await waitCards(8);
  await picturesLoaded();
  await shot('library');
});

test('filters, search, sort and paging live in the address', async () => {
  await page.locator('.sidebar .side-item', { hasText: '3MF' }).click();
  await waitCards(1);
  assert.deepEqual(await cardNames(), ['torus_and_nut.3mf']);
  assert.match(page.url(), /filetype=3mf/);
  await page.locator('.active-filters .chip').click();
  await waitCards(8);

  await page.fill('.toolbar .search', 'torus');
  await waitCards(3);
  assert.deepEqual(await cardNames(), ['torus.stl', 'torus_and_nut.3mf', 'torus_ascii.stl']);
  assert.equal(lastRequest('GET', '/api/files/page').query.get('search'), 'torus');
  await page.fill('.toolbar .search', '');
  await waitCards(8);

  await page.selectOption('.toolbar select[aria-label="Sortierung"]', 'size');
  await page.locator('.toolbar .order').click();
  await page.waitForFunction(() => window.location.hash.includes('order=desc'));
  await waitCards(8);
  assert.deepEqual(await cardNames(), BY_SIZE_DESC);

  await page.selectOption('.toolbar select[aria-label="Modelle je Seite"]', '6');
  await waitCards(6);
  assert.equal(await page.locator('.pager .page-info').textContent(), 'Seite 1 von 2');
  await page.getByRole('button', { name: 'Weiter →' }).click();
  await waitCards(2);
  assert.deepEqual(await cardNames(), BY_SIZE_DESC.slice(6));
  await page.reload();
  await waitCards(2);
  assert.equal(await page.locator('.pager .page-info').textContent(), 'Seite 2 von 2');
  await page.goBack();
  await waitCards(6);
  const query = lastRequest('GET', '/api/files/page').query;
  assert.deepEqual([query.get('offset'), query.get('limit'), query.get('sort'), query.get('order')],
    ['0', '6', 'size', 'desc']);
});

test('details: rating, favourite, a note shown literally, a new tag, open in slicer', async () => {
  await page.goto(`${api.url}/#/library`);
  await waitCards(8);
  // The list of all tags, read before the new tag is made, arrives after it.
  let releaseTags;
  const tagsHeld = new Promise((resolve) => { releaseTags = resolve; });
  await page.route('**/api/tags', async (route) => {
    if (route.request().method() !== 'GET') return route.continue();
    const early = await route.fetch();
    await tagsHeld;
    return route.fulfill({ response: early });
  });
  await openCard('box.stl');
  const dialog = page.locator('dialog.modal');
  await dialog.locator('.facts').waitFor();
  assert.equal(await dialog.locator('h2').textContent(), 'box.stl');
  await dialog.locator('.stars .star').nth(3).click();
  await dialog.locator('.stars .star.on').nth(3).waitFor();
  assert.deepEqual(lastRequest('POST', '/api/files/2/rating').body, { rating: 4 });
  await dialog.getByRole('button', { name: '♡ Favorit' }).click();
  await dialog.getByRole('button', { name: '♥ Favorit' }).waitFor();
  await dialog.locator('.notes textarea').fill('Test <b>x</b>');
  await dialog.getByRole('button', { name: 'Notizen speichern' }).click();
  await page.locator('.toast', { hasText: 'Notizen gespeichert' }).waitFor();
  assert.deepEqual(lastRequest('POST', '/api/files/2/notes').body, { notes: 'Test <b>x</b>' });
  const tagInput = dialog.locator('.tags input');
  await tagInput.fill('Neu-Tag');
  await dialog.getByRole('button', { name: 'Tag hinzufügen' }).click();
  await dialog.locator('.tags .chip', { hasText: 'Neu-Tag' }).waitFor();
  assert.deepEqual(lastRequest('POST', '/api/tags').body, { name: 'Neu-Tag' });
  assert.deepEqual(lastRequest('POST', '/api/files/2/tags').body, { tag_ids: [2] });
  // The late list arrives while the next tag is being typed: what is typed after it still reaches the field.
  await tagInput.focus();
  await page.keyboard.type('Ges');
  releaseTags();
  await dialog.locator('.tags datalist option[value="Werkzeug"]').waitFor({ state: 'attached' });
  await page.unroute('**/api/tags');
  await page.keyboard.type('chenk');
  assert.equal(await tagInput.inputValue(), 'Geschenk', 'the late list took the field from under the typing');
  assert.equal(await dialog.locator('.tags .chip', { hasText: 'Neu-Tag' }).count(), 1, 'the late list hid the new tag');
  await page.keyboard.press('Enter');
  await dialog.locator('.tags .chip', { hasText: 'Geschenk' }).waitFor();
  assert.ok(await tagInput.evaluate((input) => input === document.activeElement && !input.value),
    'the field stays ready for the next tag');
  assert.deepEqual(lastRequest('POST', '/api/files/2/tags').body, { tag_ids: [2, 3] });
  await dialog.getByRole('button', { name: 'Im Slicer öffnen' }).click();
  await page.locator('.toast', { hasText: 'In Fake Slicer geöffnet' }).waitFor();
  assert.deepEqual(lastRequest('POST', '/api/files/2/open-slicer').body, { slicer_index: 0 });
  await shot('details');

  await dialog.locator('header button').click();
  await page.waitForFunction(() => !window.location.hash.includes('file='));
  await page.locator('.card', { hasText: 'box.stl' }).locator('.fav').waitFor();
  await openCard('box.stl');
  await dialog.locator('.notes textarea').waitFor();
  assert.equal(await dialog.locator('.notes textarea').inputValue(), 'Test <b>x</b>');
  assert.equal(await dialog.locator('b').count(), 0);
  const box = api.state.files.find((f) => f.filename === 'box.stl');
  assert.deepEqual([box.rating, box.favorite, box.notes, box.tags], [4, true, 'Test <b>x</b>', [2, 3]]);
});

test('a failing action shows the route detail, also a validation list, and frees its button', async () => {
  const dialog = page.locator('dialog.modal');
  const openWith = dialog.getByRole('button', { name: 'Mit Standardprogramm öffnen' });
  expectedFailures += 1;
  await openWith.click();
  await page.locator('.toast.error', { hasText: 'Datei nicht mehr vorhanden' }).waitFor();
  assert.ok(await openWith.isEnabled());
  api.state.failures['POST /api/files/2/rating'] = { status: 422, body: { detail: [{ loc: ['body', 'rating'],
    msg: 'value is not a valid integer', type: 'type_error.integer' }] } };
  expectedFailures += 1;
  await dialog.locator('.stars .star').nth(1).click();
  await page.locator('.toast.error', { hasText: 'rating: value is not a valid integer' }).waitFor();
  delete api.state.failures['POST /api/files/2/rating'];
});

test('a trashed card shows in the trash and comes back on restore', async () => {
  const dialog = page.locator('dialog.modal');
  await dialog.getByRole('button', { name: 'In den Papierkorb' }).click();
  await page.locator('dialog.modal', { hasText: 'Bitte bestätigen' }).locator('footer button.danger').click();
  await waitCards(7);
  assert.ok(lastRequest('POST', '/api/files/2/trash'));
  await page.locator('.nav a', { hasText: 'Papierkorb' }).click();
  await page.locator('.record', { hasText: 'box.stl' }).waitFor();
  await shot('trash');
  await page.getByRole('button', { name: 'Wiederherstellen' }).click();
  await page.locator('.record-list .empty').waitFor();
  assert.ok(lastRequest('POST', '/api/trash/uid-2/restore'));
  await page.locator('.nav a', { hasText: 'Bibliothek' }).click();
  await waitCards(8);
});

test('duplicates and library folders are listed', async () => {
  await page.locator('.nav a', { hasText: 'Duplikate' }).click();
  await page.locator('.dup-group .record').nth(1).waitFor();
  assert.deepEqual(await page.locator('.dup-group .record strong').allTextContents(), ['box.stl', 'box_copy.stl']);
  await shot('duplicates');
  await page.locator('.nav a', { hasText: 'Ordner' }).click();
  await page.locator('.folder-card', { hasText: '/models/real' }).waitFor();
  await shot('folders');
});

test('G-code inbox: the badge counts the waiting G-code, and importing it empties the inbox', async () => {
  const badge = page.locator('#inbox-badge');
  await badge.waitFor();
  assert.equal(await badge.textContent(), '1');
  await badge.click();
  const item = page.locator('.inbox-item', { hasText: 'torus_and_nut_plate1.gcode' });
  await item.waitFor();
  assert.match(await item.textContent(), /Passt zu „torus_and_nut\.3mf“/);
  await shot('inbox');
  await item.getByRole('button', { name: 'Importieren' }).click();
  await page.locator('.toast', { hasText: 'G-Code in „torus_and_nut.3mf“ eingebettet (Version 1)' }).waitFor();
  assert.deepEqual(lastRequest('POST', '/api/gcode/import').body, { gcode_path: '/gcode/torus_and_nut_plate1.gcode',
    file_id: 7, pending_id: null, delete_source: true });
  await page.locator('.inbox-list .empty', { hasText: 'Keine neuen G-Codes.' }).waitFor();
  await page.waitForFunction(() => document.getElementById('inbox-badge').hidden);
  await page.locator('.print', { hasText: 'torus_and_nut.3mf' }).locator('img.plate').waitFor();
});

test('categories: the suggested set is imported, the library tagged, a cloud word becomes a keyword', async () => {
  await page.locator('.nav a', { hasText: 'Kategorien' }).click();
  await page.getByText('2 von 2 vorgeschlagenen Kategorien fehlen noch.').waitFor();
  await page.getByRole('button', { name: 'Vorschläge übernehmen' }).click();
  await page.locator('.category-row .cat-icon', { hasText: '🎲' }).waitFor();
  assert.equal(await page.getByText('vorgeschlagenen Kategorien fehlen').count(), 0);
  await page.getByRole('button', { name: 'Bibliothek verschlagworten' }).click();
  await page.locator('.toast', { hasText: '3 Dateien verschlagwortet' }).waitFor();
  assert.equal(lastRequest('POST', '/api/auto-tag/run').query.get('overwrite'), 'false');
  const torus = page.locator('.word-cloud .word', { hasText: 'torus' });
  const nut = page.locator('.word-cloud .word', { hasText: 'nut' });
  const size = (el) => el.evaluate((node) => parseFloat(getComputedStyle(node).fontSize));
  assert.ok(await size(torus) > await size(nut), 'the more frequent word is larger');
  await torus.click();
  await page.locator('.toast', { hasText: '„torus“ zu Mechanik hinzugefügt' }).waitFor();
  assert.deepEqual(lastRequest('PUT', '/api/categories/1').body, { keywords: 'nut,torus' });
  await shot('tagging');
});

test('transfer: a wrong token shows the refusal, the right one marks present files, the token stays out of addresses',
  async () => {
    await page.locator('.nav a', { hasText: 'Übertragen' }).click();
    const address = page.locator('.transfer input.path-input');
    await page.locator('.transfer-row', { hasText: 'box.stl' }).waitFor();
    await address.fill('http://peer.example:8776/?token=wrong');
    expectedFailures += 1;
    await page.getByRole('button', { name: 'Verbinden' }).click();
    await page.locator('.peer-state.error', { hasText: 'Remote nicht erreichbar: HTTP 403' }).waitFor();
    assert.equal(await address.inputValue(), 'http://peer.example:8776/');
    const asked = lastRequest('GET', '/api/remote-hashes');
    assert.equal(asked.query.get('url'), 'http://peer.example:8776/');
    assert.equal(asked.headers['x-brimlow-peer-token'], 'wrong');

    await address.fill('http://peer.example:8776/?token=right-token');
    await page.getByRole('button', { name: 'Verbinden' }).click();
    await page.getByText('Verbunden mit Token: 1 Datei vorhanden').waitFor();
    assert.equal(await address.inputValue(), 'http://peer.example:8776/');
    await page.locator('.transfer-row', { hasText: 'box.stl' }).locator('.badge.present').waitFor();
    assert.equal(await page.locator('.transfer-row .badge.present').count(), 1);
    await page.locator('.transfer-row', { hasText: 'torus.stl' }).first().locator('input[type=checkbox]').check();
    await page.getByRole('button', { name: 'Auswahl senden' }).click();
    await page.locator('.toast', { hasText: '1 von 1 Dateien gesendet' }).waitFor();
    assert.deepEqual(lastRequest('POST', '/api/export-to-remote').body,
      { file_id: 6, target_url: 'http://peer.example:8776/?token=right-token' });
    const bundle = await page.locator('.transfer-row', { hasText: 'box.stl' }).locator('a').getAttribute('href');
    assert.equal(bundle, '/api/files/2/export-bundle');
    const leaked = api.requests.filter((r) => `${r.path}?${r.query}`.includes('token'));
    assert.deepEqual(leaked, [], 'no requested address carries a token');
    assert.ok(!(await page.content()).includes('right-token'), 'the page never shows the token');
    await shot('transfer');
    await address.fill('http://other.example:8776/');
    await page.getByRole('button', { name: 'Verbinden' }).click();
    await page.locator('.peer-state.error').waitFor();
    expectedFailures += 1;
    assert.equal(lastRequest('GET', '/api/remote-hashes').headers['x-brimlow-peer-token'], undefined,
      'another address does not get the token');
  });

test('grid: bulk favourite, a move with a clash renamed and a locked file named, the page of a file found', async () => {
  await page.locator('.nav a', { hasText: 'Bibliothek' }).click();
  await waitCards(8);
  for (const name of ['box.stl', 'bunny.stl']) {
    await page.locator('.card', { hasText: name }).first().locator('.select').check();
  }
  const bar = page.locator('.selection-bar');
  await bar.getByRole('button', { name: '♥ Favorit' }).click();
  await page.locator('.toast', { hasText: '2 Dateien geändert' }).waitFor();
  assert.deepEqual(lastRequest('POST', '/api/files/favorite/bulk').body, { file_ids: [2, 3], favorite: true });
  await page.locator('.card', { hasText: 'bunny.stl' }).locator('.select').check();
  await page.locator('.card', { hasText: 'box.stl' }).first().locator('.select').check();
  await page.locator('.selection-bar').getByRole('button', { name: 'Verschieben' }).click();
  const dialog = page.locator('dialog.modal');
  await dialog.locator('input.path-input').fill('/models/real/sub');
  await dialog.locator('footer').getByRole('button', { name: 'Verschieben' }).click();
  await dialog.getByText('„box.stl“ gibt es im Ziel schon').waitFor();
  await dialog.getByRole('button', { name: 'Umbenennen' }).click();
  await dialog.getByText('bunny.stl: nicht verschoben – Datei gesperrt oder keine Berechtigung').waitFor();
  assert.deepEqual(lastRequest('POST', '/api/files/move').body, { file_ids: [2, 3], target_path: '/models/real/sub',
    conflict_strategy: 'rename' });
  await shot('move');
  await dialog.locator('header button').click();

  await openCard('torus_and_nut.3mf');
  await dialog.getByRole('button', { name: '3D-Ansicht' }).click();
  const webgl = await page.evaluate(() => Boolean(document.createElement('canvas').getContext('webgl')));
  await dialog.locator(webgl ? '.model-view canvas' : '.model-view img').waitFor();
  assert.ok(lastRequest('GET', '/api/files/7/model-bin') || !webgl);
  await shot('model-view');
  await dialog.locator('header button').click();
  await detailsGone(page);

  await page.goto(`${api.url}/#/library?limit=6&file=8`);
  await page.locator('dialog.modal h2', { hasText: 'torus_ascii.stl' }).waitFor();
  await page.waitForFunction(() => window.location.hash.includes('page=2'));
  assert.equal(lastRequest('GET', '/api/files/position').query.get('file_id'), '8');
  await page.locator('dialog.modal header button').click();
  await waitCards(2);
});

test('the dashboard shows the figures, the new models, the activity and the charts', async () => {
  await page.locator('.nav a', { hasText: 'Übersicht' }).click();
  await page.waitForFunction(() => document.querySelectorAll('svg.chart').length >= 4
    && !document.querySelector('.dash-part[aria-busy]'));
  assert.equal(await page.locator('.kpi', { hasText: 'Dateien' }).first().locator('.kpi-value').textContent(), '8');
  const fresh = page.locator('.dash-panel', { has: page.locator('h2', { hasText: /^Neu \(\d+\)$/ }) });
  const unseen = api.state.files.filter((f) => !f.seen).length;
  assert.equal(await fresh.locator('h2').textContent(), `Neu (${unseen})`);
  assert.equal(await fresh.locator('.mini-card').count(), Math.min(5, unseen));
  assert.equal(await page.locator('.activity li').first().locator('span').nth(1).textContent(), '8 Dateien in /<b>real</b>');
  assert.equal(await page.locator('.dashboard b').count(), 0);
  const chart = (title) => page.locator('.dash-panel', { hasText: title }).locator('svg.chart');
  assert.deepEqual(await chart('Dateitypen').locator('.chart-label').allTextContents(), ['STL', 'OBJ', '3MF']);
  assert.deepEqual(await chart('Speicherplatz').locator('.chart-value').allTextContents(), ['1 MB', '684 B']);
  const widths = await chart('Drucke je Monat').locator('rect').evaluateAll((bars) => bars.map((b) => Number(b.getAttribute('width'))));
  assert.ok(widths[1] > widths[2] && widths[2] > widths[0] && widths[0] > 0, String(widths));
  await shot('dashboard');
  await page.locator('.mini-card', { hasText: 'box.stl' }).click();
  await page.locator('dialog.modal h2', { hasText: 'box.stl' }).waitFor();
  assert.match(page.url(), /#\/library\?file=2$/);
  await page.locator('dialog.modal header button').click();

  api.state.failures['GET /api/stats/charts'] = { status: 500, body: { detail: 'database is locked' } };
  expectedFailures += 1;
  await page.locator('.nav a', { hasText: 'Übersicht' }).click();
  await page.locator('.dash-part .error', { hasText: 'database is locked' }).waitFor();
  await page.locator('.kpi').first().waitFor();
  assert.equal(await page.locator('svg.chart').count(), 0);
  delete api.state.failures['GET /api/stats/charts'];
});

test('toolbox: checks show their figures, clean-ups ask first and tell what they did', async () => {
  await page.locator('.nav a', { hasText: 'Werkzeuge' }).click();
  const { tool, figure } = screens(page);
  await tool('Datenbank').first().getByRole('button', { name: 'Datenbank prüfen' }).click();
  await tool('Datenbank').first().locator('dl').waitFor();
  assert.deepEqual([await figure('Datenbank', 'Unlesbare Dateien'), await figure('Datenbank', 'Probleme'),
    await figure('Datenbank', 'Kategorien ohne Modelle')], ['1', '3', '8']);
  await tool('Vorschaubild-Ordner').getByRole('button', { name: 'Vorschaubild-Ordner prüfen' }).click();
  await tool('Vorschaubild-Ordner').locator('dl').waitFor();
  assert.equal(await figure('Vorschaubild-Ordner', 'Bilder ohne Datei'), '1');

  const cleanup = tool('Vorschaubild-Ordner').getByRole('button', { name: 'Vorschaubild-Ordner aufräumen' });
  await cleanup.click();
  await page.locator('dialog.modal', { hasText: 'Bitte bestätigen' }).getByRole('button', { name: 'Abbrechen' }).click();
  assert.ok(!lastRequest('POST', '/api/toolbox/thumb-disk-cleanup'));
  await cleanup.click();
  await page.locator('dialog.modal', { hasText: 'Bitte bestätigen' }).locator('footer button.danger').click();
  await tool('Vorschaubild-Ordner').locator('dt', { hasText: 'Bilder gelöscht' }).waitFor();
  assert.ok(lastRequest('POST', '/api/toolbox/thumb-disk-cleanup'));
  assert.equal(await figure('Vorschaubild-Ordner', 'Bilder gelöscht'), '1');

  await page.getByRole('button', { name: 'Datenbank verdichten' }).click();
  await tool('Datenbank verdichten').locator('dl').waitFor();
  assert.deepEqual([await figure('Datenbank verdichten', 'Datenbank vorher'),
    await figure('Datenbank verdichten', 'Datenbank danach'), await figure('Datenbank verdichten', 'Gespart')],
  ['12,5 MB', '8,3 MB', '7,3 MB']);

  api.state.failures['GET /api/toolbox/library-check'] = { status: 500, body: { detail: 'stat /models: Permission denied' } };
  expectedFailures += 1;
  const check = page.getByRole('button', { name: 'Ordner prüfen', exact: true });
  await check.click();
  await tool('Bibliotheksordner').locator('.error', { hasText: 'stat /models: Permission denied' }).waitFor();
  assert.ok(await check.isEnabled());
  delete api.state.failures['GET /api/toolbox/library-check'];
  await shot('toolbox');
});

test('system panel: where Brimlow runs and whether an update is there', async () => {
  await page.locator('.nav a', { hasText: 'System' }).click();
  await page.locator('.system dd.path', { hasText: '/opt/brimlow/app' }).waitFor();
  assert.ok(await page.locator('.system dd', { hasText: '3.10.2' }).count());
  await page.getByRole('button', { name: 'Nach Updates suchen' }).click();
  await page.locator('.update', { hasText: 'Version 3.10.3 ist verfügbar (installiert: 3.10.2).' }).waitFor();
  await page.locator('.update', { hasText: 'von Hand' }).waitFor();
  await shot('system');

  api.state.canAutoUpdate = true;
  expectedFailures += 1;
  await page.getByRole('button', { name: 'Nach Updates suchen' }).click();
  await page.locator('.update').getByRole('button', { name: 'Update installieren' }).click();
  await page.locator('dialog.modal', { hasText: 'Version 3.10.3 installieren?' }).locator('footer button.danger').click();
  await page.locator('.update', { hasText: 'Download: 512 B von 1 KB' }).waitFor();
  assert.equal(await page.locator('.update .progress').getAttribute('aria-valuenow'), '512');
  await page.locator('.update .error', { hasText: 'Update fehlgeschlagen: SHA256-Prüfung fehlgeschlagen!' }).waitFor();
  assert.ok(await page.getByRole('button', { name: 'Nach Updates suchen' }).isEnabled());
});

test('debug monitor: process figures every two seconds and each channel\'s lines, markup kept as text', async () => {
  api.state.settings.debug_enabled = true;
  await page.goto(`${api.url}/debug`);
  await page.locator('#metrics tbody tr').nth(2).waitFor();
  assert.deepEqual(await page.locator('#metrics tbody tr').nth(2).locator('td').allTextContents(),
    ['watcher', 'crashed', '4244', '2', '–', '–', '3']);
  const machine = page.locator('#metrics dt', { hasText: 'CPU des Rechners' }).locator('xpath=following-sibling::dd[1]');
  assert.equal(await machine.textContent(), '99,7 %', 'the machine\'s load is named as such, apart from the API\'s own');
  for (const channel of ['scanner', 'server', 'api', 'watcher']) {
    const panel = page.locator('.log-panel', { has: page.locator('h2', { hasText: channel }) });
    await panel.locator('.log-line', { hasText: `${channel} Zeile 4` }).waitFor();
    assert.equal(await panel.locator('.log-line').count(), 4, channel);
  }
  assert.equal(await page.locator('.log-line b').count(), 0);
  assert.ok(await page.locator('.log-line', { hasText: '<b>scanner</b> Zeile 3' }).count());
  const polls = () => api.requests.filter((r) => r.path === '/api/debug/metrics').length;
  const first = polls();
  await until(() => polls() > first, { what: 'the figures read again' });
  await shot('debug');
  api.state.settings.debug_enabled = false;
  await page.goto(`${api.url}/#/settings`);
});

test('English in the settings changes the texts and survives a reload', async () => {
  await page.locator('.settings-group').first().waitFor();
  await shot('settings');
  await page.selectOption('.settings select', 'en');
  await Promise.all([page.waitForEvent('load'), page.getByRole('button', { name: 'Speichern' }).click()]);
  assert.equal(lastRequest('POST', '/api/settings').body.ui_language, 'en');
  await page.locator('.nav a', { hasText: 'Library' }).waitFor();
  await page.reload();
  await page.locator('h1', { hasText: 'Settings' }).waitFor();
  assert.deepEqual(await page.locator('.nav a').allTextContents(),
    ['Dashboard', 'Library', 'Folders', 'Duplicates', 'Trash', 'Inbox', 'Categories', 'Transfer', 'Settings', 'Toolbox', 'System']);
});

test('a refused request shows that access is denied', async () => {
  api.state.failures['GET /api/settings'] = { status: 403, body: { detail: 'Zugriff verweigert' } };
  api.state.failures['GET /api/health'] = { status: 403, body: { detail: 'Zugriff verweigert' } };
  expectedFailures += 2;
  await page.reload();
  await page.locator('h1', { hasText: 'Kein Zugriff' }).waitFor();
  assert.equal(await page.locator('.page .error').textContent(), 'Zugriff verweigert');
  api.state.failures = {};
});

test('shutting down asks first, and the page then says that Brimlow has stopped', async () => {
  await page.goto(`${api.url}/#/system`);
  await page.reload();
  await page.getByRole('button', { name: 'Quit Brimlow' }).click();
  await page.locator('dialog.modal', { hasText: 'Please confirm' }).locator('footer button.danger').click();
  await page.locator('h1', { hasText: 'Brimlow has stopped' }).waitFor();
  assert.ok(lastRequest('POST', '/api/shutdown'));
  await shot('stopped');
});

// --- a second library with an unreadable file: narrow windows, the first run's
// result, the keyboard and the English page ---------------------------------

const WIDTHS = [390, 768, 1366];
const SCREENS = ['dashboard', 'library', 'folders', 'duplicates', 'trash', 'inbox', 'tagging', 'transfer', 'settings',
  'toolbox', 'system', 'setup'];
let fresh;

async function freshPage(width) {
  const other = watchPage(await browser.newPage({ viewport: { width, height: 844 }, locale: 'de-DE' }), consoleErrors);
  other.setDefaultTimeout(WAIT_MS);
  return other;
}
const sidewaysOverflow = (p) => p.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
const settled = (p) => p.waitForFunction(() => !document.querySelector('[aria-busy="true"], .loading')
  && document.querySelector('#screen').childElementCount > 0);
const freshRequest = (method, path) => [...fresh.requests].reverse()
  .find((r) => r.method === method && r.path === path);

test('first run at 390 px: a scan too short to be seen running is shown, with its result and a way on', async () => {
  fresh = await startFakeApi(STATIC_DIR, initialState({ firstStart: true, unreadable: true, instantScan: true }));
  const narrow = await freshPage(390);
  try {
    await narrow.goto(`${fresh.url}/`);
    await narrow.locator('.folder-browser').waitFor();
    // The quick links arrive with their own answer, after the browser is drawn.
    await narrow.locator('.quick-links svg.icon-home').first().waitFor();
    assert.equal(await narrow.locator('.quick-links svg.icon-home').count(), 1, 'the home link has a drawn icon');
    await narrow.fill('.path-input', '/models/real');
    await narrow.getByRole('button', { name: 'Öffnen' }).click();
    await narrow.locator('.folder-list .empty').waitFor();
    await narrow.getByRole('button', { name: 'Diesen Ordner hinzufügen' }).click();
    // The line shows from the request on, and says that the scan ended for a while after it did.
    await narrow.locator('.setup .scan-line', { hasText: 'Scan abgeschlossen' }).waitFor();
    const result = narrow.locator('.setup .scan-result');
    await result.locator('p', { hasText: 'indiziert' }).waitFor();
    assert.equal(await result.locator('p').textContent(), '8 Modelle indiziert, 1 nicht lesbar: empty.stl');
    await narrow.locator('.library-folders .folder-card', { hasText: '9 Dateien' }).waitFor();
    assert.equal(await sidewaysOverflow(narrow), 0);
    await screens(narrow, 'narrow').shot('setup-result');
    await result.getByRole('button', { name: 'Zur Bibliothek' }).click();
    await until(() => Boolean(freshRequest('POST', '/api/setup-complete')), { what: 'setup-complete' });
    await narrow.waitForFunction(() => document.querySelectorAll('.card').length === 9);

    const card = narrow.locator('.card.unreadable');
    assert.equal(await card.locator('.card-name').textContent(), 'empty.stl');
    assert.equal(await card.locator('.unreadable-note').textContent(), 'Datei nicht lesbar');
    const firstCardTop = await narrow.locator('.card').first().evaluate((el) => el.getBoundingClientRect().top);
    assert.ok(firstCardTop < 400, `the first card starts ${firstCardTop} px down`);
    assert.ok(!(await narrow.locator('.sidebar').isVisible()), 'the sidebar is folded away');
    await narrow.getByRole('button', { name: 'Filter' }).click();
    await narrow.locator('.sidebar .side-item', { hasText: 'STL' }).waitFor();
    await narrow.getByRole('button', { name: 'Filter' }).click();
    await narrow.locator('.sidebar').waitFor({ state: 'hidden' });

    await card.locator('.card-open').click();
    const dialog = narrow.locator('dialog.modal');
    await dialog.locator('.notice', { hasText: 'konnte beim Scan nicht gelesen werden' }).waitFor();
    assert.equal(await dialog.getByRole('button', { name: '3D-Ansicht' }).count(), 0);
    await dialog.locator('header button').click();

    await narrow.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    assert.ok(await narrow.evaluate(() => window.scrollY) > 200, 'the page is longer than the window');
    assert.equal(await narrow.locator('#topbar').evaluate((el) => el.getBoundingClientRect().top), 0,
      'the header stays at the top');
    assert.ok(!(await narrow.locator('#nav').isVisible()), 'the navigation is folded');
    await narrow.getByRole('button', { name: 'Menü' }).click();
    const toolbox = narrow.locator('#nav a', { hasText: 'Werkzeuge' });
    const right = await toolbox.evaluate((el) => el.getBoundingClientRect().right);
    assert.ok(right <= 390, `the navigation ends at ${right} px`);
    await toolbox.click();
    await narrow.getByRole('button', { name: 'Datenbank prüfen' }).click();
    await narrow.locator('.unreadable-list li', { hasText: 'empty.stl' }).waitFor();
  } finally {
    await narrow.close();
  }
});

test('every screen at 390, 768 and 1366 px: no sideways scrolling, a screenshot each; Next → goes to the top',
  async () => {
    const viewer = await freshPage(390);
    try {
      for (const width of WIDTHS) {
        await viewer.setViewportSize({ width, height: 844 });
        const shots = screens(viewer, `width-${width}`);
        for (const name of SCREENS) {
          await viewer.goto(`${fresh.url}/#/${name}`);
          await settled(viewer);
          await viewer.evaluate(() => new Promise((done) => { setTimeout(done, 150); }));
          assert.equal(await sidewaysOverflow(viewer), 0, `${name} at ${width} px is wider than the window`);
          await shots.shot(name);
        }
        await viewer.emulateMedia({ colorScheme: 'dark' });
        await viewer.goto(`${fresh.url}/#/library`);
        await settled(viewer);
        await shots.shot('library-dark');
        await viewer.emulateMedia({ colorScheme: 'light' });
        await viewer.goto(`${fresh.url}/#/library?file=2`);
        await viewer.locator('dialog.modal .facts').waitFor();
        await viewer.locator('dialog.modal .similar-list').waitFor();
        assert.equal(await sidewaysOverflow(viewer), 0, `the details at ${width} px are wider than the window`);
        await shots.shot('details');
        await viewer.keyboard.press('Escape');
        await viewer.waitForFunction(() => !document.querySelector('dialog[open]'));
      }

      // The only library folder cannot move; plain G-code in a library folder is explained.
      await viewer.goto(`${fresh.url}/#/folders`);
      await viewer.locator('.folder-card').waitFor();
      for (const name of ['Nach oben', 'Nach unten']) {
        assert.ok(await viewer.getByRole('button', { name }).isDisabled(), name);
      }
      await viewer.goto(`${fresh.url}/#/inbox`);
      await viewer.locator('.hint', { hasText: 'G-Code-Ordner der Einstellungen' }).locator('a[href="#/settings"]').waitFor();

      await viewer.setViewportSize({ width: 390, height: 844 });
      await viewer.goto(`${fresh.url}/#/library?limit=6`);
      await viewer.waitForFunction(() => document.querySelectorAll('.card').length === 6);
      await viewer.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
      await viewer.getByRole('button', { name: 'Weiter →' }).click();
      await viewer.waitForFunction(() => document.querySelectorAll('.card').length === 3
        && !document.querySelector('.grid[aria-busy]'));
      assert.equal(await viewer.evaluate(() => window.scrollY), 0, 'the new page is shown from its top');
    } finally {
      await viewer.close();
    }
  });

test('keyboard: the skip link reaches the first card, arrows move, Enter opens, Esc returns to the card, / searches',
  async () => {
    const keys = await freshPage(1366);
    try {
      await keys.goto(`${fresh.url}/#/library`);
      await keys.waitForFunction(() => document.querySelectorAll('.card').length === 9
        && !document.querySelector('.grid[aria-busy]'));
      const names = await keys.locator('.card .card-name').allTextContents();
      const focused = () => keys.evaluate(() => document.activeElement.closest('.card')?.querySelector('.card-name')
        .textContent ?? document.activeElement.className);
      await keys.keyboard.press('Tab');
      assert.equal(await focused(), 'skip-link');
      await keys.keyboard.press('Enter');
      assert.equal(await focused(), names[0]);
      await keys.keyboard.press('ArrowRight');
      assert.equal(await focused(), names[1]);
      const columns = await keys.locator('.grid').evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(' ').length);
      await keys.keyboard.press('ArrowDown');
      assert.equal(await focused(), names[1 + columns]);
      await keys.keyboard.press('ArrowLeft');
      assert.equal(await focused(), names[columns]);
      const ring = await keys.locator('.card').nth(columns).evaluate((el) => getComputedStyle(el).outlineStyle);
      assert.equal(ring, 'solid', 'the focused card shows a ring');

      await keys.keyboard.press('Enter');
      const dialog = keys.locator('dialog.modal');
      await dialog.locator('.facts').waitFor();
      assert.equal(await dialog.evaluate((el) => document.getElementById(el.getAttribute('aria-labelledby')).textContent),
        names[columns]);
      await dialog.getByRole('button', { name: 'Mit Standardprogramm öffnen' }).click();
      await keys.locator('.toast', { hasText: `Geöffnet: /models/real/${names[columns]}` }).waitFor();
      await keys.keyboard.press('Escape');
      await keys.waitForFunction(() => !document.querySelector('dialog[open]') && !window.location.hash.includes('file='));
      await keys.waitForFunction((name) => document.activeElement.closest('.card')?.querySelector('.card-name')
        .textContent === name, names[columns]);

      // The toast of the opening is still shown: a click on its text reaches what lies beneath.
      const beneath = await keys.locator('.toast span', { hasText: 'Geöffnet' }).evaluate((el) => {
        const box = el.getBoundingClientRect();
        const hit = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
        return Boolean(hit) && !el.closest('.toast').contains(hit);
      });
      assert.ok(beneath, 'a toast takes no clicks but on its close button');

      await keys.keyboard.press('/');
      assert.equal(await keys.evaluate(() => document.activeElement.getAttribute('type')), 'search');

      // An STL above the 3D view's size limit keeps its picture and says why, without loading the file.
      const torus = fresh.state.files.find((f) => f.filename === 'torus.stl');
      torus.filesize = 100 * 1024 * 1024;
      await keys.goto(`${fresh.url}/#/library?file=${torus.id}`);
      await dialog.getByRole('button', { name: '3D-Ansicht' }).click();
      await dialog.locator('.model-view', { hasText: 'zu groß für die 3D-Ansicht' }).waitFor();
      assert.ok(!freshRequest('GET', `/api/files/${torus.id}/download`));
      await dialog.getByRole('button', { name: 'Bild' }).click();
      await dialog.locator('.details-image > img').waitFor();
    } finally {
      await keys.close();
    }
  });

test('a scan seen from the library: cards appear as they are indexed; focus, scroll, selection and details stay',
  async () => {
    const state = initialState({ firstStart: false });
    state.indexed = true;
    state.folders.push('/models/real');
    for (const file of state.files) file.seen = true;
    const scanning = await startFakeApi(STATIC_DIR, state);
    const lib = await freshPage(1366);
    const names = (from, count) => Array.from({ length: count }, (_, i) => `part_${String(from + i).padStart(2, '0')}.stl`);
    const cardsShown = (count) => lib.waitForFunction((n) => document.querySelectorAll('.card').length === n
      && !document.querySelector('.grid[aria-busy]'), count);
    const focused = () => lib.evaluate(() => {
      const card = document.activeElement.closest('.card');
      return card ? `${card.querySelector('.card-name').textContent} ${document.activeElement.className}`
        : document.activeElement.tagName;
    });
    const scrollY = () => lib.evaluate(() => window.scrollY);
    const requestsTo = (path) => scanning.requests.filter((r) => r.path === path).length;
    const card = (name) => lib.locator('.card', { hasText: name });
    const scanText = lib.locator('.library-main .scan-line .scan-text');
    try {
      await lib.goto(`${scanning.url}/#/library`);
      await cardsShown(8);
      holdScan(state, 24);
      await lib.getByRole('button', { name: 'Bibliothek scannen' }).click();
      await lib.locator('.library-main .scan-line', { hasText: 'Scan real: 0 / 24' }).waitFor();
      await card('pyramid.stl').locator('.select').check();
      await card('box.stl').locator('.card-open').focus();

      // The cards of the files indexed so far appear while the scan still runs.
      indexHeld(state, names(1, 10));
      await cardsShown(18);
      // The line follows with the next look at the progress when the rows came between two looks.
      await scanText.filter({ hasText: 'Scan real: 10 / 24' }).waitFor();
      assert.equal(await focused(), 'box.stl card-open');
      assert.ok(await card('pyramid.stl').locator('.select').isChecked(), 'the selection stays');
      assert.equal(await lib.locator('.selection-bar > span').first().textContent(), '1 ausgewählt');

      await lib.evaluate(() => window.scrollTo(0, 300));
      const top = await scrollY();
      assert.ok(top > 0, 'the page is longer than the window');
      indexHeld(state, names(11, 10));
      await cardsShown(28);
      await scanText.filter({ hasText: 'Scan real: 20 / 24' }).waitFor();
      assert.equal(await scrollY(), top, 'the page stays where it was scrolled to');
      assert.equal(await focused(), 'box.stl card-open');
      await shot('library-during-scan');

      // Behind an open details the grid waits: files arrive, the page is not read until it is closed.
      await card('bunny.stl').locator('.card-open').click();
      const dialog = lib.locator('dialog.modal');
      await dialog.locator('.facts').waitFor();
      const pageReads = requestsTo('/api/files/page');
      const arrived = lib.waitForResponse(async (answer) => answer.url().includes('/api/scan/updates')
        && (await answer.json()).files.length > 0);
      indexHeld(state, names(21, 4));
      await arrived;
      // Three further looks at the progress, a second apart: longer than the wait between two readings.
      const looks = requestsTo('/api/scan/progress');
      await lib.waitForResponse((answer) => answer.url().includes('/api/scan/progress')
        && requestsTo('/api/scan/progress') >= looks + 3);
      assert.equal(requestsTo('/api/files/page'), pageReads, 'no page read behind the open details');
      assert.equal(await lib.locator('.card').count(), 28);
      assert.equal(await dialog.locator('h2').textContent(), 'bunny.stl');
      await lib.keyboard.press('Escape');
      await cardsShown(32);
      assert.equal(await focused(), 'bunny.stl card-open');
      assert.ok(await card('pyramid.stl').locator('.select').isChecked(), 'the selection outlasts the details');

      // A page read without its total (only the page size changed) while new rows arrive: the total
      // shown stays a number, and is read again afterwards.
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      await lib.route((url) => url.pathname === '/api/files/page', async (route) => {
        if (new URL(route.request().url()).searchParams.get('include_total') === '0') await held;
        await route.continue();
      });
      const total = lib.locator('.pager .total');
      await lib.selectOption('.toolbar select[aria-label="Modelle je Seite"]', '96');
      await lib.waitForFunction(() => document.querySelector('.grid[aria-busy]'));
      const more = lib.waitForResponse(async (answer) => answer.url().includes('/api/scan/updates')
        && (await answer.json()).files.length > 0);
      indexHeld(state, names(25, 2));
      await more;
      // The total as the held reading leaves it, before the reading for the new rows can follow.
      await lib.evaluate(() => {
        const grid = document.querySelector('.grid');
        window.totalAfterRead = new Promise((resolve) => {
          new MutationObserver((_, observer) => {
            if (grid.hasAttribute('aria-busy')) return;
            observer.disconnect();
            resolve(document.querySelector('.pager .total').textContent);
          }).observe(grid, { attributeFilter: ['aria-busy'] });
        });
      });
      release();
      assert.equal(await lib.evaluate(() => window.totalAfterRead), '32 Modelle');
      await lib.locator('.pager .total', { hasText: '34 Modelle' }).waitFor();
      await lib.unroute((url) => url.pathname === '/api/files/page');
      await cardsShown(34);

      finishHeldScan(state);
      await lib.locator('.library-main .scan-line', { hasText: 'Scan abgeschlossen' }).waitFor();
      await cardsShown(34);
      assert.equal(await total.textContent(), '34 Modelle');
    } finally {
      await lib.close();
      await scanning.close();
    }
  });

test('English: server texts that the language file knows are shown in English, plurals by count', async () => {
  const table = JSON.parse(readFileSync(join(STATIC_DIR, 'lang', 'en.json'), 'utf8'))._server;
  // The fixed parts of the German texts, each long enough to be telling.
  const german = Object.keys(table).flatMap((text) => text.split(/\{\w+\}/)).map((part) => part.trim())
    .filter((part) => part.length >= 8);
  fresh.state.settings.ui_language = 'en';
  const english = await freshPage(1366);
  const seen = [];
  const look = async (where) => {
    const text = await english.evaluate(() => document.body.innerText);
    seen.push(...german.filter((part) => text.includes(part)).map((part) => `${where}: ${part}`));
    assert.doesNotMatch(text, /\b1 (models|files)\b/, where);
  };
  try {
    await english.goto(`${fresh.url}/#/folders`);
    await english.getByRole('button', { name: 'Add folder' }).click();
    const browserDialog = english.locator('dialog.modal');
    await browserDialog.locator('.path-input').fill('/nowhere');
    expectedFailures += 1;
    await browserDialog.getByRole('button', { name: 'Open', exact: true }).click();
    await english.locator('.toast.error', { hasText: 'Path not found: /nowhere' }).waitFor();
    await browserDialog.locator('.path-input').fill('/models/real');
    await browserDialog.getByRole('button', { name: 'Open', exact: true }).click();
    await browserDialog.locator('.folder-list .empty').waitFor();
    expectedFailures += 1;
    await browserDialog.getByRole('button', { name: 'Add this folder' }).click();
    await english.locator('.toast.error', { hasText: 'The folder is already in the library' }).waitFor();
    await look('folders');
    await english.keyboard.press('Escape');

    for (const name of SCREENS.filter((screen) => screen !== 'folders')) {
      await english.goto(`${fresh.url}/#/${name}`);
      await settled(english);
      await look(name);
    }
    await english.goto(`${fresh.url}/#/dashboard`);
    await english.locator('.activity li').first().waitFor();
    assert.equal(await english.locator('.activity li').first().locator('span').nth(1).textContent(),
      '8 files in /<b>real</b>');
    assert.deepEqual(seen, []);
  } finally {
    await english.close();
    fresh.state.settings.ui_language = 'de';
    await fresh.close();
  }
});

// A closed details dialog takes its file out of the address as it goes; a test
// that opens the next file by its address waits for that first.
async function detailsGone(p) {
  await p.locator('dialog.modal').waitFor({ state: 'detached' });
  await p.waitForFunction(() => !window.location.hash.includes('file='));
}

// A page of its own against a stand-in API of its own, with an indexed
// library; its console errors other than refused loads fail the test.
async function ownLibrary(adjust, { width = 1366, language = 'de' } = {}) {
  const state = initialState({ firstStart: false, unreadable: true });
  state.indexed = true;
  state.settings.ui_language = language;
  adjust?.(state);
  const own = await startFakeApi(STATIC_DIR, state);
  const errors = [];
  const ownPage = watchPage(await browser.newPage({ viewport: { width, height: 844 }, locale: 'de-DE' }), errors);
  ownPage.setDefaultTimeout(WAIT_MS);
  return { own, ownPage, errors, request: (method, path) => [...own.requests].reverse()
    .find((r) => r.method === method && r.path === path),
  close: async () => {
    await ownPage.close();
    await own.close();
    assert.deepEqual(unexpectedErrors(errors), []);
  } };
}

test('print history: an embedded print without a print row shows its plate by its place', async () => {
  const { own, ownPage, request, close } = await ownLibrary((state) => {
    state.prints = [
      { id: 1, file_id: 7, printed_at: '2025-03-14T10:00:00', status: 'printed', embedded_in_3mf: 1,
        notes: 'mit Zeile', plate_thumbnail: '/api/prints/1/plate-preview' },
      { file_id: 7, printed_at: '2025-03-10T10:00:00', status: 'printed', embedded_in_3mf: 1, notes: 'ohne Zeile' },
    ];
  });
  try {
    await ownPage.goto(`${own.url}/#/library?file=7`);
    const plate = (notes) => ownPage.locator('.print', { hasText: notes }).locator('img.plate');
    for (const notes of ['mit Zeile', 'ohne Zeile']) {
      await plate(notes).waitFor();
      await ownPage.waitForFunction((img) => img.complete && img.naturalWidth > 0, await plate(notes).elementHandle());
    }
    assert.equal(await plate('ohne Zeile').getAttribute('src'), '/api/files/7/plate-preview/1');
    assert.ok(request('GET', '/api/files/7/plate-preview/1'));
    assert.equal(await ownPage.locator('.print', { hasText: 'ohne Zeile' }).getByRole('button').count(), 0,
      'a print without a row cannot be changed');
  } finally {
    await close();
  }
});

test('settings: a check interval outside its range is refused by name, in the page\'s language, and nothing saved',
  async () => {
    for (const [language, width, label, refusal] of [
      ['de', 390, 'Prüfintervall (Sekunden)', 'Prüfintervall (Sekunden): bitte eine ganze Zahl von 1 bis 86400'],
      ['en', 1366, 'Check interval (seconds)', 'Check interval (seconds): enter a whole number from 1 to 86400']]) {
      const { own, ownPage, request, close } = await ownLibrary(null, { width, language });
      try {
        await ownPage.goto(`${own.url}/#/settings`);
        const interval = ownPage.getByLabel(label);
        for (const typed of ['-5', '0', '2.5', '']) {
          await interval.fill(typed);
          await ownPage.locator('.page-head button.primary').click();
          await ownPage.locator('.toast.error', { hasText: refusal }).last().waitFor();
          assert.ok(await interval.evaluate((el) => el === document.activeElement), `${language} ${typed}: focus`);
        }
        assert.equal(request('POST', '/api/settings'), undefined, 'nothing was sent');
        assert.equal(own.state.settings.watcher_interval, 60);
        assert.equal(await ownPage.locator('.toast.info').count(), 0, 'no "saved" message');

        // A value the server refuses is named the same way.
        own.state.failures['POST /api/settings'] = { status: 422, body: { detail: [{ loc: ['body', 'watcher_interval'],
          msg: 'ensure this value is greater than or equal to 1', type: 'value_error.number.not_ge' }] } };
        await interval.fill('30');
        await ownPage.locator('.page-head button.primary').click();
        await ownPage.locator('.toast.error', { hasText: `${label}: ` }).filter({ hasNotText: 'ensure' }).last()
          .waitFor();
        assert.equal(await ownPage.locator('.toast', { hasText: 'ensure this value' }).count(), 0);
        delete own.state.failures['POST /api/settings'];
        await ownPage.locator('.page-head button.primary').click();
        await ownPage.locator('.toast.info').waitFor();
        assert.equal(own.state.settings.watcher_interval, 30);
      } finally {
        await close();
      }
    }
  });

test('English: failures of opening a file or its folder, and the way to the debug monitor, are in English',
  async () => {
    const { own, ownPage, close } = await ownLibrary(null, { language: 'en' });
    try {
      own.state.failures['POST /api/files/3/open-with'] = { status: 500,
        body: { detail: 'Konnte Datei nicht öffnen: xdg-open: ein benötigtes Programm fehlt (Status 3)' } };
      own.state.failures['POST /api/open-folder'] = { status: 500,
        body: { detail: 'Konnte Ordner nicht öffnen: xdg-open: kein Programm zum Öffnen gefunden oder keine '
          + 'Desktop-Sitzung (Status 4)' } };
      await ownPage.goto(`${own.url}/#/library?file=3`);
      const dialog = ownPage.locator('dialog.modal');
      await dialog.getByRole('button', { name: 'Open with default program' }).click();
      await ownPage.locator('.toast.error',
        { hasText: 'Could not open the file: xdg-open: a program it needs is missing (status 3)' }).waitFor();
      await dialog.getByRole('button', { name: 'Show in folder' }).click();
      await ownPage.locator('.toast.error', { hasText: 'Could not open the folder: xdg-open: no program found to open '
        + 'it, or no desktop session (status 4)' }).waitFor();
      assert.doesNotMatch(await ownPage.locator('#toasts').innerText(), /benötigtes|Programm|Status/);

      // Debug mode off: no way to the refusal page, but how to switch it on.
      await ownPage.goto(`${own.url}/#/system`);
      const entry = ownPage.locator('.debug-entry');
      await entry.getByText('Settings → Expert → “Debug mode (page /debug)”', { exact: false }).waitFor();
      assert.equal(await ownPage.locator('a[href="/debug"]').count(), 0);
      await entry.getByRole('link', { name: 'Go to the settings' }).click();
      await ownPage.getByLabel('Debug mode (page /debug)').check();
      await ownPage.locator('.page-head button.primary').click();
      await ownPage.locator('.toast.info', { hasText: 'Settings saved' }).waitFor();
      await ownPage.goto(`${own.url}/#/system`);
      await ownPage.getByRole('link', { name: 'Open the debug monitor' }).waitFor();
      assert.equal(await ownPage.locator('a[href="/debug"]').count(), 1);
    } finally {
      await close();
    }
  });

test('database check: the unreadable files it counts are the ones it lists; their details show no geometry',
  async () => {
    const { own, ownPage, close } = await ownLibrary((state) => {
      // Read, but no model in it: unreadable to the page, not marked by the scan.
      state.files.push({ ...state.files[1], id: 10, filename: 'upper_block_ascii.stl', filepath: '/models/real/up.stl',
        file_hash: 'h10', triangle_count: 0, vertex_count: 0, bbox: [0, 0, 0], thumbnail_path: null });
    });
    try {
      const corrupt = own.state.files.filter((f) => f.file_hash === 'corrupt').length;
      own.state.failures['GET /api/toolbox/db-check'] = { status: 200, body: { total_files: own.state.files.length,
        placeholders: 0, corrupt, orphan_tags: 0, orphan_cats: 0, orphan_prints: 0, lazy_3mf: 0, duplicates: 0,
        issues: corrupt } };
      await ownPage.goto(`${own.url}/#/toolbox`);
      const { tool, figure } = screens(ownPage);
      await tool('Datenbank').first().getByRole('button', { name: 'Datenbank prüfen' }).click();
      await tool('Datenbank').first().locator('.unreadable-list li').first().waitFor();
      assert.equal(await figure('Datenbank', 'Unlesbare Dateien'), String(corrupt));
      assert.deepEqual(await tool('Datenbank').first().locator('.unreadable-list li a').allTextContents(),
        ['empty.stl']);

      for (const id of [9, 10]) {
        await ownPage.goto(`${own.url}/#/library?file=${id}`);
        const facts = ownPage.locator('dialog.modal dl.facts');
        await facts.locator('dt', { hasText: 'Größe' }).waitFor();
        for (const label of ['Dreiecke', 'Eckpunkte', 'Objekte', 'Abmessungen']) {
          assert.equal(await facts.locator('dt', { hasText: label }).count(), 0, `${id}: ${label}`);
        }
        await ownPage.keyboard.press('Escape');
        await detailsGone(ownPage);
      }
      await ownPage.goto(`${own.url}/#/library?file=2`);
      await ownPage.locator('dialog.modal dl.facts dt', { hasText: 'Abmessungen' }).waitFor();
    } finally {
      await close();
    }
  });

// --- narrow filters, the details by keyboard, the inbox's targets, messages over
// dialogs, every screen at 390 px and a first run followed as it goes ----------

// A library that has been scanned, served by a stand-in of its own.
async function scannedLibrary(change = () => {}) {
  const state = initialState({ firstStart: false });
  state.indexed = true;
  state.folders.push('/models/real');
  for (const file of state.files) file.seen = true;
  change(state);
  return { state, own: await startFakeApi(STATIC_DIR, state) };
}
const ownRequest = (own, method, path) => [...own.requests].reverse().find((r) => r.method === method && r.path === path);
const inView = (locator) => locator.evaluate((el) => {
  const box = el.getBoundingClientRect();
  return box.width > 0 && box.top >= 0 && box.bottom <= window.innerHeight && box.left >= 0
    && box.right <= window.innerWidth;
});

test('filters at 390 and 768 px: the panel leaves its ways back in view, and a pick folds it onto the cards',
  async () => {
    const { own } = await scannedLibrary();
    const narrow = await freshPage(390);
    try {
      for (const width of [390, 768]) {
        await narrow.setViewportSize({ width, height: 844 });
        await narrow.goto(`${own.url}/#/library`);
        await narrow.waitForFunction(() => document.querySelectorAll('.card').length === 8
          && !document.querySelector('.grid[aria-busy]'));
        const toggle = narrow.locator('.filters-toggle');
        await toggle.click();
        const panel = narrow.locator('.sidebar');
        await panel.locator('.side-item', { hasText: 'OBJ' }).waitFor();
        const close = panel.getByRole('button', { name: 'Ergebnisse anzeigen' });
        assert.ok(await inView(close), `the panel's own way back is in view at ${width} px`);
        assert.ok(await inView(toggle), `the filter button is in view at ${width} px`);
        await panel.evaluate((el) => { el.scrollTop = el.scrollHeight; });
        assert.ok(await inView(close), `the way back stays in view when the panel is scrolled at ${width} px`);
        await panel.evaluate((el) => { el.scrollTop = 0; });

        await panel.locator('.side-item', { hasText: 'OBJ' }).click();
        await narrow.waitForFunction(() => document.querySelectorAll('.card').length === 1
          && !document.querySelector('.grid[aria-busy]'));
        await panel.waitFor({ state: 'hidden' });
        assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
        assert.ok(await inView(narrow.locator('.card').first()), `the card picked is in view at ${width} px`);
        assert.equal(await narrow.evaluate(() => document.activeElement.className), 'filters-toggle');

        await toggle.click();
        await close.click();
        await panel.waitFor({ state: 'hidden' });
        assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
      }
    } finally {
      await narrow.close();
      await own.close();
    }
  });

test('details by keyboard at 1366 and 390 px: Enter keeps the focus, the stars are radios that arrows move through',
  async () => {
    const { state, own } = await scannedLibrary();
    const keys = await freshPage(1366);
    const focused = () => keys.evaluate(() => {
      const el = document.activeElement;
      return `${el.className} ${el.getAttribute('aria-checked') ?? ''}`.trim();
    });
    try {
      for (const width of [1366, 390]) {
        await keys.setViewportSize({ width, height: 844 });
        Object.assign(state.files.find((f) => f.filename === 'box.stl'), { rating: 0, favorite: false });
        await keys.goto(`${own.url}/#/library?file=2`);
        const dialog = keys.locator('dialog.modal');
        await dialog.locator('.facts').waitFor();
        const radios = dialog.getByRole('radiogroup').getByRole('radio');
        assert.equal(await radios.count(), 5);
        assert.deepEqual(await radios.evaluateAll((all) => all.map((r) => [r.getAttribute('aria-checked'), r.tabIndex])),
          [['false', 0], ['false', -1], ['false', -1], ['false', -1], ['false', -1]], 'one star in the tab order');

        await dialog.getByRole('button', { name: '♡ Favorit' }).focus();
        await keys.keyboard.press('Enter');
        await dialog.getByRole('button', { name: '♥ Favorit' }).waitFor();
        assert.equal(await focused(), 'fav on', `the favourite keeps the focus at ${width} px`);

        await keys.keyboard.press('Tab');
        assert.equal(await focused(), 'star false');
        for (let i = 0; i < 3; i += 1) await keys.keyboard.press('ArrowRight');
        await keys.keyboard.press('Enter');
        await dialog.locator('.stars .star.on').nth(3).waitFor();
        assert.deepEqual(ownRequest(own, 'POST', '/api/files/2/rating').body, { rating: 4 });
        assert.equal(await focused(), 'star on true', `the fourth star keeps the focus at ${width} px`);
        assert.equal(await dialog.getByRole('radio', { checked: true }).getAttribute('aria-label'), '4 Sterne');
        await keys.keyboard.press('ArrowLeft');
        await keys.keyboard.press(' ');
        await dialog.getByRole('radio', { name: '3 Sterne', checked: true }).waitFor();
        assert.deepEqual(ownRequest(own, 'POST', '/api/files/2/rating').body, { rating: 3 });
        await keys.keyboard.press('End');
        assert.equal(await keys.evaluate(() => document.activeElement.dataset.star), '5');
        await keys.keyboard.press('ArrowRight');
        assert.equal(await keys.evaluate(() => document.activeElement.dataset.star), '1', 'the arrows go round');
        await keys.keyboard.press('Shift+Tab');
        await keys.keyboard.press('Tab');
        assert.equal(await keys.evaluate(() => document.activeElement.dataset.star), '1', 'the group is entered where it was left');

        // The model's notes and a print's notes are named apart.
        await dialog.getByRole('textbox', { name: 'Notizen zum Modell' }).waitFor();
        await dialog.locator('.print-add summary').click();
        await dialog.getByRole('textbox', { name: 'Notizen zum Druck' }).waitFor();
        assert.equal(await dialog.getByRole('textbox', { name: 'Notizen', exact: true }).count(), 0);
        await keys.keyboard.press('Escape');
        await keys.waitForFunction(() => !document.querySelector('dialog[open]'));
      }
    } finally {
      await keys.close();
      await own.close();
    }
  });

test('G-code inbox at 390 and 1366 px: only 3MF models are offered and preselected, and the page says why none is',
  async () => {
    const entry = (id, name, match, alternatives) => ({ id, gcode_path: `/gcode/${name}`, gcode_filename: name,
      match_type: 'library', file_id: match[0], file_name: match[1], file_type: match[2],
      thumbnail_path: null, target_file_type: match[2],
      alternatives: alternatives.map(([fileId, fileName, fileType]) => ({ file_id: fileId, file_name: fileName,
        file_type: fileType, thumbnail_path: null })) });
    const { own } = await scannedLibrary((state) => {
      state.gcode = [entry(2, 'M3_hex_nut.gcode', [1, 'M3_hex_nut.stl', 'stl'], [[4, 'hex_nut.obj', 'obj']]),
        entry(3, 'torus_and_nut_torus.gcode', [6, 'torus.stl', 'stl'], [[7, 'torus_and_nut.3mf', '3mf']])];
    });
    const inbox = await freshPage(390);
    try {
      for (const width of [390, 1366]) {
        await inbox.setViewportSize({ width, height: 844 });
        await inbox.goto(`${own.url}/#/inbox`);
        const nut = inbox.locator('.inbox-item', { hasText: 'M3_hex_nut.gcode' });
        await nut.waitFor();
        assert.equal(await nut.locator('select[aria-label="Zielmodell"] option').count(), 0);
        await nut.locator('.notice', { hasText: 'G-Code lässt sich nur in ein 3MF-Modell einbetten' }).waitFor();
        const torus = inbox.locator('.inbox-item', { hasText: 'torus_and_nut_torus.gcode' });
        const target = torus.locator('select[aria-label="Zielmodell"]');
        assert.deepEqual(await target.locator('option').allTextContents(), ['torus_and_nut.3mf (3MF)']);
        assert.equal(await target.inputValue(), '7');
        assert.ok(!(await torus.locator('.notice').isVisible()), 'no word of unfit models where a 3MF is offered');
        assert.equal(await sidewaysOverflow(inbox), 0, `the inbox at ${width} px is wider than the window`);
      }
      const torus = inbox.locator('.inbox-item', { hasText: 'torus_and_nut_torus.gcode' });
      await torus.getByRole('button', { name: 'Importieren' }).click();
      await inbox.locator('.toast', { hasText: 'G-Code in „torus_and_nut.3mf“ eingebettet' }).waitFor();
      assert.equal(ownRequest(own, 'POST', '/api/gcode/import').body.file_id, 7);
    } finally {
      await inbox.close();
      await own.close();
    }
  });

test('messages over an open dialog at 1366, 768 and 390 px: the whole message is seen and its × takes clicks',
  async () => {
    const { own } = await scannedLibrary();
    const over = await freshPage(1366);
    // What is drawn at a point of the message, the message's text included.
    const onTop = (toast) => toast.evaluate((el) => {
      el.style.pointerEvents = 'auto';
      for (const part of el.querySelectorAll('*')) part.style.pointerEvents = 'auto';
      const box = el.getBoundingClientRect();
      const points = [[box.left + 8, box.top + box.height / 2], [box.left + box.width / 2, box.top + box.height / 2],
        [box.right - 8, box.top + box.height / 2]];
      return points.every(([x, y]) => el.contains(document.elementFromPoint(x, y)))
        && box.left >= 0 && box.right <= window.innerWidth;
    });
    try {
      for (const width of [1366, 768, 390]) {
        await over.setViewportSize({ width, height: 844 });
        await over.goto(`${own.url}/#/library?file=3`);
        const dialog = over.locator('dialog.modal');
        await dialog.locator('.notes textarea').fill(`Notiz ${width}`);
        await dialog.getByRole('button', { name: 'Notizen speichern' }).click();
        const saved = over.locator('.toast', { hasText: 'Notizen gespeichert' });
        await saved.waitFor();
        assert.ok(await onTop(saved), `the message is covered by the dialog at ${width} px`);
        await saved.getByRole('button', { name: 'Schließen' }).click();
        await saved.waitFor({ state: 'detached' });

        // A confirmation over the details: its message is on top of both; after both close it is in the page.
        await dialog.getByRole('button', { name: 'Mit Standardprogramm öffnen' }).click();
        const opened = over.locator('.toast', { hasText: 'Geöffnet' });
        await opened.waitFor();
        await dialog.getByRole('button', { name: 'In den Papierkorb' }).click();
        const confirm = over.locator('dialog.modal', { hasText: 'Bitte bestätigen' });
        await confirm.waitFor();
        assert.ok(await onTop(opened), `the message is covered by the second dialog at ${width} px`);
        await confirm.getByRole('button', { name: 'Abbrechen' }).click();
        await over.keyboard.press('Escape');
        // The messages are back in the page once the dialogs have closed (their close events come after).
        await over.waitForFunction(() => !document.querySelector('dialog[open]')
          && document.getElementById('toasts').parentElement === document.body);
        await opened.getByRole('button', { name: 'Schließen' }).click();
        await opened.waitFor({ state: 'detached' });
      }
    } finally {
      await over.close();
      await own.close();
    }
  });

test('every screen at 390 px, with long names, a connected peer and the debug monitor: nothing scrolls sideways',
  async () => {
    const long = 'Halterung_fuer_Kabelkanal_mit_Schraubloch_und_Zugentlastung_v2_final.stl';
    const { state, own } = await scannedLibrary((s) => {
      Object.assign(s.files[0], { filename: long, filepath: `/models/real/${long}` });
      s.settings.debug_enabled = true;
      Object.assign(s.scan, { running: true, held: true, phase: 'processing', total_files: 24, processed: 3,
        folder: '/models/real/Sammlung/Mechanik/Kabelfuehrung/Halterungen_und_Clips/2025' });
    });
    const narrow = await freshPage(390);
    try {
      for (const name of SCREENS) {
        await narrow.goto(`${own.url}/#/${name}`);
        await settled(narrow).catch((e) => { throw new Error(`${name}: ${e.message}`); });
        assert.equal(await sidewaysOverflow(narrow), 0, `${name} at 390 px is wider than the window`);
      }
      await narrow.goto(`${own.url}/#/transfer`);
      await narrow.locator('.transfer-row', { hasText: long }).waitFor();
      await narrow.locator('.transfer input.path-input').fill('http://peer.example:8776/?token=right-token');
      await narrow.getByRole('button', { name: 'Verbinden' }).click();
      await narrow.locator('.transfer-row .badge.present').waitFor();
      assert.equal(await sidewaysOverflow(narrow), 0, 'the transfer at 390 px is wider than the window');
      const right = await narrow.locator('.transfer').evaluate((el) => el.getBoundingClientRect().right);
      assert.ok(right <= 390, `the transfer ends at ${right} px`);

      await narrow.goto(`${own.url}/debug`);
      const rows = narrow.locator('#metrics tbody tr');
      await rows.nth(2).waitFor();
      assert.equal(await sidewaysOverflow(narrow), 0, 'the debug monitor at 390 px is wider than the window');
      const cut = await narrow.locator('#metrics').evaluate((box) => [...box.querySelectorAll('td, th, dd')]
        .filter((cell) => cell.getClientRects().length && cell.getBoundingClientRect().right > window.innerWidth)
        .map((cell) => cell.textContent));
      assert.deepEqual(cut, [], 'no figure of the monitor lies beyond the right edge');
      assert.deepEqual(await rows.nth(2).locator('td').allTextContents(), ['watcher', 'crashed', '4244', '2', '–', '–', '3']);
      const scanPath = narrow.locator('#metrics dt', { hasText: 'Scan' }).first().locator('xpath=following-sibling::dd[1]');
      await scanPath.filter({ hasText: 'Halterungen_und_Clips' }).waitFor();
      const pathWidth = await scanPath.evaluate((el) => el.getBoundingClientRect().width);
      assert.ok(pathWidth >= 250, `the scan path has ${pathWidth} px to itself`);
      for (const channel of ['scanner', 'watcher']) {
        await narrow.locator('.log-panel', { has: narrow.locator('h2', { hasText: channel }) })
          .locator('.log-line', { hasText: `${channel} Zeile 4` }).waitFor();
      }
      assert.equal(await sidewaysOverflow(narrow), 0, 'the debug monitor with its lines is wider than the window');
      state.settings.debug_enabled = false;
    } finally {
      await narrow.close();
      await own.close();
    }
  });

test('first run at 390 px: the figures follow the scan as the scanner reports it, and its end shows when reported',
  async () => {
    const state = initialState({ firstStart: true });
    const models = state.files;
    state.files = [];
    state.indexed = true;
    const own = await startFakeApi(STATIC_DIR, state);
    const first = await freshPage(390);
    // The scanner indexes a few more files; the reports reach the page only through the event stream.
    const index = (count) => {
      for (const file of models.splice(0, count)) state.files.push({ ...file, indexed_at: Date.now() / 1000 });
      state.scan.processed = state.files.length;
    };
    try {
      await first.route('**/api/scan/progress', () => {});
      await first.goto(`${own.url}/`);
      await first.locator('.folder-browser').waitFor();
      // The quick links and the first listing arrive with answers of their own, after the browser is drawn.
      await first.locator('.quick-links svg.icon-home').first().waitFor();
      await first.locator('.folder-row', { hasText: '8 3D-Dateien' }).waitFor();
      await first.fill('.path-input', '/models/real');
      await first.getByRole('button', { name: 'Öffnen' }).click();
      await first.locator('.folder-list .empty').waitFor();
      state.scan.held = true;
      await first.getByRole('button', { name: 'Diesen Ordner hinzufügen' }).click();
      const header = first.locator('#scan-status .scan-text');
      const folderCard = first.locator('.setup .library-folders .folder-card', { hasText: '/models/real' });
      await first.locator('#scan-status', { hasText: 'Scan real: 0 / 8' }).waitFor();
      index(3);
      await first.locator('#scan-status', { hasText: 'Scan real: 3 / 8' }).waitFor();
      await folderCard.locator('.folder-figures', { hasText: '3 Dateien' }).waitFor();
      index(3);
      await folderCard.locator('.folder-figures', { hasText: '6 Dateien' }).waitFor();
      assert.equal(await header.textContent(), 'Scan real: 6 / 8');
      assert.equal(await first.locator('.setup .scan-line', { hasText: 'Scan abgeschlossen' }).count(), 0);

      index(2);
      finishHeldScan(state);
      await first.locator('.setup .scan-line', { hasText: 'Scan abgeschlossen' }).waitFor();
      await first.locator('.toast', { hasText: 'Scan abgeschlossen' }).waitFor();
      await folderCard.locator('.folder-figures', { hasText: '8 Dateien' }).waitFor();
      await first.locator('.setup .scan-result p', { hasText: '8 Modelle indiziert' }).waitFor();
      assert.equal(own.requests.filter((r) => r.path === '/api/scan/progress').length, 0,
        'the progress was never answered: the page followed the stream');
    } finally {
      await first.close();
      await own.close();
    }
  });

test('the console holds no error but the failures provoked above', () => {
  assert.deepEqual(unexpectedErrors(consoleErrors), []);
  assert.equal(consoleErrors.length, expectedFailures, consoleErrors.join('\n'));
});
