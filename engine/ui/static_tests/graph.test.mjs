// The Graph tab against a real node with 300 files: at most 200 nodes simulated, links and
// versions drawn, a node dragged, a click opening the drawer.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launch, screenshot } from '../../../tests/support/pages/browser.mjs';
import { startNode } from './harness.mjs';
import { openPage, settle } from './page.mjs';

const FILES = 300;

let node;
let browser;

before(async () => {
  node = await startNode();
  browser = await launch();
  const hashes = [];
  for (let i = 0; i < FILES; i++) hashes.push((await node.add(`note-${String(i).padStart(3, '0')}.txt`, `note ${i}\n`)).hash);
  for (const [from, to] of [[0, 1], [1, 2], [3, 4]]) {
    await node.post('/api/link', { from: hashes[from], to: hashes[to], type: 'cites' });
  }
  await node.post('/api/file/' + hashes[0] + '/tags', { add: ['start'] });
  // A second version of note-005.txt: a dashed version edge.
  const next = await fetch(node.origin + '/api/add?name=note-005.txt&update=note-005.txt', { method: 'POST', body: 'v2\n' });
  assert.equal(next.status, 200);
});

after(async () => {
  await browser?.close();
  await node?.stop();
});

const transformOf = async (g) => {
  const m = (await g.getAttribute('transform')).match(/^translate\(([-\d.]+) ([-\d.]+)\)$/);
  return { x: Number(m[1]), y: Number(m[2]) };
};

describe('graph tab', () => {
  test('a large graph starts connected only; unfolded it simulates 200 of its nodes', async () => {
    const page = await openPage(browser, node, { fragment: '#graph' });
    await page.locator('#graph-svg .node').first().waitFor();
    assert.equal(await page.locator('#graph-connected').isChecked(), true);
    assert.equal(await page.locator('#graph-svg .node').count(), 7);
    assert.equal(await page.locator('#graph-svg .edge').count(), 4);
    assert.equal(await page.locator('#graph-svg .edge.version').count(), 1);
    await screenshot(page, 'graph');

    await page.locator('#graph-connected').uncheck();
    await page.locator('#graph-status').filter({ hasText: 'showing 200 of 301' }).waitFor();
    assert.equal(await page.locator('#graph-svg .node').count(), 200);
    await page.close();
  });

  test('a dragged node moves with the pointer; a click opens its drawer', async () => {
    const page = await openPage(browser, node, { fragment: '#graph' });
    const g = page.locator('#graph-svg .node').filter({ hasText: 'note-003.txt' });
    await g.waitFor();
    const before = await transformOf(g);
    const box = await g.locator('circle').boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    // Towards the middle of the canvas, where there is room to move.
    const canvas = await page.locator('#graph-svg').boundingBox();
    const sx = x < canvas.x + canvas.width / 2 ? 1 : -1;
    const sy = y < canvas.y + canvas.height / 2 ? 1 : -1;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + sx * 60, y + sy * 30, { steps: 6 });
    await page.mouse.up();
    const after = await transformOf(g);
    assert.ok(sx * (after.x - before.x) > 30 && sy * (after.y - before.y) > 15, JSON.stringify({ before, after }));
    // Its link to note-004.txt followed it.
    const ends = await page.locator('#graph-svg .edge').evaluateAll((lines) => lines.flatMap((l) => [
      [Number(l.getAttribute('x1')), Number(l.getAttribute('y1'))], [Number(l.getAttribute('x2')), Number(l.getAttribute('y2'))]]));
    assert.ok(ends.some(([ex, ey]) => Math.abs(ex - after.x) < 0.2 && Math.abs(ey - after.y) < 0.2));
    assert.equal(await page.locator('#drawer').isVisible(), false, 'a drag is not a click');

    const moved = await g.locator('circle').boundingBox();
    await page.mouse.click(moved.x + moved.width / 2, moved.y + moved.height / 2);
    await page.locator('#drawer-name').filter({ hasText: 'note-003.txt' }).waitFor();
    await settle(page);
    await page.close();
  });
});
