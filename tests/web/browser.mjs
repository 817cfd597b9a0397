// What the browser tests share: the processes they run against, headless Chromium, a fresh page
// that records its console errors and pre-flights, the page's message line and table, and
// catalogues made through the service.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { REPO, SERVICE, PAGE, database, service, staticPages } from './servers.mjs';

const require = createRequire(path.join(REPO, 'tools/package.json'));
const { chromium } = require('playwright-core');

export const WEB_BUILD = path.join(REPO, 'build/web');

// Starts the database stand-in, the service, the page's server and the browser for the calling
// test file, and stops them after it. `running.db` may be stopped and replaced by a test.
export function withServers() {
  const running = {};
  before(async () => {
    running.db = await database().start();
    running.server = await service().start();
    running.pages = await staticPages().start();
    running.browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: ['--no-sandbox', '--disable-background-networking', '--disable-gpu', '--disable-quic'],
    });
  });
  // Stops every process even when a stop fails (the service's must end with status 0).
  after(async () => {
    await running.browser?.close();
    const failures = [];
    for (const process of [running.pages, running.server, running.db]) {
      await process?.stop().catch((error) => failures.push(error));
    }
    assert.doesNotMatch(running.server.output(), /AddressSanitizer|LeakSanitizer|runtime error:/);
    if (failures.length) throw failures[0];
  });
  return running;
}

// A fresh page (own storage) of the given width, with the CDP record of its pre-flight requests
// (Chromium does not show them to page.on('request')) and of its console errors. close() fails
// the test when the console had an error that `allowed` does not match.
export async function openPage(browser, { width = 1280, height = 800, allowed = [] } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  const errors = [];
  page.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
  page.on('pageerror', (error) => errors.push(error.message));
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
  const close = async () => {
    await context.close();
    const unexpected = errors.filter((text) => !allowed.some((pattern) => pattern.test(text)));
    assert.deepEqual(unexpected, [], 'console errors');
  };
  return { page, preflights: () => [...preflights.values()], close };
}

// Chromium logs every answer of 400 and above as a console error: tests that provoke them allow these.
export const FAILED_ANSWER = /^Failed to load resource: the server responded with a status of (400|404|500)/;
export const NO_ANSWER = /^Failed to load resource: net::ERR_CONNECTION_REFUSED/;

export async function loadCollection(page, collection) {
  await page.fill('#collection', collection);
  await page.click('#source button[type=submit]');
  await expectMessage(page, 200, /products?$/);
}

// Waits for the message line to show the answer's status and text.
export async function expectMessage(page, code, text) {
  const line = page.locator('#message:not(.pending)');
  await line.locator('.code', { hasText: String(code) }).waitFor({ timeout: 15000 });
  const shown = await line.locator('.text').textContent();
  if (text instanceof RegExp) assert.match(shown, text);
  else assert.equal(shown, text);
}

export async function fillEditor(page, product, submit = (p) => p.click('#save')) {
  for (const [field, value] of Object.entries(product)) await page.fill(`#editor [name=${field}]`, value);
  await submit(page);
}

export function row(page, id) {
  return page.locator(`#products tbody tr[data-id="${id}"]`);
}

export async function rowTexts(page, id) {
  return (await row(page, id).locator('td').allTextContents()).slice(0, 6);
}

// The six texts of every row on the current page of the table.
export async function tableTexts(page) {
  return page.$$eval('#products tbody tr', (rows) =>
    rows.map((tr) => [...tr.cells].slice(0, 6).map((td) => td.textContent)));
}

export async function fetchStored(collection, id) {
  const url = `${SERVICE}/get?id=${id}&collection=${encodeURIComponent(collection)}`;
  const response = await fetch(url);
  return { status: response.status, text: await response.text() };
}

export async function listStored(collection) {
  const response = await fetch(`${SERVICE}/products?collection=${encodeURIComponent(collection)}`);
  assert.equal(response.status, 200);
  return (await response.json()) ?? [];
}

// Creates the products through the service, a few at a time; gives back their ids in order.
export async function createAll(collection, products, concurrency = 8) {
  const ids = new Array(products.length);
  let next = 0;
  const worker = async () => {
    while (next < products.length) {
      const index = next++;
      const response = await fetch(`${SERVICE}/create?collection=${encodeURIComponent(collection)}`,
                                   { method: 'POST', body: JSON.stringify(products[index]) });
      assert.equal(response.status, 201, await response.clone().text());
      ids[index] = (await response.json()).id;
    }
  };
  await Promise.all(Array.from({ length: concurrency }, worker));
  return ids;
}

// Stores the products straight into the database in one batch, as the service stores them
// (price a double, stock a 64-bit integer). For large catalogues: the database stand-in takes
// over a second per single insert into a collection of thousands.
export function insertDirectly(collection, products) {
  const script = `
import json, sys
import bson, pymongo
products = json.load(sys.stdin)
documents = [{**p, "price": float(p["price"]), "stock": bson.int64.Int64(p["stock"])} for p in products]
pymongo.MongoClient("mongodb://127.0.0.1:27017")["rozavuvada_vora"][sys.argv[1]].insert_many(documents)
`;
  execFileSync('/usr/bin/python3', ['-c', script, collection], { input: JSON.stringify(products) });
}

// A realistic catalogue of `count` products, the same on every run: names, brands and
// descriptions of every length (one long unbroken part number among them), prices with and
// without cents.
export function catalogueOf(count) {
  const things = ['Kettle', 'Teapot', 'Mug', 'Desk lamp', 'Chair', 'Notebook', 'Backpack', 'Headphones',
                  'Water bottle', 'Frying pan', 'Cutting board', 'Umbrella', 'Bicycle bell', 'Wall clock'];
  const qualities = ['', 'Compact ', 'Deluxe ', 'Travel ', 'Professional ', 'Eco ', 'Heavy-duty '];
  const brands = ['Boil & Co', 'Clayworks', 'Lumo', 'Northwind Outfitters', 'Ämber', 'K', 'Studio Fernández-Hughes'];
  const words = 'sturdy light brushed steel oak walnut recycled glazed stoneware waterproof quiet warm bright'.split(' ');
  let seed = 12345;
  const random = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return Math.floor(seed / 65536) % n; };
  return Array.from({ length: count }, (_, index) => {
    const description = Array.from({ length: random(30) }, () => words[random(words.length)]).join(' ');
    return {
      name: `${qualities[random(qualities.length)]}${things[random(things.length)]} ${index + 1}`,
      brand: brands[random(brands.length)],
      price: random(4) === 0 ? random(200) : random(100000) / 100,
      description: index === 7 ? `Part number ${'X'.repeat(20)}-${'9'.repeat(24)}` : description,
      stock: random(500),
    };
  });
}
