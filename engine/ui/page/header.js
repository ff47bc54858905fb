'use strict';
// The header's chips, from the status route every 5 s; the same poll keeps
// the op-log height that tells the file list when to reload.
const Header = (() => {
  const EVERY_MS = 5000;
  const state = { opsHigh: null, seedOpen: false, status: null };
  const listeners = [];

  function chip(id, text, title) {
    const node = Dom.byId(id);
    node.textContent = text;
    if (title !== undefined) node.title = title;
  }

  function render(s) {
    const version = s.engineVersion || '';
    chip('chip-version', version ? 'v ' + version : 'version unknown',
      version === 'dev' ? 'an unstamped build: auto-update will not replace it' : 'engine version');
    Dom.byId('chip-version').classList.toggle('warn', version === 'dev');
    chip('chip-library', s.library || 'no library');
    chip('chip-node', (s.nodeName || 'unnamed') + (s.wirePort ? ' :' + s.wirePort : ' · no peer port'));
    chip('chip-files', (s.files ?? 0) + ' files · ' + (s.localBytes ?? 0) + ' here');
    chip('chip-peers', (s.peers ?? 0) + (s.peers === 1 ? ' peer' : ' peers'));
  }

  async function refresh() {
    const s = await Api.get('/api/status');
    if (!s || Api.failure(s)) return;
    state.status = s;
    state.seedOpen = Boolean(s.seedOpen);
    state.opsHigh = s.opsHigh;
    render(s);
    listeners.forEach((fn) => fn(s));
  }

  function start() {
    Poll.every(EVERY_MS, refresh);
    return refresh().catch((err) => chip('chip-node', 'node unreachable', err.message));
  }

  return {
    start,
    refresh,
    opsHigh: () => state.opsHigh,
    status: () => state.status,
    onStatus: (fn) => listeners.push(fn),
  };
})();
