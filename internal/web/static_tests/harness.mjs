// The dashboard harness under test: the real dashboard server with fake callbacks, run as a
// child process that prints the dashboard's address and that of its control server, which
// pushes state to the pages and reports what the pages asked for.
import { startChild } from '../../../tests/support/pages/child.mjs';

const WAIT_DEADLINE_MS = 10000;
const WAIT_STEP_MS = 50;

// port 0 lets the system pick one.
export async function startDashboard(port = 0) {
  const program = process.env.ZELT_DASHBOARD_HARNESS;
  if (!program) throw new Error('ZELT_DASHBOARD_HARNESS must name the dashboard harness program');
  const child = await startChild(program, ['--port', String(port)],
    { dashboard: /^dashboard (https?:\/\/\S+)/, control: /^control (https?:\/\/\S+)/ });
  const addresses = child.origins;

  async function control(path, body) {
    const response = await fetch(addresses.control + path, body === undefined ? {} : {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    if (!response.ok) throw new Error(path + ': HTTP ' + response.status + ' ' + (await response.text()));
    return response.json();
  }

  return {
    url: addresses.dashboard + '/',
    port: Number(new URL(addresses.dashboard).port),
    info: () => control('/info'),
    calls: async () => (await control('/calls')).calls,
    // The calls made since the count of earlier calls was taken, once pred holds for them.
    async waitCalls(since, pred) {
      const deadline = Date.now() + WAIT_DEADLINE_MS;
      for (;;) {
        const calls = (await control('/calls')).calls.slice(since);
        if (pred(calls)) return calls;
        if (Date.now() > deadline) throw new Error('the expected calls never came: ' + JSON.stringify(calls));
        await new Promise((resolve) => setTimeout(resolve, WAIT_STEP_MS));
      }
    },
    pushResult: (result) => control('/result', result),
    pushScan: (scan) => control('/scan', scan),
    pushWalk: (walk) => control('/walk', walk),
    pushKeepRecording: (value) => control('/keep_recording', { value }),
    pushRunning: (value) => control('/running', { value }),
    failPreview: (message) => control('/preview/fail', { message }),
    mendPreview: () => control('/preview/ok', {}),
    stop: child.stop,
  };
}
