'use strict';
// The Files tab: search, the kind rail, the list, uploads (chooser and drop),
// the detail drawer, the byte viewer and the transfers panel.
const Files = (() => {
  const KINDS = [
    { kind: 'file', label: 'Files' },
    { kind: 'table', label: 'Tables' },
    { kind: 'collection', label: 'Collections' },
    { kind: 'release', label: 'Releases' },
    { kind: 'engine', label: 'Engine' },
  ];
  const KIND_KEY = 'files.kind';
  // The pipeline designer's own drags are not files to add.
  const DESIGNER_DRAG = 'application/x-kestrune-node';
  const SEARCH_QUIET_MS = 200;
  const PUSH_POLL_MS = 800;
  const FETCH_POLL_MS = 500;
  const OPEN_FILE_MS = 300;
  const OPEN_VIEW_MS = 600;

  const REMOVE_QUESTION = 'Remove this file from the library? Peers will see the removal.';

  const state = {
    rows: [],
    listHigh: null, // the op-log height the list was read at
    kind: localStorage.getItem(KIND_KEY) || 'file',
    loaded: false,
    open: new Set(), // things whose members are unfolded
  };

  // file, table, collection, release or engine: a member counts with its
  // parent, and one without a parent is the engine's own.
  function kindOf(row) {
    if (row.kind === 'member') {
      if (!row.parent) return 'engine';
      return row.parent.endsWith('.collection') ? 'collection' : 'table';
    }
    return KINDS.some((k) => k.kind === row.kind) ? row.kind : 'file';
  }

  // Tables, collections and releases are one thing each, their members
  // folded under them; every other file is a thing of its own.
  function things(rows) {
    const out = new Map(KINDS.map((k) => [k.kind, new Map()]));
    for (const row of rows) {
      const kind = kindOf(row);
      let key = row.hash;
      if (kind === 'table' || kind === 'collection') key = row.kind === 'member' ? row.parent : row.name;
      if (kind === 'release') key = row.release || row.name;
      const group = out.get(kind);
      if (!group.has(key)) group.set(key, { kind, key, name: kind === 'file' || kind === 'engine' ? row.name : key,
        row: null, members: [] });
      const thing = group.get(key);
      if (kind === 'file' || kind === 'engine') thing.row = row;
      else if (kind === 'release' || row.kind === 'member') thing.members.push(row);
      else if (!thing.row || (row.head && !thing.row.head)) thing.row = row;
    }
    return out;
  }

  // The kind rail of Files and Graph: a button per kind with its count.
  function rail(list, counts, selected, pick) {
    Dom.fill(list, KINDS.map(({ kind, label }) => Dom.el('li', null,
      Dom.el('button', { type: 'button', class: 'kind kind-' + kind + (kind === selected ? ' on' : ''),
        dataset: { kind }, 'aria-pressed': String(kind === selected), on: { click: () => pick(kind) } },
      Dom.el('span', { class: 'swatch' }), label, Dom.el('span', { class: 'count', text: counts[kind] || 0 })))));
  }

  // ---- the list

  function shown() {
    return Router.tab() === 'files' && !document.hidden;
  }

  function status(text) {
    Dom.byId('files-status').textContent = text;
  }

  async function load({ quiet = false } = {}) {
    const high = Header.opsHigh();
    if (!quiet) status('loading…');
    try {
      const rows = await Api.get(Api.query('/api/search', {
        q: Dom.byId('files-q').value,
        tag: Dom.byId('files-tag').value.trim(),
        all: Dom.byId('files-all').checked ? '1' : '',
      }));
      state.rows = Array.isArray(rows) ? rows : [];
      state.listHigh = high;
      state.loaded = true;
      render();
      if (!quiet) status('');
    } catch (err) {
      status(err.message);
    }
  }

  // An idle page makes no list requests: the list is read again only when
  // the op-log height moved since it was read, and never under the drawer.
  function reloadIfMoved() {
    if (!shown() || Drawer.isOpen() || !state.loaded) return;
    if (Header.opsHigh() !== null && Header.opsHigh() !== state.listHigh) load({ quiet: true });
  }

  function pickKind(kind) {
    state.kind = kind;
    localStorage.setItem(KIND_KEY, kind);
    render();
  }

  function render() {
    const all = things(state.rows);
    const counts = Object.fromEntries([...all].map(([kind, group]) => [kind, group.size]));
    rail(Dom.byId('files-rail'), counts, state.kind, pickKind);
    const list = [...(all.get(state.kind) || new Map()).values()];
    const body = list.map(thingRow);
    Dom.fill(Dom.byId('files-list'), body.length ? Dom.el('div', { class: 'rows' }, head(), body)
      : Dom.el('p', { class: 'empty', text: 'Nothing here yet.' }));
  }

  function head() {
    return Dom.el('div', { class: 'row head' }, ['Name', 'Size', 'Changed', 'Tags', 'Where'].map(
      (text) => Dom.el('span', { text })));
  }

  function where(row) {
    if (row.local) return 'here';
    if (row.partial) return row.partial.have + '/' + row.partial.total + ' pieces';
    const n = (row.holders || []).length;
    return n ? n + (n === 1 ? ' holder' : ' holders') : 'nowhere known';
  }

  function fileRow(row, extra = '') {
    return Dom.el('div', { class: 'row file' + extra, dataset: { hash: row.hash }, tabIndex: 0,
      on: { click: () => Drawer.open(row.hash), keydown: (e) => e.key === 'Enter' && Drawer.open(row.hash) } },
    Dom.el('span', { class: 'name' }, row.name, row.head === false ? Dom.el('em', { text: ' older version' }) : null),
    Dom.el('span', { text: Dom.bytes(row.length) }),
    Dom.el('span', { text: Dom.time(row.ts) }),
    Dom.el('span', { class: 'tags' }, (row.tags || []).map((t) => Dom.el('span', { class: 'tag', text: t }))),
    Dom.el('span', { text: where(row) }));
  }

  function thingRow(thing) {
    if (thing.kind === 'file' || thing.kind === 'engine') return fileRow(thing.row);
    const open = state.open.has(thing.kind + ':' + thing.key);
    const size = thing.members.reduce((n, m) => n + (Number(m.length) || 0), 0) + (thing.row ? thing.row.length : 0);
    const toggle = () => {
      const key = thing.kind + ':' + thing.key;
      if (state.open.has(key)) state.open.delete(key);
      else state.open.add(key);
      render();
    };
    const count = thing.members.length + (thing.kind === 'release' ? ' files' : ' members');
    return Dom.el('div', { class: 'thing' },
      Dom.el('div', { class: 'row group', tabIndex: 0,
        on: { click: () => (thing.row ? Drawer.open(thing.row.hash) : toggle()) } },
      Dom.el('span', { class: 'name' },
        Dom.el('button', { type: 'button', class: 'fold', 'aria-expanded': String(open), text: open ? '▾' : '▸',
          on: { click: (e) => { e.stopPropagation(); toggle(); } } }),
        thing.name, Dom.el('em', { text: ' ' + count })),
      Dom.el('span', { text: Dom.bytes(size) }),
      Dom.el('span', { text: thing.row ? Dom.time(thing.row.ts) : '' }),
      Dom.el('span', { class: 'tags' }, ((thing.row && thing.row.tags) || []).map(
        (t) => Dom.el('span', { class: 'tag', text: t }))),
      Dom.el('span', { text: thing.row ? where(thing.row) : '' })),
      open ? Dom.el('div', { class: 'members' }, thing.members.map((m) => fileRow(m, ' member'))) : null);
  }

  // ---- adding files

  async function add(files) {
    const list = [...files];
    if (!list.length) return;
    const failed = [];
    for (let i = 0; i < list.length; i++) {
      status('adding ' + (i + 1) + ' of ' + list.length + ': ' + list[i].name);
      try {
        const reply = await Api.upload(list[i].name, list[i]);
        if (Api.failure(reply)) failed.push(list[i].name + ': ' + reply.error);
      } catch (err) {
        failed.push(list[i].name + ': ' + err.message);
      }
    }
    await Header.refresh().catch(() => {});
    await load({ quiet: true });
    status(failed.length ? 'not added: ' + failed.join('; ') : list.length + (list.length === 1 ? ' file' : ' files') +
      ' added');
  }

  function carriesFiles(e) {
    const types = [...(e.dataTransfer ? e.dataTransfer.types : [])];
    return types.includes('Files') && !types.includes(DESIGNER_DRAG);
  }

  function wireDrop() {
    const overlay = Dom.byId('drop');
    let depth = 0;
    document.addEventListener('dragenter', (e) => {
      if (!carriesFiles(e)) return;
      depth++;
      overlay.hidden = false;
    });
    document.addEventListener('dragleave', (e) => {
      if (!carriesFiles(e)) return;
      depth = Math.max(0, depth - 1);
      if (!depth) overlay.hidden = true;
    });
    document.addEventListener('dragover', (e) => {
      if (carriesFiles(e)) e.preventDefault();
    });
    document.addEventListener('drop', (e) => {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      depth = 0;
      overlay.hidden = true;
      add(e.dataTransfer.files);
    });
  }

  // ---- wiring

  let started = false;

  function start() {
    const search = Poll.debounce(SEARCH_QUIET_MS, () => load());
    Dom.byId('files-q').addEventListener('input', search);
    Dom.byId('files-tag').addEventListener('input', search);
    Dom.byId('files-all').addEventListener('change', () => load());
    const chooser = Dom.byId('files-chooser');
    Dom.byId('files-add').addEventListener('click', () => chooser.click());
    chooser.addEventListener('change', () => {
      add(chooser.files).finally(() => {
        chooser.value = '';
      });
    });
    wireDrop();
    Header.onStatus(reloadIfMoved);
    Drawer.onClose(reloadIfMoved);
    if (Router.initial.file) {
      setTimeout(() => Drawer.open(Router.initial.file), OPEN_FILE_MS);
      if (Router.initial.view) setTimeout(() => Viewer.openHash(Router.initial.file), OPEN_VIEW_MS);
    }
  }

  // Called whenever the tab comes on screen.
  function show() {
    if (!started) {
      started = true;
      load();
    } else {
      reloadIfMoved();
    }
  }

  // Opening a release link shows the releases.
  function showKind(kind) {
    pickKind(kind);
    Router.go('files');
  }

  return { KINDS, kindOf, things, rail, start, show, showKind, load, REMOVE_QUESTION, PUSH_POLL_MS, FETCH_POLL_MS };
})();

// The detail drawer of one file.
const Drawer = (() => {
  const state = { hash: '', detail: null, job: null };
  const closeListeners = [];

  const isOpen = () => !Dom.byId('drawer').hidden;

  function close() {
    if (!isOpen()) return;
    Dom.byId('drawer').hidden = true;
    state.hash = '';
    state.detail = null;
    stopJob();
    closeListeners.forEach((fn) => fn());
  }

  async function open(hash) {
    if (!Dom.isHash(hash)) return;
    state.hash = hash;
    Dom.byId('drawer').hidden = false;
    Dom.byId('drawer-name').textContent = '';
    Dom.fill(Dom.byId('drawer-body'), Dom.el('p', { class: 'status', text: 'loading…' }));
    try {
      const detail = await Api.get(Api.file(hash));
      if (state.hash !== hash) return;
      state.detail = detail;
      render();
    } catch (err) {
      if (state.hash === hash) Dom.fill(Dom.byId('drawer-body'), Dom.el('p', { class: 'error', text: err.message }));
    }
  }

  const reopen = () => state.hash && open(state.hash);

  function message(text, isError) {
    const node = Dom.byId('drawer-message');
    if (node) {
      node.textContent = text;
      node.className = isError ? 'error' : 'status';
    }
  }

  // Runs one change; a failure shows in the drawer.
  async function change(path, body, then) {
    try {
      const reply = await Api.post(path, body);
      if (Api.failure(reply)) return message(reply.error, true);
      if (then) then(reply);
    } catch (err) {
      message(err.message, true);
    }
  }

  function section(title, ...children) {
    return Dom.el('section', { class: 'part' }, Dom.el('h3', { text: title }), children);
  }

  function facts(d) {
    const rows = [
      ['hash', Dom.el('span', null, Dom.el('code', { text: d.hash }), ' ', Dom.copyButton('copy', d.hash))],
      ['size', Dom.bytes(d.length) + ' (' + d.length + ' bytes)'],
      ['type', d.mime || ''],
      ['changed', Dom.time(d.ts)],
      ['kind', Files.kindOf(d) + (d.parent ? ' of ' + d.parent : '')],
      ['here', d.local ? 'yes' : d.partial ? d.partial.have + ' of ' + d.partial.total + ' pieces' : 'no'],
      ['holders', (d.holders || []).map((h) => h.name || Dom.short(h.nodeId)).join(', ') || 'none known'],
    ];
    return Dom.el('dl', { class: 'facts' }, rows.map(([k, v]) => [Dom.el('dt', { text: k }), Dom.el('dd', null, v)]));
  }

  function tags(d) {
    const input = Dom.el('input', { type: 'text', placeholder: 'new tag', 'aria-label': 'new tag' });
    const addTag = () => {
      const tag = input.value.trim();
      if (tag) change(Api.file(d.hash) + '/tags', { add: [tag] }, (r) => { d.tags = r.tags; render(); });
    };
    input.addEventListener('keydown', (e) => e.key === 'Enter' && addTag());
    return section('Tags',
      Dom.el('div', { class: 'tags' }, (d.tags || []).map((tag) => Dom.el('span', { class: 'tag' }, tag,
        Dom.el('button', { type: 'button', class: 'x', 'aria-label': 'remove tag', text: '×',
          on: { click: () => change(Api.file(d.hash) + '/tags', { rm: [tag] }, (r) => { d.tags = r.tags; render(); }) } })))),
      Dom.el('div', { class: 'inline' }, input, Dom.el('button', { type: 'button', text: 'add', on: { click: addTag } })));
  }

  function meta(d) {
    const entries = Object.entries(d.meta || {}).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
    const apply = (body) => change(Api.file(d.hash) + '/meta', body, (r) => { d.meta = r.meta; render(); });
    const key = Dom.el('input', { type: 'text', placeholder: 'key', 'aria-label': 'new meta key' });
    const value = Dom.el('input', { type: 'text', placeholder: 'value', 'aria-label': 'new meta value' });
    const addEntry = () => key.value.trim() && apply({ set: { [key.value.trim()]: value.value } });
    return section('Metadata',
      Dom.el('table', { class: 'meta' }, entries.map(([k, v]) => {
        const edit = Dom.el('input', { type: 'text', value: v, 'aria-label': 'value' });
        return Dom.el('tr', null, Dom.el('th', { text: k }), Dom.el('td', null, edit),
          Dom.el('td', null,
            Dom.el('button', { type: 'button', text: 'set', on: { click: () => apply({ set: { [k]: edit.value } }) } }),
            Dom.el('button', { type: 'button', class: 'x', 'aria-label': 'delete key', text: '×',
              on: { click: () => apply({ del: [k] }) } })));
      })),
      Dom.el('div', { class: 'inline' }, key, value, Dom.el('button', { type: 'button', text: 'add', on: { click: addEntry } })));
  }

  function relations(d) {
    const to = Dom.el('input', { type: 'text', placeholder: 'hash of the other file', 'aria-label': 'link to hash' });
    const type = Dom.el('input', { type: 'text', placeholder: 'type', 'aria-label': 'link type' });
    const link = () => {
      if (!Dom.isHash(to.value.trim())) return message('a file hash is 64 lower-case hex digits', true);
      change('/api/link', { from: d.hash, to: to.value.trim(), type: type.value.trim() }, reopen);
    };
    return section('Links',
      Dom.el('ul', { class: 'links' }, (d.relations || []).map((r) => Dom.el('li', null,
        Dom.el('span', { class: 'dir', text: r.dir === 'out' ? '→' : '←' }), ' ', Dom.el('strong', { text: r.type }), ' ',
        Dom.el('a', { href: '#files', on: { click: (e) => { e.preventDefault(); open(r.hash); } } }, r.name),
        ' ', Dom.el('button', { type: 'button', text: 'unlink', on: { click: () => change('/api/unlink',
          r.dir === 'out' ? { from: d.hash, to: r.hash, type: r.type } : { from: r.hash, to: d.hash, type: r.type },
          reopen) } })))),
      Dom.el('div', { class: 'inline' }, to, type, Dom.el('button', { type: 'button', text: 'link', on: { click: link } })));
  }

  function versions(d) {
    if (!d.versions || d.versions.length < 2) return null;
    return section('Versions', Dom.el('ul', { class: 'versions' }, d.versions.map((v) => Dom.el('li', null,
      Dom.el('a', { href: '#files', on: { click: (e) => { e.preventDefault(); open(v.hash); } } }, v.name), ' ',
      Dom.el('span', { text: Dom.bytes(v.length) + ' · ' + Dom.time(v.ts) + (v.head ? ' · head' : '') +
        (v.local ? '' : ' · not here') }),
      v.hash === d.hash ? Dom.el('em', { text: ' (this one)' }) : null))));
  }

  function rename(d) {
    const name = window.prompt('New name for this file:', d.name);
    if (name === null || name === d.name) return;
    change('/api/rename', { hash: d.hash, name }, () => {
      close();
      Files.load({ quiet: true });
    });
  }

  function remove(d) {
    if (!window.confirm(Files.REMOVE_QUESTION)) return;
    change('/api/rm', { hash: d.hash }, () => {
      close();
      Files.load({ quiet: true });
    });
  }

  // ---- push and fetch progress, from the job table

  function stopJob() {
    if (state.job) clearTimeout(state.job.timer);
    state.job = null;
  }

  function follow(key, every, label) {
    stopJob();
    const job = { key, timer: 0 };
    state.job = job;
    const step = async () => {
      if (state.job !== job) return;
      try {
        const jobs = await Api.get('/api/jobs');
        const j = jobs && jobs[key];
        if (j && state.job === job) {
          const rate = Transfers.rateOf(state.hash);
          message(label + ': ' + j.status + (j.total ? ' ' + j.done + '/' + j.total : '') + (j.note ? ' — ' + j.note : '') +
            (rate ? ' · ' + Dom.bytes(rate) + '/s' : '') + (j.error ? ' — ' + j.error : ''), j.status === 'error');
          if (j.status !== 'running') {
            stopJob();
            if (j.status === 'done') reopen();
            return;
          }
        }
      } catch (err) {
        message(err.message, true);
      }
      if (state.job === job) job.timer = setTimeout(step, every);
    };
    step();
  }

  function push(d) {
    change('/api/push', { hash: d.hash }, () => follow('push:' + d.hash, Files.PUSH_POLL_MS, 'push'));
  }

  function fetchHere(d) {
    change('/api/fetch', { hash: d.hash }, (r) => {
      if (r && r.status === 'done' && !('startedAt' in r)) return message('the bytes are here already', false);
      follow(d.hash, Files.FETCH_POLL_MS, 'fetch');
    });
  }

  function actions(d) {
    const b = (text, fn, cls) => Dom.el('button', { type: 'button', class: cls || '', text, on: { click: () => fn(d) } });
    return Dom.el('div', { class: 'actions' },
      b('View', () => Viewer.open(d), 'primary'),
      d.local ? Dom.el('a', { class: 'button', href: Api.download(d.hash), download: '', text: 'Download' }) : null,
      b('Rename', rename),
      b('Remove', remove, 'danger'),
      d.local ? b('Push to peers', push) : b('Fetch from peers', fetchHere),
      Dom.copyButton('Copy torrent link', () => new URL(Api.torrent(d.hash), location.href).href),
      d.magnet ? Dom.copyButton('Copy magnet', d.magnet) : null);
  }

  function render() {
    const d = state.detail;
    if (!d) return;
    Dom.byId('drawer-name').textContent = d.name;
    Dom.fill(Dom.byId('drawer-body'), actions(d), Dom.el('p', { id: 'drawer-message', class: 'status' }), facts(d),
      tags(d), meta(d), relations(d), versions(d));
  }

  function start() {
    Dom.byId('drawer-close').addEventListener('click', close);
  }

  return { start, open, close, isOpen, detail: () => state.detail, onClose: (fn) => closeListeners.push(fn) };
})();

// The viewer: images from the blob route, everything else in chunks from the
// preview route, as text or as hex.
const Viewer = (() => {
  const SNIFF = 1024;
  const state = { file: null, bytes: new Uint8Array(0), total: 0, mode: 'text', loading: false };

  const isOpen = () => !Dom.byId('viewer').hidden;

  function close() {
    Dom.byId('viewer').hidden = true;
    state.file = null;
  }

  function isImage(file) {
    return /^image\//.test(file.mime || '');
  }

  async function more() {
    const file = state.file;
    if (!file || state.loading || (state.total && state.bytes.length >= state.total)) return;
    state.loading = true;
    try {
      const chunk = await Api.preview(file.hash, state.bytes.length);
      if (state.file !== file) return;
      const joined = new Uint8Array(state.bytes.length + chunk.bytes.length);
      joined.set(state.bytes);
      joined.set(chunk.bytes, state.bytes.length);
      state.bytes = joined;
      state.total = chunk.total;
    } finally {
      state.loading = false;
    }
  }

  function hexLines(bytes) {
    const lines = [];
    for (let at = 0; at < bytes.length; at += 16) {
      const row = bytes.subarray(at, at + 16);
      const hex = [...row].map((b) => b.toString(16).padStart(2, '0')).join(' ');
      const chars = [...row].map((b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
      lines.push(at.toString(16).padStart(8, '0') + '  ' + hex.padEnd(47) + '  ' + chars);
    }
    return lines.join('\n');
  }

  function render() {
    const file = state.file;
    if (!file) return;
    document.querySelectorAll('#viewer-modes button').forEach((b) => b.classList.toggle('on', b.dataset.mode === state.mode));
    const body = Dom.byId('viewer-body');
    body.dataset.mode = state.mode;
    const more = Dom.byId('viewer-more');
    if (state.mode === 'image') {
      Dom.fill(body, Dom.el('img', { src: Api.blob(file.hash), alt: '' }));
      more.hidden = true;
      Dom.byId('viewer-count').textContent = Dom.bytes(file.length);
      return;
    }
    const text = state.mode === 'hex' ? hexLines(state.bytes) : new TextDecoder('utf-8').decode(state.bytes);
    Dom.fill(body, Dom.el('pre', { class: state.mode, text }));
    more.hidden = false;
    more.disabled = state.bytes.length >= state.total;
    Dom.byId('viewer-count').textContent = state.bytes.length + ' of ' + state.total + ' bytes';
  }

  async function setMode(mode) {
    state.mode = mode;
    if (mode !== 'image' && !state.bytes.length && state.file.length) await more();
    render();
  }

  // file: a detail or a row (hash, name, mime, length).
  async function open(file) {
    if (!file || !Dom.isHash(file.hash)) return;
    state.file = file;
    state.bytes = new Uint8Array(0);
    state.total = Number(file.length) || 0;
    Dom.byId('viewer-name').textContent = file.name;
    Dom.fill(Dom.byId('viewer-body'), Dom.el('p', { class: 'status', text: 'loading…' }));
    Dom.byId('viewer').hidden = false;
    try {
      if (isImage(file)) {
        state.mode = 'image';
      } else {
        await more();
        state.mode = state.bytes.subarray(0, SNIFF).includes(0) ? 'hex' : 'text';
      }
      render();
    } catch (err) {
      Dom.fill(Dom.byId('viewer-body'), Dom.el('p', { class: 'error', text: err.message }));
    }
  }

  async function openHash(hash) {
    const d = Drawer.detail();
    if (d && d.hash === hash) return open(d);
    try {
      open(await Api.get(Api.file(hash)));
    } catch (err) {
      console.warn('viewer:', err.message);
    }
  }

  function start() {
    Dom.byId('viewer-close').addEventListener('click', close);
    Dom.byId('viewer').addEventListener('click', (e) => e.target === e.currentTarget && close());
    Dom.byId('viewer-more').addEventListener('click', () => more().then(render).catch((err) => {
      Dom.byId('viewer-count').textContent = err.message;
    }));
    document.querySelectorAll('#viewer-modes button').forEach((b) =>
      b.addEventListener('click', () => setMode(b.dataset.mode)));
    // Escape closes the viewer first, else the drawer.
    document.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape') return;
      if (isOpen()) close();
      else if (Drawer.isOpen()) Drawer.close();
    });
  }

  return { start, open, openHash, close, isOpen };
})();

// The transfers panel in a corner: every 5 s, with a rate per transfer from
// the change of its bytes since the last poll.
const Transfers = (() => {
  const EVERY_MS = 5000;
  const SPARK_POINTS = 20;
  const seen = new Map(); // key -> {done, at, rates}

  function keyOf(t, i) {
    return String(t.hash || t.key || t.name || i);
  }

  async function refresh() {
    const list = await Api.get('/api/transfers');
    const now = Date.now();
    const items = Array.isArray(list) ? list : [];
    const live = new Set();
    const rows = items.map((t, i) => {
      const key = keyOf(t, i);
      live.add(key);
      const done = Number(t.doneBytes) || 0;
      const last = seen.get(key) || { done, at: now, rates: [] };
      const rate = now > last.at ? Math.max(0, (done - last.done) * 1000 / (now - last.at)) : 0;
      const rates = [...last.rates, rate].slice(-SPARK_POINTS);
      seen.set(key, { done, at: now, rates, rate });
      return Dom.el('li', null, Dom.el('span', { class: 'name', text: t.name || Dom.short(key) }),
        Dom.el('span', { text: Dom.bytes(done) + (t.totalBytes ? ' of ' + Dom.bytes(t.totalBytes) : '') }),
        Dom.el('span', { text: Dom.bytes(rate) + '/s' }), spark(rates));
    });
    for (const key of [...seen.keys()]) if (!live.has(key)) seen.delete(key);
    Dom.fill(Dom.byId('transfers-list'), rows);
    Dom.byId('transfers').hidden = rows.length === 0;
  }

  function spark(rates) {
    const top = Math.max(1, ...rates);
    const points = rates.map((r, i) => (i * 4) + ',' + (16 - (r / top) * 16).toFixed(1)).join(' ');
    return Dom.svg('svg', { class: 'spark', width: 80, height: 16, viewBox: '0 0 80 16' },
      Dom.svg('polyline', { points, fill: 'none' }));
  }

  function rateOf(hash) {
    const t = seen.get(hash);
    return t ? t.rate : 0;
  }

  function start() {
    Poll.every(EVERY_MS, refresh);
    refresh().catch(() => {});
  }

  return { start, rateOf };
})();
