'use strict';
// The Graph tab: links and versions of one kind at a time, tables,
// collections and releases folded to one node each, laid out by a small
// force simulation of at most 200 nodes.
const Graph = (() => {
  const KIND_KEY = 'graph.kind';
  const MAX_NODES = 200;
  const STEPS = 300;
  const WIDTH = 1000;
  const HEIGHT = 640;
  const CLICK_SLOP = 4;
  const EDGE = 20; // nodes stay this far inside, where they can still be picked up

  const state = {
    data: null,
    kind: localStorage.getItem(KIND_KEY) || 'file',
    connectedSet: false, // the person chose; until then large graphs start connected only
    nodes: [],
    edges: [],
  };

  // Each catalogue row's node id in the graph of its kind.
  function nodeIds(rows) {
    const ids = new Map();
    const all = Files.things(rows);
    for (const [kind, group] of all) {
      for (const thing of group.values()) {
        const id = kind === 'file' || kind === 'engine' ? thing.row.hash : kind + ':' + thing.key;
        const hash = thing.row ? thing.row.hash : '';
        const node = { id, kind, name: thing.name, hash, ts: thing.row ? thing.row.ts : 0 };
        if (thing.row) ids.set(thing.row.hash, node);
        thing.members.forEach((m) => ids.set(m.hash, node));
      }
    }
    return ids;
  }

  function build() {
    const rows = (state.data && state.data.nodes) || [];
    const ids = nodeIds(rows);
    const counts = {};
    const nodes = new Map();
    for (const node of ids.values()) {
      if (nodes.has(node.id)) continue;
      nodes.set(node.id, node);
      counts[node.kind] = (counts[node.kind] || 0) + 1;
    }
    Files.rail(Dom.byId('graph-rail'), counts, state.kind, pick);

    const q = Dom.byId('graph-q').value.trim().toLowerCase();
    let picked = [...nodes.values()].filter((n) => n.kind === state.kind && (!q || n.name.toLowerCase().includes(q)));
    const inKind = new Set(picked.map((n) => n.id));
    const edges = new Map();
    for (const e of (state.data && state.data.edges) || []) {
      const from = ids.get(e.from);
      const to = ids.get(e.to);
      if (!from || !to || from.id === to.id || !inKind.has(from.id) || !inKind.has(to.id)) continue;
      const key = from.id + '>' + to.id + '>' + e.type;
      if (!edges.has(key)) edges.set(key, { from: from.id, to: to.id, type: e.type, version: Boolean(e.version) });
    }
    const degree = new Map();
    for (const e of edges.values()) {
      degree.set(e.from, (degree.get(e.from) || 0) + 1);
      degree.set(e.to, (degree.get(e.to) || 0) + 1);
    }
    const box = Dom.byId('graph-connected');
    if (!state.connectedSet) box.checked = picked.length > MAX_NODES;
    if (box.checked) picked = picked.filter((n) => degree.has(n.id));
    const total = picked.length;
    picked.sort((a, b) => (degree.get(b.id) || 0) - (degree.get(a.id) || 0) || (b.ts || 0) - (a.ts || 0));
    picked = picked.slice(0, MAX_NODES);
    const kept = new Set(picked.map((n) => n.id));
    state.edges = [...edges.values()].filter((e) => kept.has(e.from) && kept.has(e.to));
    state.nodes = picked.map((n) => ({ ...n, x: 0, y: 0 }));
    layout(state.nodes, state.edges);
    draw();
    Dom.byId('graph-status').textContent = state.nodes.length + ' nodes, ' + state.edges.length + ' links' +
      (total > state.nodes.length ? ' (showing ' + state.nodes.length + ' of ' + total + ')' : '');
  }

  // Springs along links, repulsion between near pairs, a pull to the centre;
  // started on a spiral so the same graph always lands the same way.
  function layout(nodes, edges) {
    const n = nodes.length;
    if (!n) return;
    const index = new Map(nodes.map((node, i) => [node.id, i]));
    nodes.forEach((node, i) => {
      const a = i * 2.399963;
      const r = 12 * Math.sqrt(i + 1);
      node.x = WIDTH / 2 + r * Math.cos(a);
      node.y = HEIGHT / 2 + r * Math.sin(a);
    });
    const k = Math.min(60, Math.sqrt((WIDTH * HEIGHT) / (n + 1)) * 0.7);
    const links = edges.map((e) => [index.get(e.from), index.get(e.to)]);
    for (let step = 0; step < STEPS; step++) {
      const heat = 1 - step / STEPS;
      const dx = new Float64Array(n);
      const dy = new Float64Array(n);
      for (let i = 0; i < n; i++) {
        for (let j = i + 1; j < n; j++) {
          let x = nodes[i].x - nodes[j].x;
          let y = nodes[i].y - nodes[j].y;
          const d2 = Math.max(x * x + y * y, 0.01);
          // Far pairs do not push: otherwise a large graph presses against the edges.
          if (d2 > 4 * k * k) continue;
          const f = (k * k) / d2;
          x *= f;
          y *= f;
          dx[i] += x; dy[i] += y; dx[j] -= x; dy[j] -= y;
        }
      }
      for (const [a, b] of links) {
        const x = nodes[a].x - nodes[b].x;
        const y = nodes[a].y - nodes[b].y;
        const d = Math.max(Math.sqrt(x * x + y * y), 0.1);
        const f = d / k;
        dx[a] -= x * f; dy[a] -= y * f; dx[b] += x * f; dy[b] += y * f;
      }
      for (let i = 0; i < n; i++) {
        dx[i] += (WIDTH / 2 - nodes[i].x) * 0.1;
        dy[i] += (HEIGHT / 2 - nodes[i].y) * 0.1;
        const len = Math.sqrt(dx[i] * dx[i] + dy[i] * dy[i]) || 1;
        const move = Math.min(len, 30 * heat + 1);
        nodes[i].x = Math.min(WIDTH - EDGE, Math.max(EDGE, nodes[i].x + (dx[i] / len) * move));
        nodes[i].y = Math.min(HEIGHT - EDGE, Math.max(EDGE, nodes[i].y + (dy[i] / len) * move));
      }
    }
  }

  function draw() {
    const svg = Dom.byId('graph-svg');
    svg.setAttribute('viewBox', '0 0 ' + WIDTH + ' ' + HEIGHT);
    const byId = new Map(state.nodes.map((n) => [n.id, n]));
    const lines = state.edges.map((e) => {
      const line = Dom.svg('line', { class: 'edge' + (e.version ? ' version' : '') });
      e.line = line;
      place(line, byId.get(e.from), byId.get(e.to));
      return line;
    });
    const groups = state.nodes.map((n) => {
      const g = Dom.svg('g', { class: 'node kind-' + n.kind, tabindex: 0 },
        Dom.svg('circle', { r: 7 }), Dom.svg('text', { x: 10, y: 4, text: n.name }));
      n.el = g;
      move(n);
      drag(g, n);
      return g;
    });
    Dom.fill(svg, Dom.svg('g', { class: 'edges' }, lines), Dom.svg('g', { class: 'nodes' }, groups));
  }

  function place(line, a, b) {
    line.setAttribute('x1', a.x.toFixed(1));
    line.setAttribute('y1', a.y.toFixed(1));
    line.setAttribute('x2', b.x.toFixed(1));
    line.setAttribute('y2', b.y.toFixed(1));
  }

  function move(n) {
    n.el.setAttribute('transform', 'translate(' + n.x.toFixed(1) + ' ' + n.y.toFixed(1) + ')');
  }

  // A press that does not travel is a click: it opens the node's file.
  function drag(g, n) {
    const svg = Dom.byId('graph-svg');
    g.addEventListener('pointerdown', (e) => {
      e.preventDefault();
      g.setPointerCapture(e.pointerId);
      const start = Dom.svgPoint(svg, e);
      const origin = { x: n.x, y: n.y };
      let travelled = false;
      const onMove = (ev) => {
        const p = Dom.svgPoint(svg, ev);
        if (Math.hypot(p.x - start.x, p.y - start.y) > CLICK_SLOP) travelled = true;
        n.x = Math.min(WIDTH - EDGE, Math.max(EDGE, origin.x + p.x - start.x));
        n.y = Math.min(HEIGHT - EDGE, Math.max(EDGE, origin.y + p.y - start.y));
        move(n);
        const byId = new Map(state.nodes.map((m) => [m.id, m]));
        for (const edge of state.edges) {
          if (edge.from === n.id || edge.to === n.id) place(edge.line, byId.get(edge.from), byId.get(edge.to));
        }
      };
      const onUp = () => {
        g.removeEventListener('pointermove', onMove);
        g.removeEventListener('pointerup', onUp);
        if (!travelled && n.hash) Drawer.open(n.hash);
      };
      g.addEventListener('pointermove', onMove);
      g.addEventListener('pointerup', onUp);
    });
    g.addEventListener('keydown', (e) => e.key === 'Enter' && n.hash && Drawer.open(n.hash));
  }

  function pick(kind) {
    state.kind = kind;
    localStorage.setItem(KIND_KEY, kind);
    build();
  }

  async function load() {
    Dom.byId('graph-status').textContent = 'loading…';
    try {
      state.data = await Api.get('/api/graph');
      build();
    } catch (err) {
      Dom.byId('graph-status').textContent = err.message;
    }
  }

  let started = false;

  function start() {
    Dom.byId('graph-q').addEventListener('input', Poll.debounce(200, build));
    Dom.byId('graph-connected').addEventListener('change', () => {
      state.connectedSet = true;
      build();
    });
  }

  // Read when the tab comes on screen: the first time, and again once the
  // library has changed since.
  let readAt = null;
  function show() {
    if (!started || readAt !== Header.opsHigh()) {
      started = true;
      readAt = Header.opsHigh();
      load();
    }
  }

  return { start, show, MAX_NODES };
})();
