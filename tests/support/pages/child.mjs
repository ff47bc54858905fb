// A harness program of the page suites, run as a child process that announces its
// addresses on standard output, one line each, before it serves.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

const START_DEADLINE_MS = 30000;

// Starts program with args and waits until a line of its output matched each pattern
// of patterns (an object of regular expressions, each catching the address in its first
// group); resolves to the caught origins under the same keys and a stop function.
export async function startChild(program, args, patterns) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const origins = await new Promise((resolve, reject) => {
    const found = {};
    const timer = setTimeout(() => reject(new Error(program + ' printed no addresses in time')), START_DEADLINE_MS);
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(program + ' ended with ' + code + ' before its addresses')));
    lines.on('line', (line) => {
      for (const [key, pattern] of Object.entries(patterns)) {
        const m = line.match(pattern);
        if (m) found[key] = new URL(m[1]).origin;
      }
      if (Object.keys(patterns).every((key) => found[key])) {
        clearTimeout(timer);
        resolve(found);
      }
    });
  });
  return {
    origins,
    async stop() {
      if (child.exitCode !== null) return;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await exited;
    },
  };
}
