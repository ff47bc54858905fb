// The Peers tab against a real node: the routes it reads, their failures shown in place,
// the peer table from the node's own peer rows, invitations, joins and the access card.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { launch, screenshot } from '../../../tests/support/pages/browser.mjs';
import { startAgent, startNode } from './harness.mjs';
import { openPage, runClock, settle, stub } from './page.mjs';

const NAME = '"><svg onload=alert(2)>';
const VERSION = '<img src=x onerror=alert(3)>';
// Always read; the rest of the page's polls are the header's and the transfers panel's.
const SHELL = ['/', '/api/status', '/api/transfers'];

let node;
let browser;

before(async () => {
  node = await startNode({ peer: NAME, peerVersion: VERSION });
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await node?.stop();
});

async function open(options = {}) {
  const page = await openPage(browser, node, { clock: true, fragment: '#peers', ...options });
  page.dialogs = [];
  page.on('dialog', (dialog) => {
    page.dialogs.push(dialog.message());
    dialog.dismiss();
  });
  return page;
}

const stats = (policy) => ({
  open: { '127.0.0.1': 2 },
  bans: { '203.0.113.9': Date.UTC(2030, 0, 2, 4, 0, 0) },
  denied: { '203.0.113.9': { count: 7, reason: VERSION, last: Date.UTC(2030, 0, 2, 3, 0, 0) } },
  policy: { allow: [], deny: [], maxConnsPerIP: 0, ratePerMinute: 0, banMinutes: 0, note: '', ...policy },
  path: '/tmp/access.json',
  defaults: { maxConnsPerIP: 64, ratePerMinute: 120, banMinutes: 10 },
});

describe('peers tab', () => {
  test('reads only its routes, and their refusals show as their text', async () => {
    const page = await open();
    const read = new Set(page.paths.filter((p) => !SHELL.includes(p)));
    assert.deepEqual([...read].sort(), ['/api/access', '/api/reachability']);
    // The node's own reachability: nothing dialled yet, its seeded peer a row of text.
    assert.match(await page.locator('#peers-line').textContent(),
      /^no public UDP address · UDP port 0 · announces no address · dials won: QUIC 0, TCP 0on the latest release/);
    assert.deepEqual(await page.locator('#peers-table tr.peer .name').allTextContents(), [NAME]);
    // The harness node has no connection guard, which its access route says in place.
    assert.equal(await page.locator('#access-body .error').textContent(), 'this node has no access guard');

    // The poll reads again every 5 s while the tab is shown, and not once another tab is.
    const count = () => page.paths.filter((p) => p === '/api/reachability').length;
    const before = count();
    await runClock(page, 5000);
    assert.equal(count(), before + 1);
    await page.getByRole('tab', { name: 'Graph' }).click();
    await settle(page);
    await runClock(page, 10000);
    assert.equal(count(), before + 1);
    await page.close();
  });

  test('a failing route shows its text in place with no uncaught error', async () => {
    const errors = browser.errors.length;
    for (const [status, reply, shown] of [[500, { error: 'disk on fire' }, 'disk on fire'],
      [500, 'not json', 'HTTP 500'], [200, { error: 'no dialler here' }, 'no dialler here']]) {
      const page = await open();
      await stub(page, '/api/reachability', reply, status);
      await runClock(page, 5000);
      assert.equal(await page.locator('#peers-line .error').textContent(), shown);
      await page.close();
    }
    assert.deepEqual(browser.errors.slice(errors), []);
  });

  test('the network line and the peer table come from the node\'s own peer rows, as text', async () => {
    const peers = await node.get('/api/peers');
    assert.equal(peers[0].name, NAME);
    const stale = { ...peers[0], name: 'quay', node_id: 'ab'.repeat(32), version: '1.0.0', stale: true, host: '10.1.1.1' };
    const page = await open();
    await stub(page, '/api/reachability', {
      self: { quic_port: 4100, quic_ports: 1, advertise: '', public_udp: '198.51.100.4:4100' },
      latest: '1.2.0', self_stale: true, peers: [...peers, stale, { ...peers[0], name: 'plain', version: '' }],
      transport: { quic: 2, tcp: 1 }, channels: [], keeping: null, verdicts: [],
      failures: [{ op: 'replicate', peer: '10.9.9.9:1', error: VERSION, count: 3 }],
    });
    const updates = await stub(page, '/api/update-peer', { msg: 'updating' });
    const selfUpdates = await stub(page, '/api/update-self', { msg: 'asked the updater' });
    await runClock(page, 5000);

    const line = await page.locator('#peers-line').textContent();
    assert.match(line, /public UDP 198\.51\.100\.4:4100/);
    assert.match(line, /this node can update to 1\.2\.0/);
    assert.match(await page.locator('#peers-notes').textContent(), /replicate → 10\.9\.9\.9:1 failed 3×: <img/);
    const rows = page.locator('#peers-table tr.peer');
    assert.deepEqual(await rows.locator('.name').allTextContents(), [NAME, 'quay', 'plain']);
    assert.equal(await rows.nth(0).locator('.version').textContent(), VERSION);
    assert.equal(await rows.nth(2).locator('.version').textContent(), '?');
    // Only the stale peer is nudged, with its own address.
    assert.equal(await rows.locator('.version button').count(), 1);
    await rows.nth(1).getByRole('button', { name: 'update' }).click();
    await settle(page);
    assert.deepEqual(updates, [{ host: '10.1.1.1', port: stale.port, node_id: stale.node_id }]);
    assert.match(await rows.nth(1).locator('.version').textContent(), /updating/);
    await page.getByRole('button', { name: 'update now' }).click();
    await settle(page);
    assert.equal(selfUpdates.length, 1);
    await screenshot(page, 'peers');

    const made = await page.evaluate(() => ({
      img: document.querySelectorAll('img').length,
      svg: document.querySelectorAll('#panel-peers svg').length,
    }));
    assert.deepEqual(made, { img: 0, svg: 0 });
    assert.deepEqual(page.dialogs, []);
    await page.close();
  });

  test('invite, accept and join: the node\'s refusal, a link with its copy button, the job\'s notes', async () => {
    const page = await open();
    // Without a host the node, which records no state of its own yet, has no address to give.
    await page.getByRole('button', { name: 'create link' }).click();
    await settle(page);
    assert.match(await page.locator('.card .out .error').textContent(), /^no node is running here — /);

    await page.getByLabel('invite host').fill('example.net:7000');
    const invites = await stub(page, '/api/invite', { link: 'lirso://example.net:7000/corvale#x', note: VERSION });
    await page.getByRole('button', { name: 'create link' }).click();
    await settle(page);
    assert.deepEqual(invites, [{ host: 'example.net:7000' }]);
    assert.equal(await page.locator('.card .out code.link').textContent(), 'lirso://example.net:7000/corvale#x');
    assert.equal(await page.locator('.card .out button.copy').textContent(), 'copy');
    assert.equal(await page.locator('.card .out p.status').textContent(), VERSION);

    await page.getByLabel('reply code').fill('lirso-reply://abc');
    await page.getByRole('button', { name: 'accept' }).click();
    await settle(page);
    assert.match(await page.locator('.card', { hasText: 'Accept a reply code' }).locator('p.error').textContent(),
      /^that is not a reply code: /);

    await page.getByRole('button', { name: 'join', exact: true }).click();
    await settle(page);
    assert.equal(await page.locator('#join-progress').textContent(), 'that is not an invite link: not a lirso:// link');

    let note = 'dialling';
    await stub(page, '/api/join', { status: 'running', note, done: 0, total: 0, error: '', startedAt: 1 });
    await stub(page, '/api/jobs', () => ({ join: { status: 'running', note, code: 'lirso-reply://abc', done: 0, total: 0 } }));
    await page.getByLabel('invite link').fill('lirso://h:1/lib');
    await page.getByRole('button', { name: 'join', exact: true }).click();
    await settle(page);
    assert.match(await page.locator('#join-progress').textContent(), /join: running — dialling/);
    note = 'round 2: 14 operations received';
    await runClock(page, 1000);
    assert.match(await page.locator('#join-progress').textContent(), /round 2: 14 operations received/);
    assert.equal(await page.locator('#join-progress code').textContent(), 'lirso-reply://abc');
    await page.close();
  });

  test('the access card\'s sources: refusals as text, Deny posting the whole policy, Unban', async () => {
    // A banned stranger cannot reach a node on loopback, so its guard's answer is served here;
    // the lists and limits are shown against a real guard below.
    const page = await open();
    let current = stats({ allow: ['lan'], deny: ['10.0.0.0/8'], banMinutes: 30, note: 'office' });
    const posted = await stub(page, '/api/access', (body) => {
      if (body) current = stats(body);
      return current;
    });
    await runClock(page, 5000);
    assert.match(await page.locator('#access-body .mode').textContent(),
      /admits only the allow list \(loopback always\) · 1 connected · 1 banned/);
    assert.equal(await page.locator('#access-body table.grid td', { hasText: 'alert' }).textContent(), VERSION);
    assert.equal(await page.locator('#access-body tr', { hasText: '203.0.113.9' }).locator('td').nth(4).textContent(),
      'Jan 2, 2030, 4:00 AM');

    await page.getByRole('button', { name: 'Deny' }).nth(1).click();
    await settle(page);
    assert.deepEqual(posted, [{ allow: ['lan'], deny: ['10.0.0.0/8', '203.0.113.9'], maxConnsPerIP: 0, ratePerMinute: 0,
      banMinutes: 30, note: 'office' }]);
    const unbans = await stub(page, '/api/access/unban', current);
    await page.getByRole('button', { name: 'Unban' }).click();
    await settle(page);
    assert.deepEqual(unbans, [{ host: '203.0.113.9' }]);
    await page.close();
  });
});

describe('peers tab with a connection guard', () => {
  let guarded;

  before(async () => {
    guarded = await startNode({ access: true });
    // Set by another client: a limit and a note the card does not edit, which every post must keep.
    await guarded.post('/api/access', { allow: ['10.0.0.0/8', 'lan'], maxConnsPerIP: 8, note: 'office' });
  });

  after(async () => {
    await guarded?.stop();
  });

  test('the lists kept apart, every change posting the whole policy, as the guard and its file then hold', async () => {
    const page = await openPage(browser, guarded, { clock: true, fragment: '#peers' });
    const posted = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/access') posted.push(r.postDataJSON());
    });
    // What the card shows, what the guard reports and what its policy file holds.
    const entries = (list) => page.locator('.list-' + list + ' .entries span').allTextContents();
    const held = async () => {
      const { policy, path } = await guarded.get('/api/access');
      assert.deepEqual(JSON.parse(readFileSync(path, 'utf8')), policy);
      return policy;
    };
    const policy = (changes) => ({ allow: [], deny: [], maxConnsPerIP: 8, ratePerMinute: 0, banMinutes: 0, note: 'office',
      ...changes });
    const add = async (list, entry) => {
      await page.getByLabel('add to ' + list).fill(entry);
      await page.getByLabel('add to ' + list).press('Enter');
      await settle(page);
    };

    // Only this browser and the test are connected, both from loopback.
    assert.match(await page.locator('#access-body .mode').textContent(),
      /^This node admits only the allow list \(loopback always\) · 1 connected · 0 banned$/);
    assert.deepEqual(await page.locator('#access-body tbody td:first-child').allTextContents(), ['127.0.0.1']);
    for (const [name, value, placeholder] of [['maxConnsPerIP', '8', '64'], ['ratePerMinute', '', '120'],
      ['banMinutes', '', '10']]) {
      const input = page.locator('input[name=' + name + ']');
      assert.equal(await input.inputValue(), value, name);
      assert.equal(await input.getAttribute('placeholder'), placeholder, name);
    }

    await add('deny', '10.0.0.0/8');
    assert.deepEqual(posted, [policy({ allow: ['lan'], deny: ['10.0.0.0/8'] })]);
    assert.deepEqual(await held(), posted[0]);
    assert.deepEqual([await entries('allow'), await entries('deny')], [['lan'], ['10.0.0.0/8']]);

    // The guard's refusal of an entry shows as its text, and nothing changes.
    await add('deny', 'the moon');
    assert.equal(await page.locator('#access-msg').textContent(),
      'not an address, CIDR, alias (loopback, lan, tailscale) or node:<id>: "the moon"');
    assert.deepEqual(await held(), posted[0]);
    assert.deepEqual(await entries('deny'), ['10.0.0.0/8']);

    await page.locator('input[name=banMinutes]').fill('30');
    await page.getByRole('button', { name: 'save' }).click();
    await settle(page);
    assert.deepEqual(await held(), policy({ allow: ['lan'], deny: ['10.0.0.0/8'], banMinutes: 30 }));

    await page.locator('.list-allow li', { hasText: 'lan' }).getByRole('button', { name: 'remove' }).click();
    await settle(page);
    assert.deepEqual(await held(), policy({ deny: ['10.0.0.0/8'], banMinutes: 30 }));
    assert.match(await page.locator('#access-body .mode').textContent(), /^This node admits everyone not denied · /);
    assert.deepEqual(posted.at(-1), await held());

    // What the guard stores is the canonical entry, and that is what leaves the other list.
    for (const [list, typed, allow, deny] of [['allow', '10.1.2.3/8', ['10.0.0.0/8'], []],
      ['deny', ' LAN ', ['10.0.0.0/8'], ['lan']], ['allow', 'Lan', ['10.0.0.0/8', 'lan'], []]]) {
      await add(list, typed);
      assert.deepEqual(await held(), policy({ allow, deny, banMinutes: 30 }), typed);
      assert.deepEqual([await entries('allow'), await entries('deny')], [allow, deny], typed);
    }
    for (const body of posted) {
      assert.deepEqual(Object.keys(body).sort(), ['allow', 'banMinutes', 'deny', 'maxConnsPerIP', 'note', 'ratePerMinute']);
    }
    await screenshot(page, 'peers-access');
    await page.close();
  });
});

describe('peers tab with a second node', () => {
  const AGENT = 'lighthouse';
  let harbor;
  let agent;

  before(async () => {
    harbor = await startNode();
    const { nodeId } = await harbor.get('/api/status');
    agent = await startAgent({ name: AGENT, from: nodeId });
  });

  after(async () => {
    await agent?.stop();
    await harbor?.stop();
  });

  test('a real node becomes a row once this node has synced with it', async () => {
    const page = await openPage(browser, harbor, { clock: true, fragment: '#peers' });
    assert.equal(await page.locator('#peers-table .empty').textContent(), 'No peers known yet.');
    // A node serves only its library's members: harbor becomes one by the agent's invitation,
    // whose rounds are its first sync with the agent.
    const { link } = await agent.post('/api/invite', { host: '127.0.0.1:' + agent.port });
    await harbor.post('/api/join', { link });
    let job;
    for (const until = Date.now() + 60000; Date.now() < until;) {
      job = (await harbor.get('/api/jobs')).join;
      if (job?.status !== 'running') break;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.equal(job?.status, 'done', JSON.stringify(job));
    const { synced } = await harbor.post('/api/sync', { host: '127.0.0.1', port: agent.port });
    assert.equal(synced.length, 1);
    assert.equal(synced[0].error, undefined);
    await runClock(page, 5000);
    const rows = page.locator('#peers-table tr.peer');
    assert.deepEqual(await rows.locator('.name').allTextContents(), [AGENT]);
    assert.equal(await rows.locator('td').nth(1).textContent(), '127.0.0.1:' + agent.port);
    assert.equal(await rows.locator('code').textContent(), agent.nodeId.slice(0, 10) + '…');
    await page.close();
  });
});
