// The page's shell against a real node: one document with its tag, the header, the tabs
// and the fragment, the request helpers, and not one request beyond the node's origin.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, before, describe, test } from 'node:test';

import { launch } from '../../../tests/support/pages/browser.mjs';
import { startNode } from './harness.mjs';
import { assertStorage, openPage, storageKeys } from './page.mjs';

const TABS = ['Files', 'Graph', 'Peers', 'Activity', 'Data', 'Stores', 'Notebooks', 'Pipelines', 'Libraries', 'Import',
  'Help'];

let node;
let browser;

before(async () => {
  node = await startNode({ peer: 'lighthouse' });
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await node?.stop();
});

const shownPanel = (page) => page.evaluate(() => [...document.querySelectorAll('main > .panel')]
  .filter((p) => !p.hidden).map((p) => p.id));

describe('page shell', () => {
  test('one document whose tag is the first 8 bytes of its SHA-256, and 304 for that tag', async () => {
    const response = await fetch(node.url);
    const body = Buffer.from(await response.arrayBuffer());
    assert.equal(response.status, 200);
    const tag = '"' + createHash('sha256').update(body).digest('hex').slice(0, 16) + '"';
    assert.equal(response.headers.get('etag'), tag);
    const html = body.toString('utf8');
    // Nothing is loaded from elsewhere, and no text is ever run as code.
    const banned = [/<script[^>]+src=/i, /<link[^>]+href="(?!data:)/i, /<img[^>]+src=/i, /@import/, /\burl\(/,
      /\beval\(/, /new Function/, /javascript:/i, /<[a-z][^>]*\son[a-z]+=/i, /innerHTML|outerHTML|insertAdjacentHTML/];
    for (const pattern of banned) assert.equal(html.match(pattern), null, String(pattern));
    const again = await fetch(node.url, { headers: { 'if-none-match': tag } });
    assert.equal(again.status, 304);
  });

  test('the header names the node and library, eleven tabs, no error, nothing but the origin', async () => {
    const guarded = await launch({ block: node.origin });
    try {
      const page = await openPage(guarded, node);
      assert.deepEqual(await page.locator('#tabs [role=tab]').allTextContents(), TABS);
      assert.match(await page.locator('#chip-node').textContent(), /^harbor :\d+$/);
      assert.equal(await page.locator('#chip-library').textContent(), 'corvale');
      assert.equal(await page.locator('#chip-peers').textContent(), '1 peer');
      for (const name of TABS) {
        await page.getByRole('tab', { name, exact: true }).click();
        await page.locator('#panel-' + name.toLowerCase()).waitFor();
      }
      assert.deepEqual(guarded.errors, []);
      // Routes not built yet answer 501, which Chromium logs; each view shows that text itself.
      assert.deepEqual(guarded.consoleErrors.filter((m) => !/status of 501/.test(m)), []);
      assert.deepEqual(guarded.foreign(node.origin), []);
      assertStorage(await storageKeys(page));
    } finally {
      await guarded.close();
    }
  });

  test('?tab= opens a tab, the fragment switches it, back and forward follow', async () => {
    const page = await openPage(browser, node, { query: '?tab=peers' });
    assert.deepEqual(await shownPanel(page), ['panel-peers']);
    assert.equal(new URL(page.url()).hash, '#peers');

    await page.goto(node.url + '?tab=files');
    await page.locator('#panel-files').waitFor();
    assert.equal(new URL(page.url()).hash, '#files');
    await page.evaluate(() => { location.hash = '#graph'; });
    await page.locator('#panel-graph').waitFor();
    await page.goBack();
    await page.locator('#panel-files').waitFor();
    await page.goForward();
    await page.locator('#panel-graph').waitFor();

    // A tab button rewrites the fragment in place: no new history entry.
    const entries = await page.evaluate(() => history.length);
    await page.getByRole('tab', { name: 'Help' }).click();
    await page.locator('#panel-help').waitFor();
    assert.equal(new URL(page.url()).hash, '#help');
    assert.equal(await page.evaluate(() => history.length), entries);
    await page.close();
  });

  test('the request helpers: JSON posts pass the node checks, failures surface their error or status', async () => {
    const page = await openPage(browser, node);
    await page.route('**/api/stub-gateway', (route) => route.fulfill({ status: 502, body: 'bad gateway' }));
    const outcome = await page.evaluate(async () => {
      const fail = (p) => p.then(() => 'resolved', (err) => err.message);
      return {
        unknown: await fail(Api.get('/api/nope')),
        unknownFile: await fail(Api.post('/api/rm', { hash: '0'.repeat(64) })),
        noJSON: await fail(Api.get('/api/stub-gateway')),
        ok: await Api.get('/api/transfers'),
        badHash: (() => { try { return Api.file('ABC'); } catch (err) { return err.message; } })(),
      };
    });
    assert.deepEqual(outcome, {
      unknown: 'no such endpoint',
      unknownFile: 'unknown file',
      noJSON: 'HTTP 502',
      ok: [],
      badHash: 'not a file hash',
    });
    await page.close();
  });
});
