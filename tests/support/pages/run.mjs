// node run.mjs <tests folder> <playwright-core folder> [VARIABLE=program ...]
// Runs the *.test.mjs files of the folder with node's test runner, each program
// named to the tests in its environment variable. Where Chromium or playwright-core
// is missing the run is skipped (exit 77), except under CI, where it fails naming
// the package: this is the one place that decides.
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';

import { CHROMIUM } from './browser.mjs';

const SKIPPED = 77;
const [folder, playwright, ...programs] = process.argv.slice(2);
if (!folder || !playwright || programs.some((p) => !/^[A-Z_]+=./.test(p))) {
  console.error('usage: node run.mjs <tests folder> <playwright-core folder> [VARIABLE=program ...]');
  process.exit(2);
}
const needs = [
  ['chromium', CHROMIUM, "Debian's package chromium"],
  ['playwright-core', playwright, "npm's package playwright-core (scripts/setup installs it)"],
];
for (const [what, path, pkg] of needs) {
  if (existsSync(path)) continue;
  if (process.env.CI) {
    console.error(`failed: ${what} is not at ${path}; under CI the page tests need ${pkg}`);
    process.exit(1);
  }
  console.log(`skipped: ${what} is not at ${path} (install ${pkg})`);
  process.exit(SKIPPED);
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
