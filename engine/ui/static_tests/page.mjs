// What the page tests share: opening the page with its network watched, waiting for it to
// settle, and reading its state.
import assert from 'node:assert/strict';

// The storage keys the page may keep, and no others.
export const STORAGE_KEYS = ['files.kind', 'graph.kind', 'lirso.filters.v1', 'nbvars-open', 'pl.mfilter'];
export const STORAGE_PREFIXES = ['erd.pos.'];

// Counts the page's requests that have not finished, body included, so that a test can wait
// until nothing is in flight. Playwright's clock fakes the page's timers, so the wait yields
// through a message channel, which it leaves alone.
function instrument() {
  const pending = new Set();
  const track = (p) => {
    pending.add(p);
    p.then(() => pending.delete(p), () => pending.delete(p));
    return p;
  };
  const realFetch = window.fetch;
  window.fetch = function (...args) {
    return track(realFetch.apply(this, args));
  };
  for (const name of ['text', 'json', 'arrayBuffer', 'blob']) {
    const real = Response.prototype[name];
    Response.prototype[name] = function () {
      return track(real.apply(this));
    };
  }
  const turn = () => new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => resolve();
    channel.port2.postMessage(0);
  });
  window.__settle = async () => {
    for (let idle = 0; idle < 3;) {
      if (pending.size) {
        idle = 0;
        await Promise.allSettled([...pending]);
      } else {
        idle++;
      }
      await turn();
    }
  };
}

const SETTLE_DEADLINE_MS = 15000;
const CLOCK_START = new Date('2030-01-02T03:04:05Z');

// Waits until the page has no request in flight and its replies have been handled.
export async function settle(page) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('the page never settled')), SETTLE_DEADLINE_MS);
  });
  try {
    await Promise.race([page.evaluate(() => window.__settle()), deadline]);
  } finally {
    clearTimeout(timer);
  }
}

// Opens the page; options.clock installs Playwright's clock first, paused, so every timer
// of the page runs only when the test moves the clock. The page's requests are recorded in paths.
export async function openPage(browser, node, { clock = false, query = '', fragment = '' } = {}) {
  const page = await browser.newPage();
  await page.addInitScript(instrument);
  if (clock) {
    // Paused: time moves only when the test moves it.
    await page.clock.install({ time: CLOCK_START });
    await page.clock.pauseAt(new Date(CLOCK_START.getTime() + 1000));
  }
  const paths = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.origin === node.origin) paths.push(url.pathname);
  });
  page.paths = paths;
  await page.goto(node.url + query + fragment);
  await page.locator('#chip-node').filter({ hasText: 'harbor' }).waitFor({ timeout: 6000 });
  await settle(page);
  return page;
}

// Moves the page's clock on by ms in steps, letting each step's requests finish.
export async function runClock(page, ms, step = 1000) {
  for (let done = 0; done < ms; done += step) {
    await page.clock.runFor(Math.min(step, ms - done));
    await settle(page);
  }
}

// Makes the document hidden or visible as a background tab would be.
export async function setHidden(page, hidden) {
  await page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

export async function storageKeys(page) {
  return page.evaluate(() => Object.keys(localStorage));
}

export function assertStorage(keys) {
  for (const key of keys) {
    assert.ok(STORAGE_KEYS.includes(key) || STORAGE_PREFIXES.some((p) => key.startsWith(p)), 'stored ' + key);
  }
}

// The file row of the list with exactly this name.
export function row(page, name) {
  return page.locator('#files-list .row.file .name').filter({ hasText: new RegExp('^' + escapeRegExp(name)) });
}

export function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// Routes the page reads that still answer 501 in this build; each view shows that text.
// The list shrinks as the routes land.
export const NOT_BUILT = [
  'GET /api/utilization', 'GET /api/log', 'GET /api/debug',
];
export const notBuilt = (route) => route + ' is not built yet';

// Serves one route (its path, whatever the query) from the test: a JSON reply, or a text
// one, and the bodies the page posted to it.
export async function stub(page, path, reply, status = 200) {
  const bodies = [];
  await page.route((url) => url.pathname === path, (route) => {
    const body = route.request().postData();
    if (body !== null) bodies.push(JSON.parse(body));
    const value = typeof reply === 'function' ? reply(body === null ? null : bodies.at(-1)) : reply;
    return route.fulfill({ status, contentType: 'application/json',
      body: typeof value === 'string' ? value : JSON.stringify(value) });
  });
  return bodies;
}
