// Large catalogues in the page: search, sort by every column and paging over a loaded list, and
// a catalogue of 10,000 products loaded, searched and sorted, with the times printed. Each step
// keeps the page busy for some milliseconds (about 20 at most on an idle machine); one that holds
// it for BUSY_SECONDS has frozen it for its user (a page of all 10,000 rows takes 1 to 1.7 s).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import {
  withServers, openPage, loadCollection, createAll, insertDirectly, catalogueOf, tableTexts,
} from './browser.mjs';

const running = withServers();
const BUSY_SECONDS = 1;
const COLUMNS = ['id', 'name', 'brand', 'price', 'description', 'stock'];
const collator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });
const order = (column) => (['price', 'stock'].includes(column)
  ? (a, b) => Number(a) - Number(b)
  : (a, b) => collator.compare(a, b));

async function range(page) {
  return page.textContent('#range');
}

test('search, sort and paging over a loaded catalogue', async (t) => {
  const collection = `web-large-${randomUUID()}`;
  const products = catalogueOf(120);
  const ids = await createAll(collection, products);
  const { page, close } = await openPage(running.browser);
  await loadCollection(page, collection);

  await t.test('pages of 50, then of 25', async () => {
    assert.equal(await range(page), '1–50 of 120');
    assert.equal(await page.isDisabled('#previous'), true);
    const first = await tableTexts(page);
    await page.click('#next');
    assert.equal(await range(page), '51–100 of 120');
    await page.click('#next');
    assert.equal(await range(page), '101–120 of 120');
    assert.equal(await page.isDisabled('#next'), true);
    const last = await tableTexts(page);
    assert.equal(last.length, 20);
    await page.click('#previous');
    await page.click('#previous');
    assert.deepEqual(await tableTexts(page), first);
    // Every product is on exactly one page.
    const seen = new Set();
    await page.selectOption('#page-size', '25');
    for (let index = 0; index < 5; index++) {
      for (const [id] of await tableTexts(page)) seen.add(id);
      if (index < 4) await page.click('#next');
    }
    assert.equal(await range(page), '101–120 of 120');
    assert.deepEqual([...seen].sort(), [...ids].sort());
    await page.selectOption('#page-size', '50');
  });

  for (const column of COLUMNS) {
    await t.test(`sorted by ${column}, both ways`, async () => {
      const index = COLUMNS.indexOf(column);
      const header = page.locator(`#products th[data-column=${column}]`);
      for (const direction of ['ascending', 'descending']) {
        await header.locator('button').click();
        assert.equal(await header.getAttribute('aria-sort'), direction);
        const values = [];
        for (let pageIndex = 0; pageIndex < 3; pageIndex++) {
          values.push(...(await tableTexts(page)).map((texts) => texts[index]));
          if (pageIndex < 2) await page.click('#next');
        }
        await page.click('#previous');
        await page.click('#previous');
        const expected = values.slice().sort(order(column));
        if (direction === 'descending') expected.reverse();
        assert.deepEqual(values, expected);
        assert.equal(values.length, 120);
      }
    });
  }

  await t.test('search by text and by id, with the pages following', async () => {
    const named = products.filter((product) => /teapot/i.test(`${product.name}\n${product.brand}\n${product.description}`));
    assert.ok(named.length > 0 && named.length < 50, `${named.length} teapots in the catalogue`);
    await page.fill('#search', 'TEAPOT');
    const rows = await tableTexts(page);
    assert.deepEqual(rows.map((texts) => texts[1]).sort(), named.map((product) => product.name).sort());
    assert.equal(await range(page), `1–${named.length} of ${named.length} matching (120 loaded)`);

    await page.fill('#search', ids[42]);
    assert.deepEqual((await tableTexts(page)).map((texts) => texts[0]), [ids[42]]);

    await page.fill('#search', 'no such thing anywhere');
    assert.equal(await page.locator('#products tbody tr').count(), 0);
    assert.equal(await page.isVisible('#no-match'), true);

    await page.fill('#search', '');
    assert.equal(await range(page), '1–50 of 120');
    assert.equal(await page.isVisible('#no-match'), false);
  });
  await close();
});

test('a catalogue of 10,000 products loads, searches and sorts without holding up the page', async (t) => {
  const collection = `web-10k-${randomUUID()}`;
  const count = 10000;
  let started = performance.now();
  insertDirectly(collection, catalogueOf(count));
  t.diagnostic(`stored ${count} products in ${Math.round(performance.now() - started)} ms`);

  const { page, close } = await openPage(running.browser);
  started = performance.now();
  await loadCollection(page, collection);
  const endToEnd = performance.now() - started;
  assert.equal(await range(page), '1–50 of 10,000');
  assert.equal(await page.locator('#products tbody tr').count(), 50);
  const [load, render] = await page.evaluate(() => ['catalogue:load', 'catalogue:render']
    .map((name) => performance.getEntriesByName(name)[0].duration));
  t.diagnostic(`load to render of ${count} products: ${load.toFixed(0)} ms in the page (request, ` +
               `answer, parse, render; ${render.toFixed(0)} ms of it on the list after the answer), ` +
               `${endToEnd.toFixed(0)} ms from the click as the test saw it`);
  assert.ok(render < BUSY_SECONDS * 1000, `the list of ${count} products took ${render.toFixed(0)} ms to render`);

  // Searches and sorts run on the input or click itself: the event's dispatch and the layout of
  // the rows it leaves (forced by reading a size) are the time the page is busy with them.
  const timed = (action) => page.evaluate((what) => {
    const before = performance.now();
    if (what.search !== undefined) {
      const search = document.querySelector('#search');
      search.value = what.search;
      search.dispatchEvent(new Event('input'));
    } else {
      document.querySelector(`#products th[data-column=${what.sort}] button`).click();
    }
    document.querySelector('#products').getBoundingClientRect();
    return { ms: performance.now() - before, range: document.querySelector('#range').textContent };
  }, action);
  const bounded = (what, ms) => assert.ok(ms < BUSY_SECONDS * 1000, `${what} kept the page busy ${ms.toFixed(0)} ms`);
  for (const query of ['kettle', 'deluxe teapot', 'walnut', '']) {
    const { ms, range: shown } = await timed({ search: query });
    t.diagnostic(`search "${query}": ${ms.toFixed(1)} ms, ${shown}`);
    bounded(`search "${query}"`, ms);
    if (query === '') assert.equal(shown, '1–50 of 10,000');
    else assert.match(shown, / matching \(10,000 loaded\)$/);
  }
  for (const column of ['price', 'name', 'stock', 'description']) {
    const { ms } = await timed({ sort: column });
    t.diagnostic(`sort by ${column}: ${ms.toFixed(1)} ms`);
    bounded(`sort by ${column}`, ms);
  }
  const descriptions = (await tableTexts(page)).map((texts) => texts[4]);
  assert.deepEqual(descriptions, descriptions.slice().sort(order('description')), 'the last sort holds');
  await close();
});
