'use strict';
// The Activity tab: processor, memory and network charts with the query
// log's spans as bands, the query table in bursts, and the Kafka sink and
// agent memory boxes when they have something to say.
const Activity = (() => {
  const EVERY_MS = 5000;
  const QUERIES = 100;
  const LIVE_MS = 180000;
  const MEMORY_EVENTS = 15;
  const CHART_HEIGHT = 120;
  // Queries this close together belong to one burst (a run of a notebook, a
  // person trying a query again).
  const BURST_GAP_MS = 2000;
  const ORIGINS = ['#2f6fed', '#d9822b', '#1f9d55', '#9b51e0', '#c0392b', '#16a2b8'];
  const shown = () => Router.tab() === 'activity';
  const state = { samples: [], queries: [], sampleError: '' };

  // Newest first; a row joins the burst above when its window (its run and
  // the gap after it) reaches into that burst's earliest start.
  function bursts(rows) {
    const groups = [];
    for (const row of rows) {
      const end = Number(row.started) + Number(row.secs || 0) * 1000 + BURST_GAP_MS;
      const last = groups.at(-1);
      if (last && end >= last.earliest) {
        last.rows.push(row);
        last.earliest = Math.min(last.earliest, Number(row.started));
      } else {
        groups.push({ rows: [row], earliest: Number(row.started) });
      }
    }
    return groups;
  }

  function originColour(origin, origins) {
    if (!origins.has(origin)) origins.set(origin, ORIGINS[origins.size % ORIGINS.length]);
    return origins.get(origin);
  }

  function rate(n) {
    return Dom.bytes(n) + '/s';
  }

  // One line chart on a canvas sized in device pixels, with the query spans
  // behind the lines.
  function chart(canvas, series, { min = 0, format = String } = {}) {
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth || 600;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(CHART_HEIGHT * ratio);
    const ctx = canvas.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, width, CHART_HEIGHT);
    const samples = state.samples;
    if (samples.length < 1) return;
    const t0 = samples[0].at;
    const t1 = Math.max(samples.at(-1).at, t0 + 1);
    const top = Math.max(min, ...series.flatMap((s) => samples.map(s.value)), 1);
    const x = (t) => ((t - t0) / (t1 - t0)) * (width - 50) + 45;
    const y = (v) => CHART_HEIGHT - 14 - (v / top) * (CHART_HEIGHT - 24);
    const origins = new Map();
    for (const q of state.queries) {
      const start = Number(q.started);
      const end = start + Number(q.secs || 0) * 1000;
      if (end < t0 || start > t1) continue;
      ctx.fillStyle = originColour(q.origin || '', origins) + '33';
      ctx.fillRect(x(Math.max(start, t0)), 4, Math.max(2, x(Math.min(end, t1)) - x(Math.max(start, t0))), CHART_HEIGHT - 18);
    }
    ctx.fillStyle = '#6b7385';
    ctx.font = '11px sans-serif';
    ctx.fillText(format(top), 2, 12);
    ctx.fillText(format(0), 2, CHART_HEIGHT - 14);
    for (const s of series) {
      ctx.strokeStyle = s.colour;
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      samples.forEach((p, i) => (i ? ctx.lineTo(x(p.at), y(s.value(p))) : ctx.moveTo(x(p.at), y(s.value(p)))));
      ctx.stroke();
    }
  }

  function drawCharts() {
    const error = Dom.byId('activity-error');
    error.textContent = state.sampleError;
    error.hidden = !state.sampleError;
    chart(Dom.byId('chart-cpu'), [{ value: (s) => Number(s.cpu) || 0, colour: '#2f6fed' }],
      { min: 100, format: (v) => Math.round(v) + '%' });
    chart(Dom.byId('chart-rss'), [{ value: (s) => Number(s.rss) || 0, colour: '#9b51e0' }], { format: Dom.bytes });
    chart(Dom.byId('chart-net'), [{ value: (s) => Number(s.netIn) || 0, colour: '#1f9d55' },
      { value: (s) => Number(s.netOut) || 0, colour: '#d9822b' }], { format: rate });
    const last = state.samples.at(-1);
    Dom.byId('net-note').textContent = last && !last.netOk ? 'no network counters in the last sample' : '';
  }

  function queryTable(rows) {
    const head = Dom.el('tr', null, ['Started', 'Time', 'Rows', 'Origin', 'Query', 'Participants'].map(
      (h) => Dom.el('th', { text: h })));
    const body = bursts(rows).map((group, i) => Dom.el('tbody', { class: 'burst' + (i % 2 ? ' odd' : '') },
      group.rows.map((q) => Dom.el('tr', { class: 'query' + (q.err ? ' failed' : '') },
        Dom.el('td', { text: Dom.time(q.started) }),
        Dom.el('td', { text: Number(q.secs || 0).toFixed(3) + ' s' }),
        Dom.el('td', { text: q.rows ?? 0 }),
        Dom.el('td', { text: q.origin || '' }),
        Dom.el('td', null, Dom.el('code', { class: 'sql', text: q.sql || '' }), q.err ? Dom.el('div', { class: 'error', text: q.err }) : null),
        Dom.el('td', null, (q.participants || []).map((p) => Dom.el('div', { class: 'part', text: [p.name,
          (p.members ?? 0) + ' members', p.inRows ? p.inRows + ' rows in' : '', Number(p.secs || 0).toFixed(3) + ' s',
          p.basis || '', p.err || ''].filter(Boolean).join(' · ') })))))));
    return rows.length ? Dom.el('table', { class: 'grid queries' }, Dom.el('thead', null, head), body)
      : Dom.el('p', { class: 'empty', text: 'No queries logged yet.' });
  }

  function kafkaBox(k) {
    const box = Dom.byId('activity-kafka');
    box.hidden = !(k && k.present);
    if (box.hidden) return;
    const live = Number(k.ageMs) < LIVE_MS;
    const facts = Object.entries(k).filter(([key]) => key !== 'present' && key !== 'ageMs');
    Dom.fill(box, Dom.el('h3', { text: 'Kafka sink' }),
      Dom.el('p', { class: live ? 'live' : 'stale', text: (live ? 'live' : 'stale') + ' · last report ' +
        Math.round(Number(k.ageMs) / 1000) + ' s ago' }),
      Dom.el('table', { class: 'meta' }, facts.map(([key, value]) => Dom.el('tr', null, Dom.el('th', { text: key }),
        Dom.el('td', { text: typeof value === 'object' ? JSON.stringify(value) : String(value) })))));
  }

  function memoryBox(events) {
    const box = Dom.byId('activity-memory');
    box.hidden = !(events && events.length);
    if (box.hidden) return;
    const head = ['When', 'Agent', 'Node', 'Op', 'Text', 'Hits', 'Took', 'Tokens'];
    Dom.fill(box, Dom.el('h3', { text: 'Agent memory' }), Dom.grid(head, events.slice(0, MEMORY_EVENTS).map((e) =>
      [Dom.time(e.ms), e.agent, e.node, e.op, e.text, e.results, e.tookMs ? e.tookMs + ' ms' : '', e.tokens])));
  }

  function settled(result) {
    if (result.status === 'rejected') return { error: result.reason.message };
    const error = Api.failure(result.value);
    return error ? { error } : { value: result.value };
  }

  async function refresh() {
    const [util, queries, kafka, memory] = (await Promise.allSettled([
      Api.get('/api/utilization'), Api.get(Api.query('/api/queries', { limit: QUERIES })),
      Api.get('/api/kafka'), Api.get('/api/memory')])).map(settled);
    state.sampleError = util.error || '';
    state.samples = util.error ? [] : (util.value.samples || []);
    state.queries = queries.error ? [] : (queries.value.queries || []);
    drawCharts();
    const list = Dom.byId('activity-queries');
    if (queries.error) Dom.fill(list, Dom.el('p', { class: 'error', role: 'alert', text: queries.error }));
    else Dom.fill(list, queryTable(state.queries));
    kafkaBox(kafka.value);
    memoryBox(memory.value && memory.value.events);
  }

  function start() {
    const canvas = (id, label) => Dom.el('div', { class: 'chart' }, Dom.el('h4', { text: label }),
      Dom.el('canvas', { id, height: CHART_HEIGHT, role: 'img', 'aria-label': label }));
    Dom.fill(Dom.byId('panel-activity'),
      Dom.el('section', { class: 'card' }, Dom.el('h3', { text: 'Utilization' }),
        Dom.el('p', { id: 'activity-error', class: 'error', role: 'alert', hidden: true }),
        canvas('chart-cpu', 'Processor'), canvas('chart-rss', 'Resident memory'), canvas('chart-net', 'Network in and out'),
        Dom.el('p', { id: 'net-note', class: 'status' })),
      Dom.el('div', { class: 'cards' },
        Dom.el('section', { class: 'card', id: 'activity-kafka', hidden: true }),
        Dom.el('section', { class: 'card', id: 'activity-memory', hidden: true })),
      Dom.el('section', { class: 'card' }, Dom.el('h3', { text: 'Queries' }), Dom.el('div', { id: 'activity-queries' })));
    Poll.every(EVERY_MS, refresh, shown);
    window.addEventListener('resize', () => shown() && drawCharts());
  }

  let started = false;

  function show() {
    if (!started) {
      started = true;
      refresh();
    } else {
      drawCharts();
    }
  }

  return { start, show, bursts };
})();
