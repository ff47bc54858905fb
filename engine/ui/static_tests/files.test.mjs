// The Files tab against a real node: adding files, the kind rail, the drawer's changes read
// back through the API, the viewer, confirmations, copy buttons and the polls.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launch, screenshot } from '../../../tests/support/pages/browser.mjs';
import { startNode } from './harness.mjs';
import { assertStorage, openPage, row, runClock, setHidden, settle, storageKeys } from './page.mjs';

const REMOVE_QUESTION = 'Remove this file from the library? Peers will see the removal.';
const CHUNK = 16384;

let node;
let browser;

before(async () => {
  node = await startNode();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await node?.stop();
});

const hashOf = async (name) => (await node.get('/api/files')).find((f) => f.name === name)?.hash;

async function openDrawer(page, name) {
  await row(page, name).click();
  await page.locator('#drawer-name').filter({ hasText: name }).waitFor();
  await settle(page);
}

describe('files tab', () => {
  test('a file from the chooser and one dropped on the page are added and listed', async () => {
    const page = await openPage(browser, node);
    await page.locator('#files-chooser').setInputFiles({ name: 'chosen.txt', mimeType: 'text/plain',
      buffer: Buffer.from('picked from the chooser\n') });
    await row(page, 'chosen.txt').waitFor();

    const drag = await page.evaluateHandle(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['dropped on the page\n'], 'dropped.txt', { type: 'text/plain' }));
      return dt;
    });
    await page.dispatchEvent('main', 'dragenter', { dataTransfer: drag });
    assert.equal(await page.locator('#drop').isVisible(), true);
    await page.dispatchEvent('main', 'drop', { dataTransfer: drag });
    await row(page, 'dropped.txt').waitFor();
    assert.equal(await page.locator('#drop').isVisible(), false);

    const files = await node.get('/api/files');
    assert.deepEqual(files.map((f) => f.name).sort(), ['chosen.txt', 'dropped.txt']);
    await page.close();
  });

  test('the rail counts a table, a collection and a release apart from plain files', async () => {
    await node.post('/api/ingest', { group: 'g', topic: 't', target: 'sales', records: [
      { partition: 0, offset: 0, doc: { item: 'tea', qty: 2 } }, { partition: 0, offset: 1, doc: { item: 'rye', qty: 1 } }] });
    await node.post('/api/doc/put', { collection: 'people', documents: [{ _id: 'a', name: 'Ann' }] });
    await node.add('lirso-release-v1.2.3.json', '{}');
    await node.add('kestrune-v1.2.3-linux-amd64', 'binary');
    const page = await openPage(browser, node);
    const count = (kind) => page.locator(`#files-rail [data-kind=${kind}] .count`).textContent();
    assert.equal(await count('file'), '2');
    assert.equal(await count('table'), '1');
    assert.equal(await count('collection'), '1');
    assert.equal(await count('release'), '1');

    await page.locator('#files-rail [data-kind=release]').click();
    const group = page.locator('#files-list .row.group');
    assert.equal(await group.count(), 1);
    assert.match(await group.locator('.name').textContent(), /^▸v1\.2\.3 2 files$/);
    await group.locator('.fold').click();
    assert.equal(await page.locator('#files-list .row.member').count(), 2);

    await page.locator('#files-rail [data-kind=table]').click();
    assert.match(await page.locator('#files-list .row.group .name').textContent(), /sales/);
    assert.equal(await page.evaluate(() => localStorage.getItem('files.kind')), 'table');
    await page.locator('#files-rail [data-kind=file]').click();
    assertStorage(await storageKeys(page));
    await page.close();
  });

  test('tags, meta and rename in the drawer read back through the API', async () => {
    const page = await openPage(browser, node);
    await openDrawer(page, 'chosen.txt');
    const hash = await hashOf('chosen.txt');

    await page.getByLabel('new tag').fill('alpha');
    await page.getByLabel('new tag').press('Enter');
    await page.locator('#drawer .tag').filter({ hasText: 'alpha' }).waitFor();
    await page.getByLabel('new tag').fill('beta');
    await page.getByLabel('new tag').press('Enter');
    await page.locator('#drawer .tag').filter({ hasText: 'beta' }).waitFor();
    await page.locator('#drawer .tag').filter({ hasText: 'alpha' }).getByLabel('remove tag').click();
    await page.locator('#drawer .tag').filter({ hasText: 'alpha' }).waitFor({ state: 'detached' });

    await page.getByLabel('new meta key').fill('owner');
    await page.getByLabel('new meta value').fill('ann');
    await page.locator('#drawer .part').filter({ hasText: 'Metadata' }).getByRole('button', { name: 'add' }).click();
    await page.locator('#drawer table.meta th').filter({ hasText: 'owner' }).waitFor();
    await page.getByLabel('new meta key').fill('drop-me');
    await page.locator('#drawer .part').filter({ hasText: 'Metadata' }).getByRole('button', { name: 'add' }).click();
    await page.locator('#drawer table.meta tr').filter({ hasText: 'drop-me' }).getByLabel('delete key').click();
    await page.locator('#drawer table.meta th').filter({ hasText: 'drop-me' }).waitFor({ state: 'detached' });

    await settle(page);
    const detail = await node.get('/api/file/' + hash);
    assert.deepEqual(detail.tags, ['beta']);
    assert.deepEqual(detail.meta, { owner: 'ann' });
    await screenshot(page, 'files-drawer');

    page.once('dialog', (dialog) => dialog.accept('renamed.txt'));
    await page.getByRole('button', { name: 'Rename' }).click();
    await row(page, 'renamed.txt').waitFor();
    assert.ok((await node.get('/api/files')).some((f) => f.name === 'renamed.txt'));
    await page.close();
  });

  test('the viewer: hex for a zero byte in the first KiB, else text; load more appends a chunk', async () => {
    const binary = Buffer.alloc(40000, 0x41);
    binary[700] = 0;
    const late = Buffer.alloc(3000, 0x62);
    late[1500] = 0;
    const text = Buffer.from('a line of text\n'.repeat(2000));
    await node.add('early-zero.bin', binary);
    await node.add('late-zero.bin', late);
    await node.add('lines.txt', text);

    const cases = [
      { name: 'early-zero.bin', mode: 'hex', length: binary.length, shot: 'viewer-hex' },
      { name: 'late-zero.bin', mode: 'text', length: late.length },
      { name: 'lines.txt', mode: 'text', length: text.length, shot: 'viewer-text' },
    ];
    for (const c of cases) {
      const hash = await hashOf(c.name);
      // The file parameter opens the drawer, and view the viewer over it.
      const page = await openPage(browser, node, { query: '?file=' + hash + '&view=1' });
      await page.locator('#viewer-body[data-mode] pre').waitFor();
      await settle(page);
      assert.equal(await page.locator('#viewer-body').getAttribute('data-mode'), c.mode, c.name);
      assert.equal(await page.locator('#drawer').isVisible(), true, c.name);
      const first = Math.min(CHUNK, c.length);
      assert.equal(await page.locator('#viewer-count').textContent(), `${first} of ${c.length} bytes`, c.name);
      if (c.shot) await screenshot(page, c.shot);
      if (c.length > CHUNK) {
        await page.getByRole('button', { name: 'load more' }).click();
        const second = Math.min(2 * CHUNK, c.length);
        await page.locator('#viewer-count').filter({ hasText: `${second} of ${c.length} bytes` }).waitFor();
        const shown = await page.locator('#viewer-body pre').textContent();
        if (c.mode === 'hex') {
          const lines = shown.split('\n');
          assert.equal(lines.length, (2 * CHUNK) / 16);
          assert.match(lines[43], /^000002b0  41 41 41 41 41 41 41 41 41 41 41 41 00 41 41 41  AAAAAAAAAAAA\.AAA$/);
        } else {
          assert.equal(shown, text.subarray(0, second).toString());
        }
      }
      await page.close();
    }
  });

  test('copy reads "copied" for 1400 ms; Escape closes the viewer, then the drawer', async () => {
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: node.origin });
    const page = await openPage(browser, node, { clock: true });
    await openDrawer(page, 'lines.txt');
    const copy = page.locator('#drawer .facts').getByRole('button', { name: 'copy' });
    await copy.click();
    await page.locator('#drawer .facts button.copy').filter({ hasText: 'copied' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await hashOf('lines.txt'));
    await page.clock.runFor(1399);
    assert.equal(await page.locator('#drawer .facts button.copy').textContent(), 'copied');
    await page.clock.runFor(2);
    assert.equal(await page.locator('#drawer .facts button.copy').textContent(), 'copy');

    await page.getByRole('button', { name: 'View' }).click();
    await page.locator('#viewer-body pre').waitFor();
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#viewer').isVisible(), false);
    assert.equal(await page.locator('#drawer').isVisible(), true);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#drawer').isVisible(), false);
    await page.close();
  });

  test('remove asks first: dismissed keeps the file, accepted removes it', async () => {
    await node.add('doomed.txt', 'short-lived');
    const page = await openPage(browser, node);
    const asked = [];
    for (const answer of [false, true]) {
      await openDrawer(page, 'doomed.txt');
      page.once('dialog', (dialog) => {
        asked.push([dialog.type(), dialog.message()]);
        return answer ? dialog.accept() : dialog.dismiss();
      });
      await page.getByRole('button', { name: 'Remove' }).click();
      await settle(page);
      assert.equal(Boolean(await hashOf('doomed.txt')), !answer);
      if (!answer) await page.keyboard.press('Escape');
    }
    assert.deepEqual(asked, [['confirm', REMOVE_QUESTION], ['confirm', REMOVE_QUESTION]]);
    await row(page, 'doomed.txt').waitFor({ state: 'detached' });
    await page.close();
  });

  test('polling: idle asks only status and transfers, a moved op-log reloads once, hidden asks nothing', async () => {
    const page = await openPage(browser, node, { clock: true });
    const since = (mark) => page.paths.slice(mark);
    let mark = page.paths.length;
    await runClock(page, 12000);
    const idle = since(mark);
    assert.deepEqual([...new Set(idle)].sort(), ['/api/status', '/api/transfers']);
    assert.equal(idle.filter((p) => p === '/api/status').length, 2);

    await node.add('arrived.txt', 'while the page watched');
    mark = page.paths.length;
    await runClock(page, 10000);
    assert.equal(since(mark).filter((p) => p === '/api/search').length, 1);
    await row(page, 'arrived.txt').waitFor();

    await setHidden(page, true);
    mark = page.paths.length;
    await runClock(page, 12000);
    assert.deepEqual(since(mark), []);

    // Back in view it catches up at once.
    await setHidden(page, false);
    await settle(page);
    assert.ok(since(mark).includes('/api/status'));
    await page.close();
  });
});
