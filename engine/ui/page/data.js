'use strict';
// The Data tab's Query view: tables and collections by database, the
// selected one's structure, a SQL or filter box with the filter builder and
// saved filters, one query at a time, and its results with CSV and JSON export.
const Data = (() => {
  const HOLDERS_MS = 10000;
  const ELAPSED_MS = 100;
  const RECENT = 20;
  const SAMPLE = 50;
  const FILTERS_KEY = 'lirso.filters.v1';
  const FIXED = ['_id'];
  const shown = () => Router.tab() === 'data' && Router.view() !== 'erd';

  const state = {
    tables: [],
    collections: [],
    loaded: false,
    selected: null, // { kind: 'table' | 'collection', name }
    fields: [],
    running: false,
    recent: [],
    result: null,
    groups: [],
    join: '$and',
  };

  const card = Dom.card;
  const errorLine = (text) => Dom.el('p', { class: 'error', role: 'alert', text });

  function entity() {
    const s = state.selected;
    if (!s) return null;
    const list = s.kind === 'table' ? state.tables : state.collections;
    return list.find((e) => e.name === s.name) || null;
  }

  // Identifiers are quoted so that a name is never read as SQL.
  function ident(name) {
    return '"' + String(name).replace(/"/g, '""') + '"';
  }

  // Rail ---------------------------------------------------------------------

  function rail() {
    const byDb = new Map();
    const put = (kind, e) => {
      const db = e.database || 'main';
      if (!byDb.has(db)) byDb.set(db, []);
      byDb.get(db).push({ kind, e });
    };
    state.tables.forEach((t) => put('table', t));
    state.collections.forEach((c) => put('collection', c));
    const items = [...byDb.keys()].sort().map((db) => Dom.el('li', { class: 'db' }, Dom.el('h4', { text: db }),
      Dom.el('ul', null, byDb.get(db).map(({ kind, e }) => {
        const on = state.selected && state.selected.kind === kind && state.selected.name === e.name;
        return Dom.el('li', null, Dom.el('button', { type: 'button', class: 'kind kind-' + kind + (on ? ' on' : ''),
          dataset: { kind, name: e.name }, on: { click: () => select(kind, e.name) } },
        Dom.el('span', { class: 'swatch' }), Dom.el('span', { class: 'label', text: e.name })));
      }))));
    Dom.fill(Dom.byId('data-rail'), items.length ? items : Dom.el('li', { class: 'empty', text: 'No tables or collections yet.' }));
  }

  // Structure card -----------------------------------------------------------

  function structure() {
    const e = entity();
    const body = Dom.byId('data-structure');
    if (!e) return Dom.fill(body, Dom.el('p', { class: 'status', text: 'Pick a table or a collection, or write SQL.' }));
    if (state.selected.kind === 'table') {
      const line = Dom.el('p', { class: 'status', id: 'data-action-msg' });
      const host = Dom.el('input', { type: 'text', placeholder: 'host:port', 'aria-label': 'holder address' });
      const hostPort = () => {
        const [h, p] = host.value.trim().split(/:(?=\d+$)/);
        return { host: h || undefined, port: p ? Number(p) : undefined };
      };
      return Dom.fill(body, card(e.name,
        Dom.el('p', { class: 'status', text: (e.members ?? 0) + ' members' + (e.union ? ' · union of ' + e.union : '') +
          (e.stripeOf ? ' · stripe of ' + e.stripeOf : '') + (e.oversized ? ' · manifest too large to list' : '') }),
        Dom.el('table', { class: 'meta schema' }, (e.schema || []).map((c) => Dom.el('tr', null,
          Dom.el('th', { text: c.name }), Dom.el('td', { text: c.type })))),
        Dom.el('h4', { text: 'Holders' }), Dom.el('div', { id: 'data-holders' }),
        Dom.el('div', { class: 'inline' }, host,
          Dom.el('button', { type: 'button', text: 'replicate', on: { click: () => Api.tell(line, '/api/table/replicate',
            { table: e.name, ...hostPort() }) } }),
          Dom.el('button', { type: 'button', text: 'add holder', on: { click: () => Api.tell(line, '/api/table/holders/add',
            { table: e.name, ...hostPort() }) } })),
        line));
    }
    const recall = state.fields.includes('emb') ? recallBox(e.name) : null;
    Dom.fill(body, card(e.name,
      Dom.el('p', { class: 'status', text: (e.local ?? 0) + ' of ' + (e.members ?? 0) + ' members here · ' + Dom.bytes(e.bytes) }),
      Dom.el('h4', { text: 'Columns' }), Dom.el('div', { class: 'tags fields' },
        FIXED.map((f) => Dom.el('span', { class: 'tag fixed', text: f })),
        state.fields.filter((f) => !FIXED.includes(f)).map((f) => Dom.el('span', { class: 'tag', text: f }))),
      Dom.el('h4', { text: 'Indexes' }), Dom.el('div', { class: 'tags' }, (e.indexes || []).length
        ? e.indexes.map((i) => Dom.el('span', { class: 'tag', text: i })) : Dom.el('span', { class: 'status', text: 'none' })),
      recall));
  }

  function recallBox(collection) {
    const text = Dom.el('input', { type: 'text', placeholder: 'recall by meaning', 'aria-label': 'recall text' });
    const go = async () => {
      if (!text.value.trim()) return;
      await runWith(() => Api.post('/api/doc/recall', { collection, text: text.value.trim() }), (r) => ({
        columns: columnsOf(r.documents || []), rows: r.documents || [] }));
    };
    return [Dom.el('h4', { text: 'Recall' }), Dom.el('div', { class: 'inline' }, text,
      Dom.el('button', { type: 'button', text: 'recall', on: { click: go } }))];
  }

  async function holders() {
    const s = state.selected;
    const node = Dom.byId('data-holders');
    if (!s || s.kind !== 'table' || !node) return;
    try {
      const r = await Api.get('/api/table/' + encodeURIComponent(s.name) + '/holders');
      const error = Api.failure(r);
      if (error) throw new Error(error);
      const list = r.holders || [];
      Dom.fill(node, list.length ? Dom.el('ul', { class: 'entries' }, list.map((h) => Dom.el('li', {
        text: [h.name || h.node || '', h.host ? h.host + ':' + h.port : '', h.members !== undefined ? h.members + ' members' : '']
          .filter(Boolean).join(' · ') }))) : Dom.el('p', { class: 'status', text: 'no holders known' + (r.dht ? '' : ' (no DHT here)') }));
    } catch (err) {
      Dom.fill(node, errorLine(err.message));
    }
  }

  async function select(kind, name) {
    state.selected = { kind, name };
    state.fields = [];
    state.groups = [];
    rail();
    structure();
    box();
    if (kind === 'table') {
      const e = entity();
      Dom.byId('data-sql').value = 'SELECT * FROM ' + ident((e && e.view) || name) + ' LIMIT 100';
      holders();
      return;
    }
    Dom.byId('data-sql').value = '{}';
    const [sample] = await Promise.allSettled([Api.post('/api/doc/sample', { collection: name, limit: SAMPLE }), filters()]);
    if (!state.selected || state.selected.name !== name) return;
    if (sample.status === 'fulfilled' && !Api.failure(sample.value)) {
      state.fields = columnsOf(sample.value.documents || []);
      structure();
      builder();
    }
  }

  // Query box ----------------------------------------------------------------

  function isCollection() {
    return state.selected && state.selected.kind === 'collection';
  }

  function box() {
    const collection = isCollection();
    Dom.byId('data-box-title').textContent = collection ? 'Filter over ' + state.selected.name : 'SQL';
    Dom.byId('data-sql').setAttribute('aria-label', collection ? 'filter' : 'SQL');
    Dom.byId('data-scatter-label').hidden = collection;
    Dom.byId('data-builder').hidden = !collection;
    Dom.byId('data-filters').hidden = !collection;
    builder();
  }

  function recentList() {
    Dom.fill(Dom.byId('data-recent'), state.recent.map((q) => Dom.el('li', null, Dom.el('button', { type: 'button',
      class: 'recent', text: (q.collection ? q.collection + ': ' : '') + q.text, on: { click: () => {
        if (q.collection) select('collection', q.collection).then(() => { Dom.byId('data-sql').value = q.text; });
        else Dom.byId('data-sql').value = q.text;
      } } }))));
  }

  function remember(entry) {
    const key = (e) => (e.collection || '') + '\n' + e.text;
    state.recent = [entry, ...state.recent.filter((e) => key(e) !== key(entry))].slice(0, RECENT);
    recentList();
  }

  // One query at a time, with its elapsed time while it runs.
  async function runWith(request, shape) {
    if (state.running) return;
    state.running = true;
    const run = Dom.byId('data-run');
    const elapsed = Dom.byId('data-elapsed');
    run.disabled = true;
    const began = performance.now();
    const tick = () => { elapsed.textContent = ((performance.now() - began) / 1000).toFixed(1) + ' s'; };
    tick();
    const timer = setInterval(tick, ELAPSED_MS);
    try {
      const r = await request();
      const error = Api.failure(r);
      if (error) throw new Error(error);
      state.result = shape(r);
      results();
    } catch (err) {
      state.result = null;
      Dom.fill(Dom.byId('data-results'), errorLine(err.message));
    } finally {
      clearInterval(timer);
      tick();
      state.running = false;
      run.disabled = false;
    }
  }

  function run() {
    const text = Dom.byId('data-sql').value.trim();
    if (isCollection()) {
      let filter;
      try {
        filter = text ? JSON.parse(text) : {};
      } catch (err) {
        Dom.fill(Dom.byId('data-results'), errorLine('the filter is not JSON: ' + err.message));
        return Promise.resolve();
      }
      const collection = state.selected.name;
      remember({ collection, text });
      return runWith(() => Api.post('/api/sql', { collection, filter }), (r) => ({ columns: r.columns || [], rows: r.rows || [],
        note: r.note }));
    }
    if (!text) return Promise.resolve();
    const scatter = Dom.byId('data-scatter').checked;
    remember({ text });
    return runWith(() => Api.post('/api/sql', { query: text, scatter: scatter || undefined }),
      (r) => ({ columns: r.columns || [], rows: r.rows || [], note: r.note }));
  }

  // Results ------------------------------------------------------------------

  function columnsOf(rows) {
    const seen = new Set();
    for (const row of rows) if (row && typeof row === 'object') Object.keys(row).forEach((k) => seen.add(k));
    return [...seen];
  }

  // An object, a list, or a text holding one, folds to one line and opens
  // to its JSON, as text.
  function structured(value) {
    if (value && typeof value === 'object') return value;
    if (typeof value === 'string' && /^\s*[[{]/.test(value)) {
      try {
        const parsed = JSON.parse(value);
        if (parsed && typeof parsed === 'object') return parsed;
      } catch (err) {
        return null;
      }
    }
    return null;
  }

  function cell(value) {
    const json = structured(value);
    if (!json) return Dom.el('td', { text: value === null || value === undefined ? '' : String(value) });
    const pre = Dom.el('pre', { class: 'json', hidden: true, text: JSON.stringify(json, null, 2) });
    const label = Array.isArray(json) ? '[' + json.length + ']' : '{' + Object.keys(json).slice(0, 4).join(', ') +
      (Object.keys(json).length > 4 ? ', …' : '') + '}';
    const toggle = Dom.el('button', { type: 'button', class: 'fold', 'aria-expanded': 'false', text: '▸ ' + label,
      on: { click: () => {
        pre.hidden = !pre.hidden;
        toggle.setAttribute('aria-expanded', String(!pre.hidden));
        toggle.textContent = (pre.hidden ? '▸ ' : '▾ ') + label;
      } } });
    return Dom.el('td', { class: 'structured' }, toggle, pre);
  }

  function results() {
    const r = state.result;
    const columns = r.columns.length ? r.columns : columnsOf(r.rows);
    Dom.fill(Dom.byId('data-results'),
      Dom.el('div', { class: 'toolbar' },
        Dom.el('span', { class: 'status', text: r.rows.length + (r.rows.length === 1 ? ' row' : ' rows') }),
        r.note ? Dom.el('span', { class: 'status note', text: r.note }) : null,
        Dom.el('button', { type: 'button', text: 'CSV', on: { click: () => download('query.csv', 'text/csv', csv(columns, r.rows)) } }),
        Dom.el('button', { type: 'button', text: 'JSON', on: { click: () => download('query.json', 'application/json',
          JSON.stringify(r.rows, null, 2)) } })),
      Dom.el('div', { class: 'scroll' }, Dom.el('table', { class: 'grid results' },
        Dom.el('thead', null, Dom.el('tr', null, columns.map((c) => Dom.el('th', { text: c })))),
        Dom.el('tbody', null, r.rows.map((row) => Dom.el('tr', null, columns.map((c) => cell(row ? row[c] : null))))))));
  }

  function csvField(value) {
    let text = value === null || value === undefined ? '' : typeof value === 'object' ? JSON.stringify(value) : String(value);
    if (/[",\r\n]/.test(text)) text = '"' + text.replace(/"/g, '""') + '"';
    return text;
  }

  function csv(columns, rows) {
    return [columns.map(csvField).join(','), ...rows.map((row) => columns.map((c) => csvField(row ? row[c] : null)).join(','))]
      .join('\r\n') + '\r\n';
  }

  // Exports are the values as a file, never markup.
  function download(name, type, text) {
    const url = URL.createObjectURL(new Blob([text], { type }));
    const a = Dom.el('a', { href: url, download: name, class: 'offscreen' });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 0);
  }

  // Filter builder -----------------------------------------------------------

  // A text field offering the sampled field names (the list attribute has no
  // setter of its own).
  function fieldInput(c, list) {
    const input = Dom.el('input', { type: 'text', value: c.field, placeholder: 'field', 'aria-label': 'field',
      on: { input: (e) => { c.field = e.target.value; } } });
    input.setAttribute('list', list);
    return input;
  }

  function builder() {
    const node = Dom.byId('data-builder');
    if (!isCollection()) return Dom.fill(node);
    const list = 'data-fields';
    const redraw = () => builder();
    const groups = state.groups.map((g, gi) => Dom.el('div', { class: 'group' },
      Dom.el('div', { class: 'inline' },
        Dom.el('label', { class: 'switch' }, Dom.el('input', { type: 'checkbox', checked: g.negate, 'aria-label': 'not',
          on: { change: (e) => { g.negate = e.target.checked; } } }), ' not'),
        Dom.el('button', { type: 'button', class: 'x', 'aria-label': 'remove group', text: '×',
          on: { click: () => { state.groups.splice(gi, 1); redraw(); } } })),
      g.conditions.map((c, ci) => Dom.el('div', { class: 'inline condition' },
        fieldInput(c, list),
        Dom.el('select', { 'aria-label': 'operator', on: { change: (e) => { c.op = e.target.value; } } },
          Filter.OPS.map(([op]) => Dom.el('option', { value: op, selected: op === c.op, text: op }))),
        Dom.el('input', { type: 'text', value: c.value, placeholder: 'value', 'aria-label': 'value',
          on: { input: (e) => { c.value = e.target.value; } } }),
        Dom.el('button', { type: 'button', class: 'x', 'aria-label': 'remove condition', text: '×',
          on: { click: () => { g.conditions.splice(ci, 1); redraw(); } } }))),
      Dom.el('button', { type: 'button', text: '+ condition',
        on: { click: () => { g.conditions.push({ field: '', op: '=', value: '' }); redraw(); } } })));
    Dom.fill(node,
      Dom.el('datalist', { id: list }, state.fields.map((f) => Dom.el('option', { value: f }))),
      groups,
      Dom.el('div', { class: 'inline' },
        Dom.el('button', { type: 'button', text: '+ group',
          on: { click: () => { state.groups.push({ negate: false, conditions: [{ field: '', op: '=', value: '' }] }); redraw(); } } }),
        Dom.el('select', { 'aria-label': 'groups join', on: { change: (e) => { state.join = e.target.value; } } },
          ['$and', '$or'].map((j) => Dom.el('option', { value: j, selected: j === state.join, text: 'groups: ' + j }))),
        Dom.el('button', { type: 'button', class: 'primary', text: 'use filter', on: { click: () => {
          Dom.byId('data-sql').value = JSON.stringify(Filter.build(state.groups, state.join), null, 2);
          run();
        } } })));
  }

  // Saved filters: in the node's store, else in this browser.

  function localFilters() {
    try {
      const all = JSON.parse(localStorage.getItem(FILTERS_KEY) || '{}');
      return all && typeof all === 'object' && !Array.isArray(all) ? all : {};
    } catch (err) {
      return {};
    }
  }

  function storeLocal(collection, fn) {
    const all = localFilters();
    all[collection] = fn(Array.isArray(all[collection]) ? all[collection] : []);
    localStorage.setItem(FILTERS_KEY, JSON.stringify(all));
  }

  async function filters() {
    const collection = state.selected && state.selected.name;
    let list;
    let local = false;
    try {
      const r = await Api.get(Api.query('/api/filters', { collection }));
      if (Api.failure(r)) throw new Error(Api.failure(r));
      list = r.filters || [];
    } catch (err) {
      local = true;
      list = localFilters()[collection] || [];
    }
    if (!state.selected || state.selected.name !== collection) return;
    Dom.fill(Dom.byId('data-filters'),
      Dom.el('span', { class: 'status', text: local ? 'saved in this browser:' : 'saved:' }),
      list.map((f) => Dom.el('span', { class: 'tag saved' },
        Dom.el('button', { type: 'button', class: 'x name', text: f.name, on: { click: () => {
          Dom.byId('data-sql').value = typeof f.filter === 'string' ? f.filter : JSON.stringify(f.filter);
        } } }),
        Dom.el('button', { type: 'button', class: 'x', 'aria-label': 'delete filter', text: '×',
          on: { click: () => dropFilter(collection, f.name, local) } }))),
      Dom.el('button', { type: 'button', text: 'save filter', on: { click: () => saveFilter(collection) } }));
  }

  async function saveFilter(collection) {
    const name = (window.prompt('Name of this filter') || '').trim();
    if (!name) return;
    const filter = Dom.byId('data-sql').value.trim() || '{}';
    try {
      const r = await Api.post('/api/filters', { collection, name, filter });
      if (Api.failure(r)) throw new Error(Api.failure(r));
    } catch (err) {
      storeLocal(collection, (list) => [...list.filter((f) => f.name !== name), { name, filter }]);
    }
    await filters();
  }

  async function dropFilter(collection, name, local) {
    if (local) {
      storeLocal(collection, (list) => list.filter((f) => f.name !== name));
    } else {
      try {
        await Api.post('/api/filters/delete', { collection, name });
      } catch (err) {
        storeLocal(collection, (list) => list.filter((f) => f.name !== name));
      }
    }
    await filters();
  }

  // Tab ----------------------------------------------------------------------

  async function load() {
    try {
      const r = await Api.get('/api/tables');
      if (Api.failure(r)) throw new Error(Api.failure(r));
      state.tables = r.tables || [];
      state.collections = r.collections || [];
      state.loaded = true;
      rail();
      structure();
    } catch (err) {
      Dom.fill(Dom.byId('data-rail'), Dom.el('li', null, errorLine(err.message)));
    }
  }

  function start() {
    const view = (name, label) => Dom.el('button', { type: 'button', class: 'view', dataset: { view: name }, text: label,
      on: { click: () => Router.go('data', name === 'query' ? '' : name) } });
    Dom.fill(Dom.byId('panel-data'),
      Dom.el('div', { class: 'toolbar modes' }, view('query', 'Query'), view('erd', 'ERD')),
      Dom.el('div', { class: 'split', id: 'data-query' },
        Dom.el('ul', { class: 'rail', id: 'data-rail', 'aria-label': 'tables and collections' }),
        Dom.el('div', null,
          Dom.el('div', { id: 'data-structure' }),
          Dom.el('section', { class: 'card' },
            Dom.el('h3', { id: 'data-box-title', text: 'SQL' }),
            Dom.el('textarea', { id: 'data-sql', rows: 4, spellcheck: false, 'aria-label': 'SQL',
              on: { keydown: (e) => { if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) run(); } } }),
            Dom.el('div', { id: 'data-builder', class: 'builder', hidden: true }),
            Dom.el('div', { id: 'data-filters', class: 'inline saved-filters', hidden: true }),
            Dom.el('div', { class: 'inline' },
              Dom.el('label', { class: 'switch', id: 'data-scatter-label' }, Dom.el('input', { type: 'checkbox', id: 'data-scatter' }),
                ' across peers'),
              Dom.el('button', { type: 'button', class: 'primary', id: 'data-run', text: 'run', on: { click: run } }),
              Dom.el('span', { class: 'status', id: 'data-elapsed', role: 'status' })),
            Dom.el('h4', { text: 'Recent' }), Dom.el('ul', { id: 'data-recent', class: 'entries' })),
          Dom.el('div', { id: 'data-results' }))),
      Dom.el('div', { id: 'data-erd', hidden: true }));
    Poll.every(HOLDERS_MS, holders, () => shown() && state.selected && state.selected.kind === 'table');
  }

  function show() {
    const erd = Router.view() === 'erd';
    Dom.byId('data-query').hidden = erd;
    Dom.byId('data-erd').hidden = !erd;
    document.querySelectorAll('#panel-data .view').forEach((b) => b.classList.toggle('on', (b.dataset.view === 'erd') === erd));
    const ready = state.loaded ? Promise.resolve() : load();
    if (erd) ready.then(() => Erd.show(Dom.byId('data-erd'), state.tables, state.collections));
  }

  return { start, show, csv, columnsOf };
})();
