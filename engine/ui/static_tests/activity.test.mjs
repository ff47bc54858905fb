// The Activity tab against a real node: the query log in bursts, the utilization route's
// failure shown in place, the Kafka and memory boxes only with content, polls only on screen.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launch, screenshot } from '../../../tests/support/pages/browser.mjs';
import { startNode } from './harness.mjs';
import { NOT_BUILT, notBuilt, openPage, runClock, setHidden, settle, stub } from './page.mjs';

const PROBE = '<img src=x onerror=alert(1)>';
const SHELL = ['/', '/api/status', '/api/transfers'];
const QUERIES = ['select 1 as a', 'select 2 as b', `select '${PROBE}' as "${PROBE}"`];

let node;
let browser;

before(async () => {
  node = await startNode();
  browser = await launch();
  for (const query of QUERIES) await node.post('/api/sql', { query });
});

after(async () => {
  await browser?.close();
  await node?.stop();
});

const open = () => openPage(browser, node, { clock: true, fragment: '#activity' });

describe('activity tab', () => {
  test('the queries newest first in one burst, the boxes hidden on an empty node, 501 shown', async () => {
    const page = await open();
    const dialogs = [];
    page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
    assert.deepEqual([...new Set(page.paths.filter((p) => !SHELL.includes(p)))].sort(),
      ['/api/kafka', '/api/memory', '/api/queries', '/api/utilization']);
    assert.ok(NOT_BUILT.includes('GET /api/utilization'));
    assert.equal(await page.locator('#activity-error').textContent(), notBuilt('GET /api/utilization'));
    assert.deepEqual(await page.locator('table.queries code.sql').allTextContents(), [...QUERIES].reverse());
    assert.equal(await page.locator('table.queries tbody.burst').count(), 1);
    assert.equal(await page.locator('#activity-kafka').isHidden(), true);
    assert.equal(await page.locator('#activity-memory').isHidden(), true);
    assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 0);
    assert.deepEqual(dialogs, []);
    await page.close();
  });

  test('bursts: a row joins the one above when its run and gap reach the burst\'s earliest start', async () => {
    const page = await open();
    const cases = [
      { name: 'apart', rows: [[10000, 0.1], [1000, 0.5]], want: [1, 1] },
      { name: 'just inside the gap', rows: [[10000, 0], [8000, 0]], want: [2] },
      { name: 'a long run reaches back', rows: [[60000, 1], [50000, 9], [1000, 0]], want: [2, 1] },
      { name: 'joins the earliest start, not the last row', rows: [[9000, 0], [7500, 0], [5600, 0]], want: [3] },
      { name: 'empty', rows: [], want: [] },
    ];
    for (const c of cases) {
      const sizes = await page.evaluate((rows) => Activity.bursts(rows.map(([started, secs]) => ({ started, secs })))
        .map((g) => g.rows.length), c.rows);
      assert.deepEqual(sizes, c.want, c.name);
    }
    await page.close();
  });

  test('the Kafka box shows once a fresh status file is written, and the memory box with its events', async () => {
    const page = await open();
    const { dir } = await node.get('/api/status');
    writeFileSync(join(dir, '.lirso', 'kafka-sink.json'), JSON.stringify({ updatedMs: Date.now(), topic: PROBE, lag: 3 }));
    const events = Array.from({ length: 20 }, (_, i) => ({ ms: Date.UTC(2030, 0, 2), op: 'recall', agent: PROBE,
      collection: 'notes', text: 'question ' + i, tokens: 40, tookMs: 5, results: 2, via: 'http', node: 'harbor' }));
    await stub(page, '/api/memory', { events });
    await stub(page, '/api/utilization', {
      intervalMs: 5000, samples: [0, 1, 2].map((i) => ({ at: Date.UTC(2030, 0, 2, 3, 0, i * 5), cpu: 20 + i, rss: 1e8,
        threads: 9, memUsed: 1, memTot: 2, duck: false, netIn: 100, netOut: 50, netOk: i < 2 })),
    });
    await runClock(page, 5000);
    assert.match(await page.locator('#activity-kafka .live').textContent(), /^live/);
    assert.equal(await page.locator('#activity-kafka tr', { hasText: 'topic' }).locator('td').textContent(), PROBE);
    assert.equal(await page.locator('#activity-memory tbody tr').count(), 15);
    assert.equal(await page.locator('#activity-memory tbody tr').first().locator('td').nth(1).textContent(), PROBE);
    assert.equal(await page.locator('#net-note').textContent(), 'no network counters in the last sample');
    assert.equal(await page.locator('#activity-error').isHidden(), true);
    await screenshot(page, 'activity');
    assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 0);
    await page.close();
  });

  test('a failing query log shows its text; polls stop on another tab and on a hidden document', async () => {
    const errors = browser.errors.length;
    for (const status of [200, 500]) {
      const failing = await open();
      await stub(failing, '/api/queries', { error: 'query log unreadable' }, status);
      await runClock(failing, 5000);
      assert.equal(await failing.locator('#activity-queries .error').textContent(), 'query log unreadable', String(status));
      await failing.close();
    }
    assert.deepEqual(browser.errors.slice(errors), []);

    const page = await open();
    const count = () => page.paths.filter((p) => p === '/api/kafka').length;
    const before = count();
    await setHidden(page, true);
    await runClock(page, 10000);
    assert.equal(count(), before);
    await setHidden(page, false);
    await settle(page);
    assert.equal(count(), before + 1);
    await page.getByRole('tab', { name: 'Files' }).click();
    await settle(page);
    await runClock(page, 10000);
    assert.equal(count(), before + 1);
    await page.close();
  });
});
