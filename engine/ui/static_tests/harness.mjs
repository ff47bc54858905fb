// The node under test: page_harness, a real node in a fresh temporary library, run as a
// child process that prints its API address. Tests seed it through its API, as a client would.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

const START_DEADLINE_MS = 30000;

// options.peer: the name of a known peer to seed.
export async function startNode({ peer } = {}) {
  const program = process.env.ZELT_PAGE_HARNESS;
  if (!program) throw new Error('ZELT_PAGE_HARNESS must name the page harness program');
  const child = spawn(program, peer ? ['-peer', peer] : [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const origin = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the harness printed no address in time')), START_DEADLINE_MS);
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error('the harness ended with ' + code + ' before its address')));
    lines.on('line', (line) => {
      const m = line.match(/^api (http:\/\/\S+)/);
      if (!m) return;
      clearTimeout(timer);
      resolve(new URL(m[1]).origin);
    });
  });

  async function reply(response, path) {
    const text = await response.text();
    if (!response.ok) throw new Error(path + ': HTTP ' + response.status + ' ' + text);
    const value = JSON.parse(text);
    if (value && typeof value.error === 'string') throw new Error(path + ': ' + value.error);
    return value;
  }

  return {
    origin,
    url: origin + '/',
    get: async (path) => reply(await fetch(origin + path), path),
    post: async (path, body) => reply(await fetch(origin + path, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body ?? {}),
    }), path),
    // Adds a file as the page does: its bytes as the body, its name in the query.
    add: async (name, bytes) => reply(await fetch(origin + '/api/add?name=' + encodeURIComponent(name), {
      method: 'POST', body: bytes,
    }), '/api/add'),
    async stop() {
      if (child.exitCode !== null) return;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await exited;
    },
  };
}
