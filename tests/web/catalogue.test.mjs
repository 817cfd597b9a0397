// The front end in headless Chromium against the real service and database stand-in, the page
// served from another origin than the service: the edit flow, the service's own messages, and
// what the page does so that it never shows what is not true and a slip does no harm.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { SERVICE, database } from './servers.mjs';
import {
  withServers, openPage, loadCollection, expectMessage, fillEditor, row, rowTexts, fetchStored,
  listStored, createAll, FAILED_ANSWER, NO_ANSWER,
} from './browser.mjs';

const MISSING_ID = '65f0a1b2c3d4e5f60718293a';
const running = withServers();
const fresh = () => `web-${randomUUID()}`;

// The service's requests a page sends, by path.
function recordCalls(page) {
  const calls = [];
  page.on('request', (request) => {
    if (request.url().startsWith(SERVICE) && request.method() !== 'OPTIONS') calls.push(new URL(request.url()).pathname);
  });
  return calls;
}

test('a product is added, edited, kept across a reload and deleted after confirmation, with real pre-flights', async () => {
  const collection = fresh();
  const { page, preflights, close } = await openPage(running.browser);
  await loadCollection(page, collection);
  assert.equal(await page.isVisible('#empty'), true, 'a null list reads as an empty catalogue');

  await fillEditor(page, { name: 'Desk lamp', brand: 'Lumo', price: '19.5', description: 'Brass & <glass>', stock: '3' });
  await expectMessage(page, 201, /^Added [0-9a-f]{24}$/);
  const id = (await page.locator('#message .text').textContent()).slice('Added '.length);
  assert.deepEqual(await rowTexts(page, id), [id, 'Desk lamp', 'Lumo', '19.5', 'Brass & <glass>', '3']);
  assert.equal(await page.isVisible('#empty'), false);

  await row(page, id).getByRole('button', { name: 'Edit', exact: true }).click();
  assert.equal(await page.inputValue('#editor [name=price]'), '19.5');
  // A stock beyond 2^53 and a price with every digit kept: nothing is rounded on the way.
  await fillEditor(page, { name: 'Desk lamp XL', price: '0.30000000000000004', stock: '9007199254740993' });
  await expectMessage(page, 200, `Saved ${id}`);

  await page.reload();
  await row(page, id).waitFor();
  assert.deepEqual(await rowTexts(page, id),
                   [id, 'Desk lamp XL', 'Lumo', '0.30000000000000004', 'Brass & <glass>', '9007199254740993']);
  assert.match((await fetchStored(collection, id)).text, /"name":"Desk lamp XL".*"stock":9007199254740993/);

  // Delete only asks; Keep takes it back; the second answer deletes.
  const button = (name) => row(page, id).getByRole('button', { name, exact: true });
  await button('Delete').click();
  await button('Keep').click();
  await button('Delete').click();
  assert.equal((await fetchStored(collection, id)).status, 200, 'nothing deleted before the confirmation');
  await button('Yes, delete').click();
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

// Not last on purpose: the tests after it show that it leaves a running database behind.
test('with the database stopped the service\'s failures are shown and the old list is marked out of date', async () => {
  const collection = fresh();
  const [id] = await createAll(collection, [{ name: 'Before the stop', price: 3, stock: 3 }]);
  const { page, close } = await openPage(running.browser, { allowed: [FAILED_ANSWER] });
  await loadCollection(page, collection);
  assert.equal(await page.isVisible('#stale'), false);
  await running.db.stop();
  try {
    await page.click('#source button[type=submit]');
    await expectMessage(page, 500, 'Failed to fetch products');
    assert.match(await page.locator('#stale').innerText(), new RegExp(`^Out of date: this is "${collection}" as loaded at \\d\\d:\\d\\d:\\d\\d; the last reload failed\\.$`));
    assert.deepEqual((await rowTexts(page, id)).slice(1, 2), ['Before the stop'], 'the old rows stay, marked');
    await fillEditor(page, { name: 'Lost', price: '1', stock: '1' });
    await expectMessage(page, 500, 'Failed to create product');
  } finally {
    // The next tests find the database as they would have: running (empty, as at the start).
    running.db = await database().start();
  }
  // The service's pool finds the database again; the next successful load clears the mark.
  for (let attempt = 0; ; attempt++) {
    await page.click('#source button[type=submit]');
    await page.locator('#message:not(.pending)').waitFor({ timeout: 15000 });
    if (await page.locator('#message .code').textContent() === '200') break;
    assert.ok(attempt < 20, 'the service did not find the restarted database');
  }
  assert.equal(await page.isVisible('#stale'), false);
  await close();
});

test('failures show the service\'s own messages and clear the details they disprove', async (t) => {
  const collection = fresh();
  const [id] = await createAll(collection, [{ name: 'Shown before', price: 1, stock: 1 }]);
  const { page, close } = await openPage(running.browser, { allowed: [FAILED_ANSWER, NO_ANSWER] });
  await loadCollection(page, collection);
  const cases = [
    ['an id that is not 24 hexadecimal digits', 'not-an-id', 400, 'Invalid product ID'],
    ['an id of 25 digits', `${MISSING_ID}0`, 400, 'Invalid product ID'],
    ['an id that names nothing', MISSING_ID, 404, 'Product not found'],
  ];
  for (const [name, missing, code, message] of cases) {
    await t.test(name, async () => {
      await page.fill('#open-id', id);
      await page.click('#open button');
      await expectMessage(page, 200, `Opened ${id}`);
      assert.match(await page.locator('#detail').innerText(), /Shown before/);
      await page.fill('#open-id', missing);
      await page.click('#open button');
      await expectMessage(page, code, message);
      assert.equal(await page.isVisible('#detail'), false);
      assert.equal(await page.locator('#detail').textContent(), '', 'no detail of the earlier product is left');
    });
  }
  await t.test('a service that does not answer', async () => {
    await page.fill('#service', 'http://127.0.0.1:8099');  // nothing listens there
    await page.click('#source button[type=submit]');
    await expectMessage(page, '—', /^No answer from http:\/\/127\.0\.0\.1:8099: /);
    assert.match(await page.locator('#stale').innerText(), /^Out of date: this is ".+" as loaded at/);
  });
  await close();
});

test('a save of a product deleted meanwhile says that nothing was saved', async () => {
  const collection = fresh();
  const [id] = await createAll(collection, [{ name: 'Soon gone', brand: 'B', price: 2, stock: 2 }]);
  const { page, close } = await openPage(running.browser, { allowed: [FAILED_ANSWER] });
  await loadCollection(page, collection);
  await row(page, id).getByRole('button', { name: 'Edit', exact: true }).click();
  assert.equal((await fetch(`${SERVICE}/delete?id=${id}&collection=${collection}`, { method: 'DELETE' })).status, 204);

  await fillEditor(page, { name: 'Edited after the delete' });
  await expectMessage(page, 404, `Product not found: no product has the id ${id} any more, so nothing was saved (press Add to add it again)`);
  assert.equal((await fetchStored(collection, id)).status, 404, 'the update created nothing');
  assert.equal(await page.textContent('#save'), 'Add', 'the editor no longer edits a product that is gone');
  assert.equal(await page.inputValue('#editor [name=name]'), 'Edited after the delete', 'the texts are kept');
  await row(page, id).waitFor({ state: 'detached' });
  await close();
});

test('a double click, or a second submit while the call is pending, adds one product', async (t) => {
  const { page, close } = await openPage(running.browser);
  await t.test('a double click', async () => {
    const collection = fresh();
    await loadCollection(page, collection);
    await fillEditor(page, { name: 'Only once', price: '5', stock: '1' }, (p) => p.dblclick('#save'));
    await expectMessage(page, 201, /^Added /);
    assert.deepEqual((await listStored(collection)).map((product) => product.name), ['Only once']);
  });
  await t.test('a second submit while the create is held on its way', async () => {
    const collection = fresh();
    await loadCollection(page, collection);
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let creates = 0;
    await page.route('**/create?*', async (route) => { creates += 1; await held; await route.continue(); });
    await fillEditor(page, { name: 'Held', price: '5', stock: '1' });
    await page.waitForSelector('#save:disabled');
    // Enter does not submit while the button is disabled; requestSubmit() does, so only the
    // page's own guard keeps this submit from sending. A create is sent in the submit's own
    // dispatch, so the calls counted across it are all it sent.
    const sent = await page.$eval('#editor', (form) => {
      const fetch = window.fetch;
      let calls = 0;
      window.fetch = (...call) => { calls += 1; return fetch(...call); };
      try { form.requestSubmit(); } finally { window.fetch = fetch; }
      return calls;
    });
    release();
    assert.equal(sent, 0, 'calls sent by the second submit');
    await expectMessage(page, 201, /^Added /);
    assert.equal(await page.isEnabled('#save'), true, 'the button is back once the call is over');
    await page.unroute('**/create?*');
    assert.equal(creates, 1, 'creates sent');
    assert.deepEqual((await listStored(collection)).map((product) => product.name), ['Held']);
  });
  await close();
});

test('numbers the service would refuse are refused before sending, naming the field', async (t) => {
  const collection = fresh();
  const { page, close } = await openPage(running.browser);
  const calls = recordCalls(page);
  await loadCollection(page, collection);
  const refused = [
    ['price', '1e400', /^Price is out of range/],
    ['price', '-1.8e308', /^Price is out of range/],
    ['price', '12,5', /^Price must be a number/],
    ['stock', '9223372036854775808', /^Stock is out of range: from -9223372036854775808 to 9223372036854775807$/],
    ['stock', '-9223372036854775809', /^Stock is out of range/],
    ['stock', '2.5', /^Stock must be a whole number/],
  ];
  for (const [field, typed, message] of refused) {
    await t.test(`${field} ${typed}`, async () => {
      calls.length = 0;
      await fillEditor(page, { name: 'Out of range', price: '1', stock: '1', [field]: typed });
      await expectMessage(page, '—', message);
      assert.equal(await page.getAttribute(`#editor [name=${field}]`, 'aria-invalid'), 'true');
      assert.deepEqual(calls, [], 'nothing was sent');
    });
  }
  await t.test('the limits themselves are sent and stored', async () => {
    await fillEditor(page, { name: 'At the limits', price: '1.7976931348623157e308', stock: '9223372036854775807' });
    await expectMessage(page, 201, /^Added /);
    assert.equal(await page.getAttribute('#editor [name=stock]', 'aria-invalid'), null);
    const [stored] = await listStored(collection);
    assert.equal(stored.name, 'At the limits');
  });
  await close();
});
