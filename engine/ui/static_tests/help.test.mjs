// The Help tab against a real node: its six views by fragment, the routes each reads, and
// the debug view following the log from its last `next`, all of it as text.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launch, screenshot } from '../../../tests/support/pages/browser.mjs';
import { startNode } from './harness.mjs';
import { NOT_BUILT, notBuilt, openPage, runClock, settle, stub } from './page.mjs';

const PROBE = '<img src=x onerror=alert(1)>';
const SHELL = ['/', '/api/status', '/api/transfers'];
const VIEWS = {
  claude: { text: /claude mcp add 'corvale' .* mcp /, reads: [] },
  clients: { text: /curl -s http:\/\/127\.0\.0\.1:\d+\/api\/sql/, reads: [] },
  kafka: { text: /\/api\/ingest/, reads: [] },
  scaling: { text: /How a library scales/, reads: [] },
  debug: { text: /GET \/api\/debug is not built yet/, reads: ['/api/debug', '/api/jobs', '/api/log'] },
  // The harness sets no engine version, which is not the marked unstamped "dev".
  about: { text: /versionunknownnodeharborlibrarycorvale/, reads: [] },
};

let node;
let browser;

before(async () => {
  node = await startNode();
  browser = await launch({ block: node.origin });
});

after(async () => {
  await browser?.close();
  await node?.stop();
});

describe('help tab', () => {
  test('each view opens by its fragment, reads only its routes, and nothing external is asked for', async () => {
    for (const [view, want] of Object.entries(VIEWS)) {
      const page = await openPage(browser, node, { fragment: '#help/' + view });
      assert.match(await page.locator('#help-body').textContent(), want.text, view);
      assert.equal(await page.locator('#help-views .view.on').getAttribute('data-view'), view);
      assert.deepEqual([...new Set(page.paths.filter((p) => !SHELL.includes(p)))].sort(), want.reads, view);
      await screenshot(page, 'help-' + view);
      await page.close();
    }
    assert.deepEqual(browser.foreign(node.origin), []);
    assert.deepEqual(browser.errors, []);
  });

  test('the clients view: snippets carry this node\'s address; database tools read the SQL server settings or show why not', async () => {
    const page = await openPage(browser, node, { fragment: '#help/clients' });
    assert.equal(await page.locator('#help-body .rail button').count(), 30);
    await page.locator('#help-body .rail button', { hasText: 'Python' }).click();
    assert.match(await page.locator('#help-body pre').textContent(), new RegExp(node.origin.replace(/\./g, '\\.') + '/api/sql'));
    await page.locator('#help-body .rail button', { hasText: 'psql' }).click();
    await settle(page);
    assert.ok(page.paths.includes('/api/sqlserve'));
    assert.match(await page.locator('#help-body').textContent(), /PostgreSQL wire: 127\.0\.0\.1:5433/);
    await page.close();

    const errors = browser.errors.length;
    for (const [status, reply, shown] of [[500, { error: 'settings unreadable' }, 'settings unreadable'],
      [200, { error: 'no SQL server here' }, 'no SQL server here']]) {
      const failing = await openPage(browser, node, { fragment: '#help/clients' });
      await stub(failing, '/api/sqlserve', reply, status);
      await failing.locator('#help-body .rail button', { hasText: 'psql' }).click();
      await settle(failing);
      assert.equal(await failing.locator('#help-body .error').textContent(), shown);
      await failing.close();
    }
    assert.deepEqual(browser.errors.slice(errors), []);
  });

  test('debug: the log follows from the last next every 1.5 s, all as text, and stops when the view is left', async () => {
    const page = await openPage(browser, node, { clock: true, fragment: '#help/debug' });
    const dialogs = [];
    page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
    assert.ok(NOT_BUILT.includes('GET /api/log') && NOT_BUILT.includes('GET /api/debug'));
    assert.equal(await page.locator('#debug-log-status').textContent(), notBuilt('GET /api/log'));
    assert.equal(await page.locator('#debug-snapshot .error').textContent(), notBuilt('GET /api/debug'));

    const asked = [];
    let next = 0;
    await page.route((url) => url.pathname === '/api/log', (route) => {
      const url = new URL(route.request().url());
      asked.push([url.searchParams.get('since'), url.searchParams.get('limit')]);
      const lines = [1, 2].map((i) => ({ seq: next + i, ms: Date.UTC(2030, 0, 2), text: (i === 1 ? 'warning: ' : '') + PROBE + ' ' + (next + i) }));
      next += 2;
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ lines, next, dropped: false, installed: true }) });
    });
    await stub(page, '/api/debug', { version: '', pid: 7, exe: PROBE, traces: { sync: false, pipe: true, pex: false },
      env: [{ name: 'LIRSO_X', value: PROBE }], gpu: { present: true, gpus: [{ name: PROBE, vendor: 'NVIDIA', memTotalMB: 8, memUsedMB: 1,
        utilPct: 3, tempC: 40, hasStats: true }] }, embedder: { configured: false, error: PROBE } });
    const traces = await stub(page, '/api/debug/trace', { name: 'sync', on: true });
    await runClock(page, 6000, 1500);
    // The failed first read left next at 0, so the log starts there.
    assert.deepEqual(asked, [['0', '1000'], ['2', '1000'], ['4', '1000'], ['6', '1000']]);
    assert.equal(await page.locator('#debug-log .line').count(), 8);
    assert.match(await page.locator('#debug-log .line').first().textContent(), /<img src=x onerror=alert\(1\)> 1$/);
    await page.getByLabel('errors and warnings only').check();
    assert.equal(await page.locator('#debug-log .line').count(), 4);
    await page.getByLabel('log filter').fill(' 5');
    assert.equal(await page.locator('#debug-log .line').count(), 1);

    assert.equal(await page.locator('#debug-snapshot td', { hasText: 'alert' }).first().textContent(), PROBE);
    assert.ok(await page.getByLabel('pipe trace').isChecked());
    await page.getByLabel('sync trace').check();
    await settle(page);
    assert.deepEqual(traces, [{ name: 'sync', on: true }]);
    assert.equal(await page.locator('a[href="/api/debug/stacks"]').textContent(), 'stack dump');
    assert.deepEqual(await page.evaluate(() => document.querySelectorAll('img').length), 0);
    assert.deepEqual(dialogs, []);

    await page.getByRole('button', { name: 'About' }).click();
    await settle(page);
    const before = asked.length;
    await runClock(page, 6000, 1500);
    assert.equal(asked.length, before);
    await page.close();
  });
});
