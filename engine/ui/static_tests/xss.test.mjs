// Names, tags, meta and collection names replicate from peers: the page shows them as text,
// in Files, the drawer and Graph, and never makes an element or a dialog out of them.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launch } from '../../../tests/support/pages/browser.mjs';
import { startNode } from './harness.mjs';
import { openPage, row, settle } from './page.mjs';

const PROBE = '<img src=x onerror=alert(1)>';
const NAME = PROBE + '.txt';
const COLLECTION = '<b>x';

let node;
let browser;

before(async () => {
  node = await startNode();
  browser = await launch();
  const { hash } = await node.add(NAME, 'probe\n');
  await node.post('/api/file/' + hash + '/tags', { add: [PROBE] });
  await node.post('/api/file/' + hash + '/meta', { set: { [PROBE]: PROBE } });
  await node.post('/api/doc/put', { collection: COLLECTION, documents: [{ _id: 'p', v: PROBE }] });
});

after(async () => {
  await browser?.close();
  await node?.stop();
});

// Nothing in the document was made from the data.
const madeFromData = (page) => page.evaluate(() => ({
  img: document.querySelectorAll('img[src="x"], img[src$="/x"]').length,
  b: document.querySelectorAll('b').length,
  handlers: [...document.querySelectorAll('*')].filter((e) => [...e.attributes].some((a) => a.name.startsWith('on'))).length,
}));

describe('data shown as text', () => {
  test('a hostile name, tag, meta and collection name render literally in Files, drawer and Graph', async () => {
    const page = await openPage(browser, node);
    const dialogs = [];
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      dialog.dismiss();
    });

    await row(page, NAME).waitFor();
    assert.equal(await page.locator('#files-list .row.file .tag').first().textContent(), PROBE);

    await row(page, NAME).click();
    await page.locator('#drawer-name').filter({ hasText: NAME }).waitFor();
    await settle(page);
    assert.equal(await page.locator('#drawer-name').textContent(), NAME);
    assert.equal(await page.locator('#drawer .tag').first().evaluate((t) => t.firstChild.textContent), PROBE);
    assert.equal(await page.locator('#drawer table.meta th').textContent(), PROBE);
    assert.equal(await page.locator('#drawer table.meta td input').inputValue(), PROBE);
    await page.keyboard.press('Escape');

    await page.locator('#files-rail [data-kind=collection]').click();
    assert.match(await page.locator('#files-list .row.group .name').textContent(), /<b>x/);

    await page.getByRole('tab', { name: 'Graph' }).click();
    await page.locator('#graph-svg .node text').filter({ hasText: NAME }).waitFor();
    await page.locator('#graph-rail [data-kind=collection]').click();
    await page.locator('#graph-svg .node text').filter({ hasText: COLLECTION }).waitFor();

    assert.deepEqual(await madeFromData(page), { img: 0, b: 0, handlers: 0 });
    assert.deepEqual(dialogs, []);
    await page.close();
  });
});
