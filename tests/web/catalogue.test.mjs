// The front end in headless Chromium against the real service and database stand-in, the page
// served from another origin than the service.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { REPO, SERVICE, PAGE, database, service, staticPages } from './servers.mjs';

const require = createRequire(path.join(REPO, 'tools/package.json'));
const { chromium } = require('playwright-core');

const SCREENSHOT = process.env.SCREENSHOT_PATH || path.join(REPO, 'build/web/screenshot.png');
const MISSING_ID = '65f0a1b2c3d4e5f60718293a';

let db, server, pages, browser;

before(async () => {
  db = await database().start();
  server = await service().start();
  pages = await staticPages().start();
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-background-networking', '--disable-gpu', '--disable-quic'],
  });
});

after(async () => {
  await browser?.close();
  for (const process of [pages, server, db]) await process?.stop();
  assert.doesNotMatch(server.output(), /AddressSanitizer|LeakSanitizer|runtime error:/);
});

// A fresh page (own storage) with the CDP record of its pre-flight requests: Chromium does not
// show them to page.on('request').
async function openPage() {
  const context = await browser.newContext({ viewport: { width: 1200, height: 720 } });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  const preflights = new Map();
  cdp.on('Network.requestWillBeSent', ({ requestId, request }) => {
    if (request.method === 'OPTIONS') preflights.set(requestId, { url: request.url, request });
  });
  cdp.on('Network.responseReceived', ({ requestId, type, response }) => {
    if (type === 'Preflight') {
      const entry = preflights.get(requestId) ?? { url: response.url };
      preflights.set(requestId, { ...entry, status: response.status, headers: response.headers });
    }
  });
  await cdp.send('Network.enable');
  await page.goto(PAGE);
  return { page, preflights: () => [...preflights.values()], close: () => context.close() };
}

async function loadCollection(page, collection) {
  await page.fill('#collection', collection);
  await page.click('#source button[type=submit]');
  await expectMessage(page, 200, /products?$/);
}

// Waits for the message line to show the answer's status and text.
async function expectMessage(page, code, text) {
  const line = page.locator('#message:not(.pending)');
  await line.locator('.code', { hasText: String(code) }).waitFor({ timeout: 15000 });
  const shown = await line.locator('.text').textContent();
  if (text instanceof RegExp) assert.match(shown, text);
  else assert.equal(shown, text);
}

async function fillEditor(page, product) {
  for (const [field, value] of Object.entries(product)) await page.fill(`#editor [name=${field}]`, value);
  await page.click('#save');
}

function row(page, id) {
  return page.locator(`#products tbody tr[data-id="${id}"]`);
}

async function rowTexts(page, id) {
  return (await row(page, id).locator('td').allTextContents()).slice(0, 6);
}

async function fetchStored(collection, id) {
  const url = `${SERVICE}/get?id=${id}&collection=${encodeURIComponent(collection)}`;
  const response = await fetch(url);
  return { status: response.status, text: await response.text() };
}

test('a product is added, edited, kept across a reload and deleted, with real pre-flights', async () => {
  const collection = `web-${randomUUID()}`;
  const { page, preflights, close } = await openPage();
  await loadCollection(page, collection);
  assert.equal(await page.isVisible('#empty'), true, 'a null list reads as an empty catalogue');

  await fillEditor(page, { name: 'Desk lamp', brand: 'Lumo', price: '19.5', description: 'Brass & <glass>', stock: '3' });
  await expectMessage(page, 201, /^Added [0-9a-f]{24}$/);
  const id = (await page.locator('#message .text').textContent()).slice('Added '.length);
  assert.deepEqual(await rowTexts(page, id), [id, 'Desk lamp', 'Lumo', '19.5', 'Brass & <glass>', '3']);
  assert.equal(await page.isVisible('#empty'), false);

  await row(page, id).getByRole('button', { name: 'Edit' }).click();
  assert.equal(await page.inputValue('#editor [name=price]'), '19.5');
  // A stock beyond 2^53 and a price with every digit kept: nothing is rounded on the way.
  await fillEditor(page, { name: 'Desk lamp XL', price: '0.30000000000000004', stock: '9007199254740993' });
  await expectMessage(page, 200, `Saved ${id}`);

  await page.reload();
  await row(page, id).waitFor();
  assert.deepEqual(await rowTexts(page, id),
                   [id, 'Desk lamp XL', 'Lumo', '0.30000000000000004', 'Brass & <glass>', '9007199254740993']);
  assert.match((await fetchStored(collection, id)).text, /"name":"Desk lamp XL".*"stock":9007199254740993/);

  await row(page, id).getByRole('button', { name: 'Delete' }).click();
  await expectMessage(page, 204, `Deleted ${id}`);
  await row(page, id).waitFor({ state: 'detached' });
  await page.reload();
  await expectMessage(page, 200, '0 products');
  assert.equal(await row(page, id).count(), 0);
  assert.deepEqual(await fetchStored(collection, id), { status: 404, text: 'Product not found\n' });

  const seen = preflights();
  for (const [method, route] of [['POST', '/create'], ['PUT', '/update'], ['DELETE', '/delete']]) {
    const preflight = seen.find((p) => new URL(p.url).pathname === route);
    assert.ok(preflight, `no pre-flight of ${method} ${route}: ${JSON.stringify(seen)}`);
    assert.equal(preflight.status, 200, `${route} pre-flight`);
    assert.equal(preflight.headers['Access-Control-Allow-Origin'] ?? preflight.headers['access-control-allow-origin'], '*');
    assert.equal(preflight.request?.headers['Access-Control-Request-Method'], method, `${route} pre-flight request`);
  }
  await close();
});

test('failures show the service\'s own messages', async (t) => {
  const collection = `web-${randomUUID()}`;
  const { page, close } = await openPage();
  await loadCollection(page, collection);
  const cases = [
    ['an id that is not 24 hexadecimal digits', 'not-an-id', 400, 'Invalid product ID'],
    ['an id of 25 digits', `${MISSING_ID}0`, 400, 'Invalid product ID'],
    ['an id that names nothing', MISSING_ID, 404, 'Product not found'],
  ];
  for (const [name, id, code, message] of cases) {
    await t.test(name, async () => {
      await page.fill('#open-id', '');
      await page.fill('#open-id', id);
      await page.click('#open button');
      await expectMessage(page, code, message);
      assert.equal(await page.isVisible('#detail'), false);
    });
  }
  await t.test('a service that does not answer', async () => {
    await page.fill('#service', 'http://127.0.0.1:9');
    await page.click('#source button[type=submit]');
    await expectMessage(page, '—', /^No answer from http:\/\/127\.0\.0\.1:9: /);
  });
  await close();
});

test('a page with products and one opened by id (the README\'s screenshot)', async () => {
  const collection = 'kitchen';
  const products = [
    { name: 'Kettle', brand: 'Boil & Co', price: 34.9, description: 'Stainless steel, 1.7 l', stock: 12 },
    { name: 'Teapot', brand: 'Clayworks', price: 22, description: 'Glazed stoneware', stock: 5 },
    { name: 'Mug', brand: 'Clayworks', price: 7.5, description: 'Speckled, 350 ml', stock: 48 },
  ];
  const ids = [];
  for (const product of products) {
    const response = await fetch(`${SERVICE}/create?collection=${collection}`, { method: 'POST', body: JSON.stringify(product) });
    assert.equal(response.status, 201);
    ids.push((await response.json()).id);
  }
  const { page, close } = await openPage();
  await loadCollection(page, collection);
  for (const id of ids) await row(page, id).waitFor();
  await page.fill('#open-id', ids[1]);
  await page.click('#open button');
  await expectMessage(page, 200, `Opened ${ids[1]}`);
  assert.match(await page.locator('#detail').textContent(), /Teapot/);
  fs.mkdirSync(path.dirname(SCREENSHOT), { recursive: true });
  await page.screenshot({ path: SCREENSHOT, fullPage: true });
  await close();
});

test('a stopped database shows the service\'s failure messages', async () => {
  const { page, close } = await openPage();
  await loadCollection(page, `web-${randomUUID()}`);
  await db.stop();
  await page.click('#source button[type=submit]');
  await expectMessage(page, 500, 'Failed to fetch products');
  await fillEditor(page, { name: 'Lost', price: '1', stock: '1' });
  await expectMessage(page, 500, 'Failed to create product');
  await close();
});
