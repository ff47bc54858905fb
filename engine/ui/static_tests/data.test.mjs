// The Data tab against a real node: the rail, structure cards, SQL and filter queries with
// their exports, the filter builder's posted filter, saved filters and the ERD view.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { launch, screenshot } from '../../../tests/support/pages/browser.mjs';
import { BUILDER, BUILT } from './filter_cases.mjs';
import { startNode } from './harness.mjs';
import { openPage, settle, stub } from './page.mjs';

const PROBE = '<img src=x onerror=alert(1)>';
const HOSTILE = '<b>x';
const SHELL = ['/', '/api/status', '/api/transfers'];

let node;
let browser;

before(async () => {
  node = await startNode();
  browser = await launch();
  await node.post('/api/doc/put', { collection: HOSTILE, documents: [{ _id: 'p', [PROBE]: PROBE, nested: { a: [1, 2] } }] });
  await node.post('/api/doc/put', { collection: 'shop.customers', documents: [{ _id: 'c1', name: 'Ada' }] });
  await node.post('/api/doc/put', { collection: 'shop.orders', documents: [{ _id: 'o1', customer_id: 'c1', total: 3 }] });
  await node.post('/api/ingest', { group: 'g', topic: 't', target: 'shop.sales', mode: 'table',
    records: [{ partition: 0, offset: 0, doc: { id: 1, amount: 5 } }] });
});

after(async () => {
  await browser?.close();
  await node?.stop();
});

async function open(fragment = '#data') {
  const page = await openPage(browser, node, { fragment });
  page.dialogs = [];
  page.answers = [];
  page.on('dialog', (dialog) => {
    page.dialogs.push(dialog.type() + ': ' + dialog.message());
    if (dialog.type() === 'prompt' && page.answers.length) dialog.accept(page.answers.shift());
    else dialog.dismiss();
  });
  return page;
}

const rail = (page, name) => page.locator('#data-rail button').filter({ has: page.locator('.label', { hasText: new RegExp('^' +
  name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '$') }) });

async function query(page, text) {
  await page.locator('#data-sql').fill(text);
  await page.locator('#data-run').click();
  await settle(page);
}

async function downloaded(page, button) {
  const [file] = await Promise.all([page.waitForEvent('download'), page.locator('#data-results button', { hasText: button }).click()]);
  return readFileSync(await file.path(), 'utf8');
}

const madeFromData = (page) => page.evaluate(() => ({
  img: document.querySelectorAll('img').length,
  b: document.querySelectorAll('#panel-data b').length,
}));

describe('data tab', () => {
  test('the rail by database; select 42 exports to CSV and JSON; a hostile column and cell stay text', async () => {
    const page = await open();
    assert.deepEqual([...new Set(page.paths.filter((p) => !SHELL.includes(p)))], ['/api/tables']);
    assert.deepEqual(await page.locator('#data-rail .db > h4').allTextContents(), ['main', 'shop']);
    assert.deepEqual(await page.locator('#data-rail .db').nth(1).locator('.label').allTextContents(),
      ['shop.sales.table', 'shop.customers', 'shop.orders']);

    await query(page, 'select 42 as x');
    assert.deepEqual(await page.locator('#data-results th').allTextContents(), ['x']);
    assert.deepEqual(await page.locator('#data-results td').allTextContents(), ['42']);
    assert.match(await page.locator('#data-elapsed').textContent(), /^\d+\.\d s$/);
    assert.equal(await downloaded(page, 'CSV'), 'x\r\n42\r\n');
    assert.deepEqual(JSON.parse(await downloaded(page, 'JSON')), [{ x: 42 }]);

    await query(page, `select '${PROBE}' as "${PROBE}", 'a,"b"' as q`);
    assert.deepEqual(await page.locator('#data-results th').allTextContents(), [PROBE, 'q']);
    assert.deepEqual(await page.locator('#data-results td').allTextContents(), [PROBE, 'a,"b"']);
    assert.equal(await downloaded(page, 'CSV'), `${PROBE},q\r\n${PROBE},"a,""b"""\r\n`);

    await query(page, 'select * from nowhere_at_all');
    assert.match(await page.locator('#data-results .error').textContent(), /nowhere_at_all/);
    // Distinct queries, newest first.
    await query(page, 'select 42 as x');
    assert.deepEqual((await page.locator('#data-recent button').allTextContents()).slice(0, 3),
      ['select 42 as x', 'select * from nowhere_at_all', `select '${PROBE}' as "${PROBE}", 'a,"b"' as q`]);
    assert.equal(await page.locator('#data-recent button').count(), 3);
    assert.deepEqual(await madeFromData(page), { img: 0, b: 0 });
    assert.deepEqual(page.dialogs, []);
    await page.close();
  });

  test('a failing tables route shows its text in the rail, with no uncaught error', async () => {
    const errors = browser.errors.length;
    for (const [status, reply, shown] of [[500, { error: 'catalogue unreadable' }, 'catalogue unreadable'],
      [500, 'not json', 'HTTP 500'], [200, { error: 'no tables here' }, 'no tables here']]) {
      const page = await browser.newPage();
      await stub(page, '/api/tables', reply, status);
      await page.goto(node.url + '#data');
      await page.locator('#data-rail .error').waitFor();
      assert.equal(await page.locator('#data-rail .error').textContent(), shown);
      await page.close();
    }
    assert.deepEqual(browser.errors.slice(errors), []);
  });

  test('a collection: its structure from a sample, documents as expandable JSON, all as text', async () => {
    const page = await open();
    await rail(page, HOSTILE).click();
    await settle(page);
    assert.equal(await page.locator('#data-structure h3').textContent(), HOSTILE);
    assert.deepEqual(await page.locator('#data-structure .fields .tag').allTextContents(), ['_id', PROBE, 'nested']);
    await page.locator('#data-run').click();
    await settle(page);
    const cell = page.locator('#data-results td.structured');
    await cell.locator('button.fold').click();
    assert.deepEqual(JSON.parse(await cell.locator('pre.json').textContent()), { _id: 'p', [PROBE]: PROBE, nested: { a: [1, 2] } });
    await screenshot(page, 'data-query');
    assert.deepEqual(await madeFromData(page), { img: 0, b: 0 });
    await page.close();
  });

  test('a table: its schema, and the holders a node without a DHT reports', async () => {
    const page = await open();
    await rail(page, 'shop.sales.table').click();
    await settle(page);
    assert.equal(await page.locator('#data-holders .status').textContent(), 'no holders known (no DHT here)');
    assert.match(await page.locator('#data-sql').inputValue(), /^SELECT \* FROM ".+" LIMIT 100$/);
    await page.locator('#data-run').click();
    await settle(page);
    assert.ok((await page.locator('#data-results th').allTextContents()).includes('amount'));
    await page.close();
  });

  test('the builder posts exactly the filter it shows, read from the request', async () => {
    const page = await open();
    await rail(page, 'shop.orders').click();
    await settle(page);
    const posted = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/sql') posted.push(r.postDataJSON());
    });
    const builder = page.locator('#data-builder');
    for (const [gi, group] of BUILDER.groups.entries()) {
      await builder.getByRole('button', { name: '+ group' }).click();
      const g = builder.locator('.group').nth(gi);
      if (group.negate) await g.getByLabel('not').check();
      for (const [ci, c] of group.conditions.entries()) {
        if (ci) await g.getByRole('button', { name: '+ condition' }).click();
        const row = g.locator('.condition').nth(ci);
        await row.getByLabel('field').fill(c.field);
        await row.getByLabel('operator').selectOption(c.op);
        await row.getByLabel('value').fill(c.value);
      }
    }
    await builder.getByLabel('groups join').selectOption(BUILDER.join);
    await builder.getByRole('button', { name: 'use filter' }).click();
    await settle(page);
    assert.deepEqual(posted, [{ collection: 'shop.orders', filter: BUILT }]);
    assert.deepEqual(JSON.parse(await page.locator('#data-sql').inputValue()), BUILT);
    await page.close();
  });

  test('a saved filter round-trips through the node, and falls back to this browser when the route fails', async () => {
    const page = await open();
    await rail(page, 'shop.orders').click();
    await settle(page);
    await page.locator('#data-sql').fill('{"total":3}');
    page.answers.push(PROBE);
    await page.getByRole('button', { name: 'save filter' }).click();
    await settle(page);
    assert.deepEqual((await node.get('/api/filters?collection=shop.orders')).filters,
      [{ name: PROBE, filter: '{"total":3}', collection: 'shop.orders' }]);
    assert.equal(await page.locator('#data-filters .saved .name').textContent(), PROBE);
    await page.locator('#data-sql').fill('{}');
    await page.locator('#data-filters .saved .name').click();
    assert.equal(await page.locator('#data-sql').inputValue(), '{"total":3}');

    await stub(page, '/api/filters', { error: 'documents are not supported here' }, 500);
    await rail(page, 'shop.customers').click();
    await settle(page);
    assert.match(await page.locator('#data-filters').textContent(), /saved in this browser/);
    await page.locator('#data-sql').fill('{"name":"Ada"}');
    page.answers.push('ada');
    await page.getByRole('button', { name: 'save filter' }).click();
    await settle(page);
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('lirso.filters.v1'))),
      { 'shop.customers': [{ name: 'ada', filter: '{"name":"Ada"}' }] });
    assert.deepEqual(await page.locator('#data-filters .saved .name').allTextContents(), ['ada']);
    await page.getByRole('button', { name: 'delete filter' }).click();
    await settle(page);
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('lirso.filters.v1'))), { 'shop.customers': [] });
    assert.deepEqual(await madeFromData(page), { img: 0, b: 0 });
    await page.close();
  });

  test('ERD: boxes with their columns, a flow, an inferred join, switches, and a dragged box kept after a reload', async () => {
    const { nodes } = await node.get('/api/graph');
    const member = (c) => nodes.find((n) => n.kind === 'member' && String(n.parent).replace(/\.collection$/, '') === c);
    await node.post('/api/link', { from: member('shop.orders').hash, to: member('shop.customers').hash, type: 'feeds' });
    const page = await open('#data/erd');
    await page.locator('#erd-svg .box').first().waitFor();
    await settle(page);
    assert.deepEqual([...new Set(page.paths.filter((p) => !SHELL.includes(p)))].sort(),
      ['/api/doc/sample', '/api/graph', '/api/tables']);
    const titles = await page.locator('#erd-svg .box .title').allTextContents();
    assert.deepEqual([...titles].sort(), [HOSTILE, 'shop.customers', 'shop.orders', 'shop.sales.table'].sort());
    const orders = page.locator('#erd-svg .box[data-id="collection:shop.orders"]');
    assert.deepEqual(await orders.locator('.column').allTextContents(), ['_id', 'customer_id', 'total']);
    assert.equal(await page.locator('#erd-svg .join').count(), 1);
    assert.equal(await page.locator('#erd-svg .join text').textContent(), 'customer_id');
    assert.deepEqual(await page.locator('#erd-svg .flow').evaluateAll((gs) => gs.map((g) => [g.dataset.from, g.dataset.to,
      g.textContent])), [['collection:shop.orders', 'collection:shop.customers', 'feeds']]);
    await page.getByLabel('pipeline flows').uncheck();
    assert.equal(await page.locator('#erd-svg .flow').count(), 0);
    await page.getByLabel('pipeline flows').check();
    await page.getByLabel('inferred joins').uncheck();
    assert.equal(await page.locator('#erd-svg .join').count(), 0);
    await page.getByLabel('inferred joins').check();

    const where = () => orders.getAttribute('transform');
    const before = await where();
    const box = await orders.boundingBox();
    await page.mouse.move(box.x + 20, box.y + 10);
    await page.mouse.down();
    await page.mouse.move(box.x + 120, box.y + 210, { steps: 5 });
    await page.mouse.up();
    const moved = await where();
    assert.notEqual(moved, before);
    await screenshot(page, 'data-erd');

    await page.reload();
    await page.locator('#erd-svg .box[data-id="collection:shop.orders"]').waitFor();
    await settle(page);
    assert.equal(await where(), moved);
    const keys = await page.evaluate(() => Object.keys(localStorage));
    assert.deepEqual(keys.filter((k) => k.startsWith('erd.pos.')), ['erd.pos.corvale']);

    await page.getByRole('button', { name: 're-layout' }).click();
    assert.equal(await where(), before);
    // The copy is serialised from the drawing: the hostile name is escaped in it, not markup.
    await page.evaluate(() => { Dom.copy = (text) => { window.copied = text; }; });
    await page.getByRole('button', { name: 'copy SVG' }).click();
    const copied = await page.evaluate(() => window.copied);
    assert.match(copied, /^<svg [^>]*xmlns="http:\/\/www.w3.org\/2000\/svg"/);
    assert.match(copied, /<text class="title" x="8" y="16">&lt;b&gt;x<\/text>/);
    assert.ok(copied.includes('&lt;b&gt;x'));
    assert.deepEqual(await madeFromData(page), { img: 0, b: 0 });
    await page.close();
  });
});
