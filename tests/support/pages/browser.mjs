// Headless Chromium for the page tests, with every request the pages make recorded so
// that a test can prove a page never reaches for another host.
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const CHROMIUM = '/usr/bin/chromium';

const FLAGS = [
  '--headless',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
  // Chromium will not start as root with its sandbox; nobody else loses it.
  ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
];

function playwright() {
  const dir = process.env.ZELT_PLAYWRIGHT;
  if (!dir) throw new Error('ZELT_PLAYWRIGHT must name the playwright-core folder');
  return createRequire(import.meta.url)(dir);
}

// options.block: abort every request that leaves this origin (it is still recorded).
export async function launch({ block } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'zelt-chromium-'));
  const context = await playwright().chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
    viewport: { width: 1280, height: 900 },
    // Fixed so that the times the page prints read the same on every machine.
    locale: 'en-US',
    timezoneId: 'UTC',
  });
  if (block) {
    const own = new URL(block).origin;
    await context.route((url) => url.origin !== own && url.protocol !== 'data:', (route) => route.abort());
  }
  const requests = [];
  const sockets = [];
  const errors = [];
  const consoleErrors = [];
  const watch = (page) => {
    page.on('request', (request) => requests.push(request.url()));
    page.on('websocket', (socket) => sockets.push(socket.url()));
    page.on('pageerror', (error) => errors.push(error.message));
    page.on('console', (message) => {
      if (message.type() === 'error') consoleErrors.push(message.text());
    });
  };
  context.pages().forEach(watch);
  context.on('page', watch);
  return {
    context,
    requests,
    sockets,
    errors,
    consoleErrors,
    async newPage() {
      const pages = context.pages();
      return pages.length === 1 && pages[0].url() === 'about:blank' ? pages[0] : context.newPage();
    },
    // Every address the pages asked for that is not on origin.
    foreign(origin) {
      const own = new URL(origin);
      const wsOrigin = (own.protocol === 'https:' ? 'wss://' : 'ws://') + own.host;
      return [...requests.filter((u) => !u.startsWith('data:') && new URL(u).origin !== own.origin),
        ...sockets.filter((u) => new URL(u).origin !== wsOrigin)];
    },
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Saves a picture of the view when ZELT_SCREENSHOTS names a folder, for a person to look at.
export async function screenshot(page, name) {
  const dir = process.env.ZELT_SCREENSHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, name + '.png') });
}
