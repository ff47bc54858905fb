// node run.mjs <tests folder> <playwright-core folder> [VARIABLE=program ...]
// Runs the *.test.mjs files of the folder with node's test runner, each program
// named to the tests in its environment variable. Where Chromium or playwright-core
// is missing the run is skipped (exit 77), except under CI, where it fails naming
// the package (through needs.mjs, which makes that decision for every script).
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';

import { need } from '../needs.mjs';
import { CHROMIUM } from './browser.mjs';

const [folder, playwright, ...programs] = process.argv.slice(2);
if (!folder || !playwright || programs.some((p) => !/^[A-Z_]+=./.test(p))) {
  console.error('usage: node run.mjs <tests folder> <playwright-core folder> [VARIABLE=program ...]');
  process.exit(2);
}
for (const [what, path] of [['chromium', CHROMIUM], ['playwright-core (npm)', playwright]]) {
  need(what, existsSync(path) ? '' : `nothing is at ${path}`);
}
const env = { ...process.env, ZELT_PLAYWRIGHT: playwright };
for (const entry of programs) {
  const at = entry.indexOf('=');
  const path = entry.slice(at + 1);
  if (!existsSync(path)) {
    console.error(`the program for ${entry.slice(0, at)} is not at ${path}; build it first`);
    process.exit(1);
  }
  env[entry.slice(0, at)] = path;
}

const here = resolve(folder);
const files = readdirSync(here).filter((name) => name.endsWith('.test.mjs')).sort().map((name) => join(here, name));
const run = spawnSync(process.execPath, ['--test', '--test-concurrency=1', ...files], { stdio: 'inherit', env });
process.exit(run.status ?? 1);
