// node run.mjs <dashboard harness> <playwright-core folder>
// Runs the page tests; where Chromium or playwright-core is missing, skips
// them (exit 77), or under CI fails.
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { need } from '../../../tests/support/needs.mjs';
import { CHROMIUM } from './browser.mjs';

const [harness, playwright] = process.argv.slice(2);
if (!harness || !playwright) {
  console.error('usage: node run.mjs <dashboard harness> <playwright-core folder>');
  process.exit(2);
}
for (const [what, path] of [['chromium', CHROMIUM], ['playwright-core (npm)', playwright]]) {
  need(what, existsSync(path) ? '' : `nothing is at ${path}`);
}
if (!existsSync(harness)) {
  console.error(`the dashboard harness is not at ${harness}; build the dashboard_harness target`);
  process.exit(1);
}

const here = dirname(fileURLToPath(import.meta.url));
const files = readdirSync(here).filter((name) => name.endsWith('.test.mjs')).sort().map((name) => join(here, name));
const run = spawnSync(process.execPath, ['--test', '--test-concurrency=1', ...files], {
  stdio: 'inherit',
  env: { ...process.env, ZELT_DASHBOARD_HARNESS: harness, ZELT_PLAYWRIGHT: playwright },
});
process.exit(run.status ?? 1);
