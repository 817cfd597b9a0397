// The rendered API description (scripts/api-docs.sh html) in headless Chromium: it works from
// the file alone, asking the network for nothing, and names each pre-flight after its path.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import { pathToFileURL } from 'node:url';
import path from 'node:path';
import fs from 'node:fs';
import { REPO } from './servers.mjs';

const require = createRequire(path.join(REPO, 'tools/package.json'));
const { chromium } = require('playwright-core');

const PAGE_FILE = path.join(REPO, 'build/web/api.html');
const SCREENSHOT = path.join(REPO, 'build/web/api-preflight.png');
const PATHS = ['/create', '/products', '/get', '/update', '/delete'];

let browser;

before(async () => {
  execFileSync(path.join(REPO, 'scripts/api-docs.sh'), ['html', PAGE_FILE], { stdio: ['ignore', 'ignore', 'inherit'] });
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-background-networking', '--disable-gpu', '--disable-quic'],
  });
});

after(async () => {
  await browser?.close();
});

test('the rendered page makes no network request and names every pre-flight', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  // Every request but the file itself and inline data is recorded and refused, so a page that
  // depends on the network shows it here rather than on an offline reader's machine.
  const requested = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith('file:') || url.startsWith('data:') || url.startsWith('blob:')) return route.continue();
    requested.push(url);
    return route.abort();
  });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(pathToFileURL(PAGE_FILE).href, { waitUntil: 'load' });
  await page.getByText('Product catalogue service').first().waitFor();
  // The operations are listed under their tag in the side menu; each opens its own view.
  await page.getByText('products', { exact: true }).first().click();
  for (const route of PATHS) await page.getByText(`Pre-flight of ${route}`, { exact: true }).first().waitFor();
  await page.getByText('Pre-flight of /update', { exact: true }).first().click();
  await page.getByText('Pre-flight accepted for any origin', { exact: false }).first().waitFor();
  await page.waitForLoadState('networkidle');

  assert.deepEqual(requested, []);
  assert.deepEqual(errors, []);
  const entries = await page.getByText(/^Pre-flight of /).allTextContents();
  assert.deepEqual([...new Set(entries)].sort(), PATHS.map((route) => `Pre-flight of ${route}`).sort());
  fs.mkdirSync(path.dirname(SCREENSHOT), { recursive: true });
  await page.screenshot({ path: SCREENSHOT });
  await context.close();
});
