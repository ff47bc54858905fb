// The node under test: page_harness, a real node in a fresh temporary library, run as a
// child process that prints its API address. Tests seed it through its API, as a client would.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { startChild } from '../../../tests/support/pages/child.mjs';

// The JSON a route answers; a failing status or an error in the body throws.
async function reply(response, path) {
  const text = await response.text();
  if (!response.ok) throw new Error(path + ': HTTP ' + response.status + ' ' + text);
  const value = JSON.parse(text);
  if (value && typeof value.error === 'string') throw new Error(path + ': ' + value.error);
  return value;
}

// A client of the node API at origin, as the page's requests are sent.
function client(origin) {
  return {
    get: async (path) => reply(await fetch(origin + path), path),
    post: async (path, body) => reply(await fetch(origin + path, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body ?? {}),
    }), path),
  };
}

// options.peer: the name of a known peer to seed; options.peerVersion: the version it announced;
// options.access: a connection guard over a policy file of its own (none by default).
export async function startNode({ peer, peerVersion, access = false } = {}) {
  const program = process.env.ZELT_PAGE_HARNESS;
  if (!program) throw new Error('ZELT_PAGE_HARNESS must name the page harness program');
  const args = [...(access ? ['-access'] : []),
    ...(peer ? ['-peer', peer, ...(peerVersion ? ['-peer-version', peerVersion] : [])] : [])];
  const child = await startChild(program, args, { api: /^api (http:\/\/\S+)/ });
  const origin = child.origins.api;
  return {
    origin,
    url: origin + '/',
    ...client(origin),
    // Adds a file as the page does: its bytes as the body, its name in the query.
    add: async (name, bytes) => reply(await fetch(origin + '/api/add?name=' + encodeURIComponent(name), {
      method: 'POST', body: bytes,
    }), '/api/add'),
    stop: child.stop,
  };
}

// A second real node as its own program: test_agent in a fresh folder, named name, letting
// the nodes of from prompt it; its peer port and node id come from its API, which the test
// may call as it calls the node's.
export async function startAgent({ name, from }) {
  const program = process.env.ZELT_TEST_AGENT;
  if (!program) throw new Error('ZELT_TEST_AGENT must name the test_agent program');
  const dir = mkdtempSync(join(tmpdir(), 'zelt-page-agent-'));
  const child = await startChild(program, ['-dir', join(dir, 'library'), '-from', from, '-reply', 'ok', '-name', name],
    { api: /^agent \S+ \d+ (http:\/\/\S+)/ });
  const status = await (await fetch(child.origins.api + '/api/status')).json();
  return {
    origin: child.origins.api,
    ...client(child.origins.api),
    port: status.wirePort,
    nodeId: status.nodeId,
    async stop() {
      await child.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
