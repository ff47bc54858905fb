'use strict';
// The Data tab's ERD view: every table and collection as a box of its
// columns, links between their files as named arrows, joins inferred from
// column names as dashed lines. Dragged boxes keep their place per library.
const Erd = (() => {
  const POS_PREFIX = 'erd.pos.';
  const SAMPLE = 20;
  const BOX_W = 200;
  const ROW_H = 16;
  const HEAD_H = 24;
  const GAP = 40;
  const PER_ROW = 5;
  const MAX_COLUMNS = 14;

  const state = { boxes: [], flows: [], joins: [], library: '', container: null, loadedFor: null, pos: {} };
  const switches = { engine: false, joins: true, flows: true };

  const bare = (name) => String(name).replace(/\.collection$/, '');
  const isEngine = (box) => box.kind === 'collection' && (box.name.startsWith('_') || box.database === 'pipelines');

  function storageKey() {
    return POS_PREFIX + state.library;
  }

  function savedPositions() {
    try {
      const pos = JSON.parse(localStorage.getItem(storageKey()) || '{}');
      return pos && typeof pos === 'object' ? pos : {};
    } catch (err) {
      return {};
    }
  }

  // Joins read from names: a column "<x>_id" or "<x>Id" points at the box
  // whose last name part is x, or x with a plural ending.
  function inferJoins(boxes) {
    const byShort = new Map();
    for (const b of boxes) {
      const short = b.name.replace(/\.table$/, '').split('.').pop().toLowerCase();
      if (!byShort.has(short)) byShort.set(short, b);
    }
    const joins = [];
    for (const b of boxes) {
      for (const column of b.columns) {
        const m = /^(.+?)(_id|Id)$/.exec(column);
        if (!m) continue;
        const x = m[1].toLowerCase();
        const target = byShort.get(x) || byShort.get(x + 's') || byShort.get(x + 'es');
        if (target && target !== b) joins.push({ from: b.id, to: target.id, label: column });
      }
    }
    return joins;
  }

  // Links between files of two different tables or collections.
  function inferFlows(graph, boxes) {
    const byName = new Map(boxes.map((b) => [bare(b.name), b]));
    const owner = new Map();
    const things = Files.things((graph && graph.nodes) || []);
    for (const kind of ['table', 'collection']) {
      for (const thing of things.get(kind).values()) {
        const box = byName.get(bare(thing.key));
        if (!box) continue;
        if (thing.row) owner.set(thing.row.hash, box);
        thing.members.forEach((m) => owner.set(m.hash, box));
      }
    }
    const flows = new Map();
    for (const e of (graph && graph.edges) || []) {
      if (e.version) continue;
      const a = owner.get(e.from);
      const b = owner.get(e.to);
      if (!a || !b || a === b) continue;
      const key = a.id + '>' + b.id + '>' + e.type;
      if (!flows.has(key)) flows.set(key, { from: a.id, to: b.id, label: e.type });
    }
    return [...flows.values()];
  }

  async function load(tables, collections) {
    state.library = (Header.status() && Header.status().library) || '';
    const boxes = [
      ...tables.map((t) => ({ id: 'table:' + t.name, kind: 'table', name: t.name, database: t.database,
        columns: (t.schema || []).map((c) => c.name) })),
      ...collections.map((c) => ({ id: 'collection:' + c.name, kind: 'collection', name: c.name, database: c.database,
        columns: ['_id'] })),
    ];
    const samples = await Promise.allSettled(boxes.filter((b) => b.kind === 'collection').map(async (b) => {
      const r = await Api.post('/api/doc/sample', { collection: b.name, limit: SAMPLE });
      for (const key of Data.columnsOf((r && r.documents) || [])) if (!b.columns.includes(key)) b.columns.push(key);
    }));
    let graph = null;
    try {
      graph = await Api.get('/api/graph');
    } catch (err) {
      graph = null;
    }
    state.boxes = boxes;
    state.joins = inferJoins(boxes);
    state.flows = inferFlows(graph, boxes);
    state.pos = savedPositions();
    const failed = samples.find((s) => s.status === 'rejected');
    return failed ? failed.reason.message : '';
  }

  function visible() {
    return state.boxes.filter((b) => switches.engine || !isEngine(b));
  }

  function layout(boxes) {
    const placed = new Map();
    let x = GAP / 2;
    let y = GAP / 2;
    let rowHeight = 0;
    boxes.forEach((b, i) => {
      if (i && i % PER_ROW === 0) {
        x = GAP / 2;
        y += rowHeight + GAP;
        rowHeight = 0;
      }
      const saved = state.pos[b.id];
      placed.set(b.id, saved && Number.isFinite(saved.x) && Number.isFinite(saved.y) ? { x: saved.x, y: saved.y } : { x, y });
      rowHeight = Math.max(rowHeight, height(b));
      x += BOX_W + GAP;
    });
    return placed;
  }

  function height(b) {
    return HEAD_H + Math.min(b.columns.length, MAX_COLUMNS + 1) * ROW_H + 6;
  }

  function draw() {
    const svg = Dom.byId('erd-svg');
    const boxes = visible();
    const at = layout(boxes);
    const byId = new Map(boxes.map((b) => [b.id, b]));
    const centre = (id) => {
      const p = at.get(id);
      return { x: p.x + BOX_W / 2, y: p.y + height(byId.get(id)) / 2 };
    };
    const lines = [];
    // A flow ends at the edge of its target box, under a drawn arrowhead.
    const edge = (a, b, id) => {
      const dx = b.x - a.x;
      const dy = b.y - a.y;
      const t = Math.min(dx ? (BOX_W / 2) / Math.abs(dx) : Infinity, dy ? (height(byId.get(id)) / 2) / Math.abs(dy) : Infinity, 1);
      return { x: b.x - dx * t, y: b.y - dy * t };
    };
    const head = (a, b) => {
      const angle = Math.atan2(b.y - a.y, b.x - a.x);
      const at = (d, turn) => (b.x - d * Math.cos(angle + turn)).toFixed(1) + ',' + (b.y - d * Math.sin(angle + turn)).toFixed(1);
      return Dom.svg('polygon', { class: 'head', points: b.x.toFixed(1) + ',' + b.y.toFixed(1) + ' ' + at(10, 0.4) + ' ' + at(10, -0.4) });
    };
    const link = (l, cls) => {
      if (!byId.has(l.from) || !byId.has(l.to)) return;
      const a = centre(l.from);
      const b = cls === 'flow' ? edge(a, centre(l.to), l.to) : centre(l.to);
      lines.push(Dom.svg('g', { class: cls, dataset: { from: l.from, to: l.to } },
        Dom.svg('line', { x1: a.x, y1: a.y, x2: b.x, y2: b.y }), cls === 'flow' ? head(a, b) : null,
        Dom.svg('text', { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 - 4, text: l.label })));
    };
    if (switches.flows) state.flows.forEach((f) => link(f, 'flow'));
    if (switches.joins) state.joins.forEach((j) => link(j, 'join'));
    const groups = boxes.map((b) => {
      const p = at.get(b.id);
      const shownColumns = b.columns.slice(0, MAX_COLUMNS);
      const g = Dom.svg('g', { class: 'box kind-' + b.kind, transform: 'translate(' + p.x + ' ' + p.y + ')', dataset: { id: b.id } },
        Dom.svg('rect', { width: BOX_W, height: height(b), rx: 6 }),
        Dom.svg('text', { class: 'title', x: 8, y: 16, text: b.name }),
        shownColumns.map((c, i) => Dom.svg('text', { class: 'column', x: 10, y: HEAD_H + 12 + i * ROW_H, text: c })),
        b.columns.length > MAX_COLUMNS ? Dom.svg('text', { class: 'column more', x: 10, y: HEAD_H + 12 + MAX_COLUMNS * ROW_H,
          text: '+ ' + (b.columns.length - MAX_COLUMNS) + ' more' }) : null);
      drag(g, b, p);
      return g;
    });
    let width = 0;
    let high = 0;
    for (const b of boxes) {
      const p = at.get(b.id);
      width = Math.max(width, p.x + BOX_W + GAP / 2);
      high = Math.max(high, p.y + height(b) + GAP / 2);
    }
    svg.setAttribute('viewBox', '0 0 ' + Math.max(width, 400) + ' ' + Math.max(high, 200));
    svg.setAttribute('width', Math.max(width, 400));
    svg.setAttribute('height', Math.max(high, 200));
    Dom.fill(svg, Dom.svg('g', { class: 'links' }, lines), Dom.svg('g', { class: 'boxes' }, groups));
    Dom.byId('erd-status').textContent = boxes.length + ' boxes · ' + (switches.flows ? state.flows.length : 0) + ' flows · ' +
      (switches.joins ? state.joins.length : 0) + ' joins';
  }

  function drag(g, box, p) {
    const svg = Dom.byId('erd-svg');
    g.addEventListener('pointerdown', (e) => {
      e.preventDefault();
      g.setPointerCapture(e.pointerId);
      const start = Dom.svgPoint(svg, e);
      const origin = { x: p.x, y: p.y };
      const onMove = (ev) => {
        const q = Dom.svgPoint(svg, ev);
        p.x = Math.max(0, Math.round(origin.x + q.x - start.x));
        p.y = Math.max(0, Math.round(origin.y + q.y - start.y));
        g.setAttribute('transform', 'translate(' + p.x + ' ' + p.y + ')');
      };
      const onUp = () => {
        g.removeEventListener('pointermove', onMove);
        g.removeEventListener('pointerup', onUp);
        if (p.x === origin.x && p.y === origin.y) return;
        state.pos[box.id] = { x: p.x, y: p.y };
        localStorage.setItem(storageKey(), JSON.stringify(state.pos));
        draw();
      };
      g.addEventListener('pointermove', onMove);
      g.addEventListener('pointerup', onUp);
    });
  }

  function relayout() {
    state.pos = {};
    localStorage.removeItem(storageKey());
    draw();
  }

  // What the page's style sheet gives the drawing, carried by the copy.
  const COPY_STYLE = '.box rect{fill:#fff;stroke:#b9c0cf}.box .title{font:600 12px sans-serif}' +
    '.box .column{font:11px monospace;fill:#3b4252}.links line{stroke:#8a93a6;stroke-width:1.5}' +
    '.join line{stroke-dasharray:5 4}.links text{font:10px sans-serif;fill:#6b7385}.head{fill:#8a93a6}';

  // The copy is the drawing's own nodes, cloned and serialised.
  function copySvg(button) {
    const clone = Dom.byId('erd-svg').cloneNode(true);
    clone.setAttribute('xmlns', 'http://www.w3.org/2000/svg');
    clone.prepend(Dom.svg('style', { text: COPY_STYLE }));
    Dom.copy(new XMLSerializer().serializeToString(clone), button);
  }

  function chrome(container) {
    const toggle = (key, label) => Dom.el('label', { class: 'switch' }, Dom.el('input', { type: 'checkbox', checked: switches[key],
      'aria-label': label, on: { change: (e) => { switches[key] = e.target.checked; draw(); } } }), ' ' + label);
    const copy = Dom.el('button', { type: 'button', text: 'copy SVG' });
    copy.addEventListener('click', () => copySvg(copy));
    Dom.fill(container,
      Dom.el('div', { class: 'toolbar' }, toggle('engine', 'engine collections'), toggle('joins', 'inferred joins'),
        toggle('flows', 'pipeline flows'), Dom.el('button', { type: 'button', text: 're-layout', on: { click: relayout } }), copy,
        Dom.el('span', { class: 'status', id: 'erd-status', role: 'status' })),
      Dom.el('div', { class: 'canvas erd' }, Dom.svg('svg', { id: 'erd-svg', role: 'img', 'aria-label': 'tables and collections' })));
  }

  async function show(container, tables, collections) {
    if (state.container !== container) {
      state.container = container;
      chrome(container);
    }
    if (state.loadedFor !== tables) {
      state.loadedFor = tables;
      Dom.byId('erd-status').textContent = 'loading…';
      const problem = await load(tables, collections);
      draw();
      if (problem) Dom.byId('erd-status').textContent += ' · ' + problem;
    }
  }

  return { show, inferJoins };
})();
