// The page at the widths people use, from a phone to a wide screen, with a realistic catalogue
// loaded and a product opened: nothing scrolls sideways and nothing is pushed off-screen. A
// screenshot per width goes to build/web/, and the README's screenshot is taken here too.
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

test('no width scrolls sideways, with a catalogue loaded and a product opened', async (t) => {
  const collection = 'layout';
  const ids = await createAll(collection, catalogueOf(120));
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
