// The web interface in Debian's chromium, against the stand-in API: the main
// jobs of a user from first start to settings, the dashboard, the toolbox, the
// system panel and the debug monitor, what the page sends for each,
// no error in the console, and a screenshot of every screen for the eye.
// The tests walk one library, each from where the one before left it.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { initialState } from './fake_api.mjs';
import { until } from './installed_brimlow.mjs';
import { screens } from './page_session.mjs';
import { browserSession, consoleHoldsOnlyProvokedFailures, detailsGone, requestTo } from './browser_session.mjs';

const BY_SIZE_DESC = ['torus_ascii.stl', 'torus.stl', 'M3_hex_nut.stl', 'hex_nut.obj', 'bunny.stl',
  'torus_and_nut.3mf', 'box.stl', 'pyramid.stl'];

let api;
let page;
let shot;
let cardNames;
let waitCards;
let openCard;
let picturesLoaded;
const session = browserSession({
  state: () => initialState({ firstStart: true }),
  ready: () => {
    ({ api, page } = session);
    ({ shot, cardNames, waitCards, openCard, picturesLoaded } = screens(page));
  },
});

const lastRequest = (method, path) => requestTo(api, method, path);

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
  session.expectedFailures += 1;
  await openWith.click();
  await page.locator('.toast.error', { hasText: 'Datei nicht mehr vorhanden' }).waitFor();
  assert.ok(await openWith.isEnabled());
  api.state.failures['POST /api/files/2/rating'] = { status: 422, body: { detail: [{ loc: ['body', 'rating'],
    msg: 'value is not a valid integer', type: 'type_error.integer' }] } };
  session.expectedFailures += 1;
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
    session.expectedFailures += 1;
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
    await page.locator('.toast', { hasText: '1 von 1 Datei gesendet' }).waitFor();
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
    session.expectedFailures += 1;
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
  session.expectedFailures += 1;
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
  session.expectedFailures += 1;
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
  session.expectedFailures += 1;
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
  session.expectedFailures += 2;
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

consoleHoldsOnlyProvokedFailures(session);
