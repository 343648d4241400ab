// What the browser walks share: Debian's chromium with one page that records
// every console error, screenshots into the build tree, and the waits and
// look-ups of the screens (cards, toasts, toolbox figures).
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const STATIC_DIR = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'static');

// Records the page's console errors, and the address of each failed answer
// (the console names only its status).
export function watchPage(page, consoleErrors, failedAnswers = []) {
  page.on('console', (message) => { if (message.type() === 'error') consoleErrors.push(message.text()); });
  page.on('pageerror', (error) => consoleErrors.push(`page error: ${error.message}`));
  page.on('response', (answer) => {
    if (answer.status() >= 400) failedAnswers.push(`${answer.status()} ${new URL(answer.url()).pathname}`);
  });
  return page;
}

const VIEW = { viewport: { width: 1280, height: 800 }, locale: 'de-DE' };

// How long one action or wait of a page may take: the walks must hold on two
// cores that other tests keep busy, where a full-page screenshot alone can take 20 s.
export const WAIT_MS = 60000;

// The browser and its page; `consoleErrors` and `failedAnswers` fill as the page runs.
export async function openPage({ timeout = WAIT_MS } = {}) {
  const browser = await chromium.launch({ executablePath: process.env.BRIMLOW_CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu'] });
  const consoleErrors = [];
  const failedAnswers = [];
  const page = watchPage(await browser.newPage(VIEW), consoleErrors, failedAnswers);
  page.setDefaultTimeout(timeout);
  // A further page (its own cookies) that reports into the same lists.
  const otherPage = async () => {
    const other = watchPage(await browser.newPage(VIEW), consoleErrors, failedAnswers);
    other.setDefaultTimeout(timeout);
    return other;
  };
  return { browser, page, consoleErrors, failedAnswers, otherPage };
}

// The console errors other than the failed loads that a refused request logs.
export const unexpectedErrors = (consoleErrors) => consoleErrors
  .filter((text) => !text.startsWith('Failed to load resource'));

export function screens(page, subfolder = '') {
  const shots = join(process.env.BRIMLOW_SCREENSHOT_DIR || join(STATIC_DIR, '..', 'build', 'web-screenshots'),
    subfolder);
  mkdirSync(shots, { recursive: true });
  const tool = (title) => page.locator('.tool', { has: page.locator('h2', { hasText: title }) });
  return {
    shot: (name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true }),
    cardNames: () => page.locator('.card .card-name').allTextContents(),
    waitCards: (count) => page.waitForFunction((n) => document.querySelectorAll('.card').length === n
      && !document.querySelector('.grid[aria-busy]'), count),
    openCard: (name) => page.locator('.card', { hasText: name }).locator('.card-open').click(),
    picturesLoaded: () => page.waitForFunction(() => [...document.querySelectorAll('.card img')]
      .every((img) => img.complete && img.naturalWidth > 0)),
    nav: (name) => page.locator('.nav a', { hasText: name }).click(),
    toast: (text) => page.locator('.toast', { hasText: text }).waitFor(),
    confirm: () => page.locator('dialog.modal', { hasText: 'Bitte bestätigen' }).locator('footer button.danger').click(),
    tool,
    // The value shown beside a label in a tool's figures.
    figure: (title, label) => tool(title).locator('dt', { hasText: label })
      .locator('xpath=following-sibling::dd[1]').textContent(),
  };
}
