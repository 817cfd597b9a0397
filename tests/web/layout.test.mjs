// The page at the widths people use, from a phone to a wide screen, with a realistic catalogue
// loaded and a product opened: nothing scrolls sideways, nothing is pushed off-screen and no
// number is broken over two lines. A screenshot per width goes to build/web/, and the README's
// screenshot is taken here too.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import fs from 'node:fs';
import { withServers, openPage, loadCollection, expectMessage, createAll, catalogueOf, WEB_BUILD } from './browser.mjs';

const WIDTHS = [360, 768, 1024, 1280, 1920];
const SCREENSHOT = process.env.SCREENSHOT_PATH || path.join(WEB_BUILD, 'screenshot.png');
const running = withServers();

// What sticks out to the right of the viewport: the document's own width, and every element
// whose box ends past the right edge (a panel pushed off-screen). Visually hidden text is 1 px.
function overflow(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const outside = [...document.querySelectorAll('body *')]
      .filter((node) => node.getClientRects().length && node.getBoundingClientRect().right > width + 0.5)
      .map((node) => `${node.tagName.toLowerCase()}${node.id ? `#${node.id}` : ''}${node.className ? `.${node.className}` : ''}`);
    return { scrollWidth: document.documentElement.scrollWidth, width, outside };
  });
}

// The price and stock cells of up to ten characters whose text takes more than one line
// ("318.8" over "2" reads as two numbers), and the texts of all cells looked at.
function brokenNumbers(page) {
  return page.$$eval('#products tbody td.number', (cells) => ({
    cells: cells.length,
    texts: cells.map((cell) => cell.textContent),
    broken: cells.filter((cell) => cell.textContent.length <= 10).flatMap((cell) => {
      const text = document.createRange();
      text.selectNodeContents(cell);
      const lines = new Set([...text.getClientRects()].map((line) => Math.round(line.top)));
      return lines.size === 1 ? [] : [`${cell.textContent} on ${lines.size} lines`];
    }),
  }));
}

test('no width scrolls sideways or breaks a number, with a catalogue loaded and a product opened', async (t) => {
  const collection = 'layout';
  // Among the first rows, a price and a stock of ten characters, which stay whole too, and the
  // longest numbers, which may break but must not push the table off the screen.
  const products = catalogueOf(120);
  Object.assign(products[1], { price: 1234567.89, stock: -123456789 });
  Object.assign(products[2], { price: 1.7976931348623157e308, stock: -9007199254740991 });
  const ids = await createAll(collection, products);
  fs.mkdirSync(WEB_BUILD, { recursive: true });
  for (const width of WIDTHS) {
    await t.test(`${width} px`, async () => {
      const { page, close } = await openPage(running.browser, { width, height: 900 });
      await loadCollection(page, collection);
      await page.fill('#open-id', ids[7]);
      await page.click('#open button');
      await expectMessage(page, 200, `Opened ${ids[7]}`);
      assert.equal(await page.locator('#products tbody tr').count(), 50, 'one page of rows');
      const found = await overflow(page);
      await page.screenshot({ path: path.join(WEB_BUILD, `width-${width}.png`) });
      assert.deepEqual(found.outside, [], `elements past the right edge at ${width} px`);
      assert.ok(found.scrollWidth <= found.width, `document ${found.scrollWidth} px wide in a ${found.width} px window`);
      const numbers = await brokenNumbers(page);
      assert.equal(numbers.cells, 100, 'a price and a stock cell in each row');
      for (const text of ['-123456789', '-9007199254740991']) assert.ok(numbers.texts.includes(text), `${text} shown`);
      assert.deepEqual(numbers.broken, [], `numbers broken over lines at ${width} px`);
      for (const selector of ['#editor', '#open', '#products', '#search']) {
        assert.equal(await page.isVisible(selector), true, `${selector} at ${width} px`);
      }
      await close();
    });
  }
});

test('a page with products and one opened by id (the README\'s screenshot)', async () => {
  const collection = 'kitchen';
  const ids = await createAll(collection, [
    { name: 'Kettle', brand: 'Boil & Co', price: 34.9, description: 'Stainless steel, 1.7 l', stock: 12 },
    { name: 'Teapot', brand: 'Clayworks', price: 22, description: 'Glazed stoneware', stock: 5 },
    { name: 'Mug', brand: 'Clayworks', price: 7.5, description: 'Speckled, 350 ml', stock: 48 },
  ], 1);
  const { page, close } = await openPage(running.browser, { width: 1280, height: 720 });
  await loadCollection(page, collection);
  await page.click('#products th[data-column=price] button');
  await page.fill('#open-id', ids[1]);
  await page.click('#open button');
  await expectMessage(page, 200, `Opened ${ids[1]}`);
  assert.match(await page.locator('#detail').textContent(), /Teapot/);
  fs.mkdirSync(path.dirname(SCREENSHOT), { recursive: true });
  await page.screenshot({ path: SCREENSHOT, fullPage: true });
  await close();
});
