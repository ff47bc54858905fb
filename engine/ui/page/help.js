'use strict';
// The Help tab: six views by fragment ("#help/<view>"): agent tools over
// MCP, client snippets, the Kafka sink, scaling, the live debug view and
// about. Everything the node reports is shown as text.
const Help = (() => {
  const VIEWS = [['claude', 'MCP'], ['clients', 'Clients'], ['kafka', 'Kafka sink'], ['scaling', 'Scaling'],
    ['debug', 'Debug'], ['about', 'About']];
  const DEBUG_MS = 5000;
  const LOG_MS = 1500;
  const LOG_LIMIT = 1000;
  const LOG_KEEP = 4000;
  const viewOf = () => (VIEWS.some(([v]) => v === Router.view()) ? Router.view() : 'claude');
  const on = (view) => () => Router.tab() === 'help' && viewOf() === view;

  const log = { next: 0, lines: [], timers: [] };

  const card = Dom.card;
  const errorLine = (text) => Dom.el('p', { class: 'error', role: 'alert', text });
  const pre = (text) => Dom.el('div', { class: 'snippet' }, Dom.el('pre', { text }), Dom.copyButton('copy', text));
  const table = Dom.grid;
  const origin = () => location.origin;
  const status = () => Header.status() || {};

  // MCP -----------------------------------------------------------------------

  const BLOCKS = [
    ['source', 'reads a collection, a table or a store dataset, optionally sharded'],
    ['filter', 'keeps records matching a field test or a SQL predicate'],
    ['rename', 'renames fields'], ['select', 'keeps or drops fields'],
    ['coerce', 'casts a field, sending failures to a dead-letter collection'],
    ['compute', 'adds a field from an expression'], ['mask', 'hides a field: last 4, hash, redact or null'],
    ['enrich', 'joins fields from a lookup collection'], ['route', 'sends records down named outputs by rules'],
    ['command', 'feeds a batch to a shell command as NDJSON'], ['model', 'runs a model over records'],
    ['sample', 'keeps one in N, or a fraction'], ['dedupe', 'drops repeated keys'], ['set', 'sets fixed field values'],
    ['explode', 'one record per array element'], ['extract', 'copies nested paths to fields'],
    ['rollup', 'groups and aggregates'], ['target', 'writes a collection, a table or a store dataset'],
  ];
  const TABS = [
    ['Files', 'everything in the library: add, tag, link, version, push and fetch'],
    ['Graph', 'links and versions drawn'], ['Peers', 'this node\'s network, invitations and access'],
    ['Activity', 'processor, memory, network and the query log'], ['Data', 'tables and collections: query, filter, ERD'],
    ['Stores', 'object-store datasets'], ['Notebooks', 'SQL, filters, Python and notes together'],
    ['Pipelines', 'design, run and watch pipelines'], ['Libraries', 'saved libraries and the public directory'],
    ['Import', 'copy a MongoDB collection in'], ['Help', 'this'],
  ];
  const PROMPTS = [
    ['pipelines', 'Build a pipeline that reads orders, masks the card number and writes clean_orders.'],
    ['notebooks', 'Make a notebook that charts daily totals from the sales table.'],
    ['data', 'Which collections have a customer_id field, and how many documents each?'],
    ['files', 'Find the newest PDF tagged invoice and summarise it.'],
    ['memory', 'Remember that the staging library syncs nightly, then recall what you know about staging.'],
  ];

  function mcpCommand(s) {
    const env = [['LIRSO_DUCKDB', s.duckdb], ['LIRSO_EMBEDDER', s.embedder], ['LIRSO_EMBED_MODEL', s.embedModel]]
      .filter(([, v]) => v);
    const quote = (v) => "'" + String(v).replace(/'/g, "'\\''") + "'";
    const bin = s.bin || 'lirso';
    return {
      line: 'claude mcp add ' + quote(s.library || 'library') + ' ' + env.map(([k, v]) => '-e ' + k + '=' + quote(v) + ' ').join('') +
        '-- ' + quote(bin) + ' mcp ' + quote(s.dir || '.'),
      json: JSON.stringify({ mcpServers: { [s.library || 'library']: { command: bin, args: ['mcp', s.dir || '.'],
        env: Object.fromEntries(env) } } }, null, 2),
    };
  }

  function claude(node) {
    const cmd = mcpCommand(status());
    Dom.fill(node,
      card('Register this library with an agent tool', Dom.el('p', { text: 'Run this once; the agent then reads and writes this library.' }),
        pre(cmd.line), Dom.el('p', { text: 'Or add this to the tool\'s configuration:' }), pre(cmd.json)),
      card('Example prompts', PROMPTS.map(([topic, text]) => Dom.el('div', { class: 'inline prompt' },
        Dom.el('strong', { text: topic }), Dom.el('span', { text }), Dom.copyButton('copy', text)))),
      card('Pipeline building blocks', table(['Block', 'What it does'], BLOCKS)),
      card('The tabs', table(['Tab', 'For'], TABS)));
  }

  // Clients -------------------------------------------------------------------

  const LANGUAGES = ['curl', 'Python', 'JavaScript', 'TypeScript', 'Go', 'Rust', 'Java', 'Kotlin', 'C#', 'C++', 'C', 'Ruby',
    'PHP', 'Swift', 'Dart', 'R', 'Julia', 'Scala', 'Elixir', 'PowerShell', 'Bash'];
  const TOOLS = ['psql', 'DBeaver', 'DataGrip', 'Grafana', 'Metabase', 'Superset', 'Tableau', 'Power BI', 'Flight SQL'];

  function snippet(lang, at) {
    const body = '{"query": "select 42 as x"}';
    const url = at + '/api/sql';
    switch (lang) {
      case 'curl': return `curl -s ${url} -H 'content-type: application/json' -d '${body}'`;
      case 'Bash': return `body='${body}'\ncurl -s "${url}" -H 'content-type: application/json' -d "$body" | jq .rows`;
      case 'Python': return `import requests\nr = requests.post("${url}", json={"query": "select 42 as x"})\nprint(r.json()["rows"])`;
      case 'JavaScript':
      case 'TypeScript': return `const r = await fetch("${url}", {\n  method: "POST",\n  headers: { "content-type": "application/json" },\n  body: JSON.stringify({ query: "select 42 as x" }),\n});\nconsole.log((await r.json()).rows);`;
      case 'Go': return `body := strings.NewReader(\`${body}\`)\nresp, err := http.Post("${url}", "application/json", body)`;
      case 'Rust': return `let rows: serde_json::Value = reqwest::blocking::Client::new()\n    .post("${url}")\n    .json(&serde_json::json!({"query": "select 42 as x"}))\n    .send()?.json()?;`;
      case 'Java':
      case 'Kotlin':
      case 'Scala': return `HttpRequest req = HttpRequest.newBuilder(URI.create("${url}"))\n    .header("content-type", "application/json")\n    .POST(HttpRequest.BodyPublishers.ofString("${body.replace(/"/g, '\\"')}")).build();`;
      case 'C#': return `var r = await new HttpClient().PostAsync("${url}",\n    new StringContent("${body.replace(/"/g, '\\"')}", Encoding.UTF8, "application/json"));`;
      case 'PowerShell': return `Invoke-RestMethod -Method Post -Uri ${url} -ContentType application/json -Body '${body}'`;
      case 'R': return `httr::POST("${url}", body = list(query = "select 42 as x"), encode = "json")`;
      default: return `POST ${url}\ncontent-type: application/json\n\n${body}`;
    }
  }

  async function clients(node) {
    const list = Dom.el('ul', { class: 'rail' });
    const body = Dom.el('div');
    const pick = (name, isTool) => {
      list.querySelectorAll('button').forEach((b) => b.classList.toggle('on', b.dataset.name === name));
      if (!isTool) return Dom.fill(body, card(name, pre(snippet(name, origin()))));
      Dom.fill(body, card(name, Dom.el('p', { class: 'status', text: 'reading the SQL server settings…' })));
      Api.get('/api/sqlserve').then((s) => {
        if (Api.failure(s)) throw new Error(Api.failure(s));
        const host = location.hostname;
        Dom.fill(body, card(name,
          Dom.el('p', { text: 'PostgreSQL wire: ' + host + ':' + s.pgPort + (s.pg ? ' (listening)' : ' (not running)') }),
          Dom.el('p', { text: 'Flight SQL: ' + host + ':' + s.flightPort + (s.flight ? ' (listening)' : ' (not running)') }),
          pre(name === 'Flight SQL' ? 'grpc://' + host + ':' + s.flightPort : 'psql -h ' + host + ' -p ' + s.pgPort)));
      }).catch((err) => Dom.fill(body, card(name, errorLine(err.message))));
    };
    const item = (name, isTool) => Dom.el('li', null, Dom.el('button', { type: 'button', class: 'kind', dataset: { name }, text: name,
      on: { click: () => pick(name, isTool) } }));
    Dom.fill(list, Dom.el('li', { class: 'db' }, Dom.el('h4', { text: 'Languages' })), LANGUAGES.map((l) => item(l, false)),
      Dom.el('li', { class: 'db' }, Dom.el('h4', { text: 'Database tools' })), TOOLS.map((t) => item(t, true)));
    Dom.fill(node, Dom.el('div', { class: 'split' }, list, body));
    pick(LANGUAGES[0], false);
  }

  // Kafka ----------------------------------------------------------------------

  function kafka(node) {
    const at = origin();
    Dom.fill(node, card('Kafka sink',
      Dom.el('p', { text: 'The sink is a separate program: it reads a topic for a consumer group and posts batches to this node, ' +
        'which writes each offset exactly once and keeps the next offset per partition.' }),
      pre('kafka-sink --brokers localhost:9092 --group lirso --topic orders --target shop.orders --mode collection --node ' + at),
      Dom.el('p', { text: 'Or write directly, one batch at a time:' }),
      pre(`curl -s ${at}/api/ingest -H 'content-type: application/json' -d '{"group":"g","topic":"orders","target":"shop.orders",` +
        `"mode":"collection","records":[{"partition":0,"offset":0,"doc":{"id":1}}]}'`),
      Dom.el('p', { text: 'The sink writes kafka-sink.json into the library\'s store folder; the Activity tab shows it as live ' +
        'while its last report is under three minutes old.' })));
  }

  // Scaling -------------------------------------------------------------------

  const CHARTS = [
    { title: 'Query time by nodes (s)', kind: 'bar', labels: ['1', '2', '4', '8'], values: [8.2, 4.3, 2.3, 1.3] },
    { title: 'Ingest rate by lanes (k rec/s)', kind: 'bar', labels: ['1', '2', '4', '8'], values: [40, 78, 150, 280] },
    { title: 'Sync catch-up (s) by ops behind', kind: 'line', labels: ['1k', '10k', '100k', '1M'], values: [0.2, 0.9, 6, 48] },
    { title: 'Recall latency (ms) by documents', kind: 'line', labels: ['10k', '100k', '1M', '10M'], values: [4, 9, 30, 120] },
    { title: 'Blob fetch (MB/s) by peers', kind: 'bar', labels: ['1', '2', '4', '8'], values: [90, 170, 320, 560] },
    { title: 'Catalogue size (MB) by files', kind: 'line', labels: ['10k', '100k', '1M'], values: [6, 55, 540] },
    { title: 'Pipeline CPU per lane (%)', kind: 'bar', labels: ['filter', 'enrich', 'model', 'rollup'], values: [6, 14, 70, 11] },
  ];

  function drawChart(c) {
    const w = 300;
    const h = 150;
    const top = Math.max(...c.values);
    const step = (w - 40) / c.labels.length;
    const y = (v) => h - 24 - (v / top) * (h - 40);
    const marks = c.kind === 'bar'
      ? c.values.map((v, i) => Dom.svg('rect', { class: 'bar', x: 30 + i * step + 6, y: y(v), width: step - 12, height: h - 24 - y(v) }))
      : [Dom.svg('polyline', { class: 'line', points: c.values.map((v, i) => (30 + i * step + step / 2) + ',' + y(v)).join(' ') })];
    return Dom.el('figure', { class: 'chart-fig' }, Dom.svg('svg', { viewBox: '0 0 ' + w + ' ' + h, role: 'img', 'aria-label': c.title },
      marks, c.labels.map((l, i) => Dom.svg('text', { x: 30 + i * step + step / 2, y: h - 8, 'text-anchor': 'middle', text: l }))),
    Dom.el('figcaption', { text: c.title }));
  }

  function scaling(node) {
    const stage = (x, label) => [Dom.svg('rect', { class: 'stage', x, y: 20, width: 130, height: 40, rx: 6 }),
      Dom.svg('text', { x: x + 65, y: 45, 'text-anchor': 'middle', text: label })];
    Dom.fill(node,
      card('How a library scales', Dom.el('p', { text: 'Every node holds the catalogue and the signed operation log; table ' +
        'members and blobs live where they were written and are fetched on demand; a query is split over the nodes that hold the data.' }),
      Dom.svg('svg', { class: 'diagram', viewBox: '0 0 640 80', role: 'img', 'aria-label': 'a query spread over nodes' },
        stage(10, 'client'), stage(170, 'this node'), stage(330, 'peers holding members'), stage(490, 'merged answer'),
        [150, 310, 470].map((x) => Dom.svg('line', { class: 'arrow', x1: x, y1: 40, x2: x + 20, y2: 40 })))),
      card('Illustrative shapes (not measured here)', Dom.el('div', { class: 'charts' }, CHARTS.map(drawChart))));
  }

  // Debug ---------------------------------------------------------------------

  function facts(obj) {
    return Dom.el('table', { class: 'meta' }, Object.entries(obj || {}).filter(([, v]) => typeof v !== 'object' || v === null)
      .map(([k, v]) => Dom.el('tr', null, Dom.el('th', { text: k }), Dom.el('td', { text: v === null ? '' : String(v) }))));
  }

  function snapshot(d) {
    const box = Dom.byId('debug-snapshot');
    const traceLine = Dom.el('span', { class: 'status' });
    const traces = ['sync', 'pipe', 'pex'].map((name) => Dom.el('label', { class: 'switch' },
      Dom.el('input', { type: 'checkbox', checked: Boolean((d.traces || {})[name]), 'aria-label': name + ' trace',
        on: { change: (e) => Api.tell(traceLine, '/api/debug/trace', { name, on: e.target.checked }, null, JSON.stringify) } }), ' ' + name + ' trace'));
    const gpus = ((d.gpu || {}).gpus || []).map((g) => [g.name, g.vendor, g.driver, g.memUsedMB + ' / ' + g.memTotalMB + ' MB',
      g.utilPct + '%', g.tempC + ' °C', g.powerW === undefined ? '' : g.powerW + ' W']);
    const e = d.embedder || {};
    const embedText = Dom.el('input', { type: 'text', value: 'hello world', 'aria-label': 'text to embed' });
    const embedLine = Dom.el('pre', { class: 'status' });
    const embed = async () => {
      try {
        embedLine.textContent = JSON.stringify(await Api.post('/api/debug/embed', { text: embedText.value }), null, 2);
      } catch (err) {
        embedLine.textContent = err.message;
      }
    };
    Dom.fill(box,
      card('Process', facts(d), Dom.el('div', { class: 'inline' },
        Dom.el('button', { type: 'button', text: 'release memory', on: { click: () => Api.tell(traceLine, '/api/debug/gc', {}, null, JSON.stringify) } }),
        Dom.el('a', { href: '/api/debug/stacks', target: '_blank', rel: 'noopener', text: 'stack dump' }), traces, traceLine)),
      card('GPU', gpus.length ? table(['Name', 'Vendor', 'Driver', 'Memory', 'Use', 'Temp', 'Power'], gpus)
        : Dom.el('p', { class: 'status', text: (d.gpu && d.gpu.note) || 'no GPU found' })),
      card('Embedder', table(['Configured', 'Built in', 'Address', 'Model', 'Reachable', 'Version', 'Error'],
        [[String(Boolean(e.configured)), String(Boolean(e.builtin)), e.url, e.model, String(Boolean(e.reachable)), e.version, e.error]]),
      Dom.el('div', { class: 'inline' }, embedText, Dom.el('button', { type: 'button', text: 'test embed', on: { click: embed } })),
      embedLine),
      card('LIRSO_ environment', table(['Name', 'Value'], (d.env || []).map((v) => [v.name, v.value]))));
  }

  async function debugSnapshot() {
    try {
      const d = await Api.get('/api/debug');
      if (Api.failure(d)) throw new Error(Api.failure(d));
      snapshot(d);
    } catch (err) {
      Dom.fill(Dom.byId('debug-snapshot'), card('Process', errorLine(err.message)));
    }
  }

  async function debugJobs() {
    try {
      const jobs = (await Api.get('/api/jobs')) || {};
      const rows = Object.entries(jobs).map(([key, j]) => [key, j.status, j.total ? j.done + '/' + j.total : '', j.note, j.error]);
      Dom.fill(Dom.byId('debug-jobs'), rows.length ? table(['Job', 'Status', 'Progress', 'Note', 'Error'], rows)
        : Dom.el('p', { class: 'status', text: 'no jobs' }));
    } catch (err) {
      Dom.fill(Dom.byId('debug-jobs'), errorLine(err.message));
    }
  }

  const WARN = /\b(error|warn(ing)?|fail(ed|ure)?|panic)\b/i;

  function drawLog() {
    const pane = Dom.byId('debug-log');
    if (!pane) return;
    const q = Dom.byId('debug-filter').value.toLowerCase();
    const warnOnly = Dom.byId('debug-warn').checked;
    const shown = log.lines.filter((l) => (!q || l.text.toLowerCase().includes(q)) && (!warnOnly || WARN.test(l.text)));
    Dom.fill(pane, shown.map((l) => Dom.el('div', { class: 'line' + (WARN.test(l.text) ? ' warn' : '') },
      Dom.el('span', { class: 'ms', text: new Date(l.ms).toISOString().slice(11, 23) + ' ' }), l.text)));
    if (Dom.byId('debug-follow').checked) pane.scrollTop = pane.scrollHeight;
  }

  async function followLog() {
    try {
      const r = await Api.get(Api.query('/api/log', { since: log.next, limit: LOG_LIMIT }));
      if (Api.failure(r)) throw new Error(Api.failure(r));
      log.next = Number(r.next) || log.next;
      log.lines = [...log.lines, ...(r.lines || [])].slice(-LOG_KEEP);
      Dom.byId('debug-log-status').textContent = (r.installed ? '' : 'log capture is not installed in this process') +
        (r.dropped ? ' · some lines were overwritten before they were read' : '');
      Dom.byId('debug-log-status').className = 'status';
      drawLog();
    } catch (err) {
      Dom.byId('debug-log-status').className = 'error';
      Dom.byId('debug-log-status').textContent = err.message;
    }
  }

  function debug(node) {
    const redraw = () => drawLog();
    Dom.fill(node,
      Dom.el('div', { id: 'debug-snapshot' }),
      card('Jobs', Dom.el('div', { id: 'debug-jobs' })),
      card('Log',
        Dom.el('div', { class: 'toolbar' },
          Dom.el('input', { type: 'search', id: 'debug-filter', placeholder: 'filter', 'aria-label': 'log filter', on: { input: redraw } }),
          Dom.el('label', { class: 'switch' }, Dom.el('input', { type: 'checkbox', id: 'debug-follow', checked: true }), ' follow'),
          Dom.el('label', { class: 'switch' }, Dom.el('input', { type: 'checkbox', id: 'debug-warn', on: { change: redraw } }),
            ' errors and warnings only'),
          Dom.el('button', { type: 'button', text: 'clear', on: { click: () => { log.lines = []; drawLog(); } } }),
          Dom.copyButton('copy', () => log.lines.map((l) => l.text).join('\n')),
          Dom.el('span', { id: 'debug-log-status', class: 'status', role: 'status' })),
        Dom.el('div', { id: 'debug-log', class: 'log' })));
    debugSnapshot();
    debugJobs();
    followLog();
  }

  // About ----------------------------------------------------------------------

  function about(node) {
    const s = status();
    Dom.fill(node, card('kestrune',
      Dom.el('p', { text: 'A library of files, tables and document collections shared by a set of nodes: every change is a ' +
        'signed operation, every node keeps the catalogue, data moves where it is needed, and SQL runs across the nodes that hold it.' }),
      facts({ version: s.engineVersion || 'unknown', node: s.nodeName, library: s.library, 'node id': s.nodeId })),
    card('The software', table(['', ''], [
      ['Catalogue', 'SQLite, one database per library'], ['Tables and collections', 'Parquet members queried through DuckDB'],
      ['Blobs', 'content-addressed by SHA-256, fetched from peers on demand'],
      ['Network', 'QUIC and TCP between nodes; the operation log is signed with each node\'s key'],
      ['Releases', 'signed release manifests published into the library; a node installs one only when its signature ' +
        'checks against a trusted release key, canary nodes first'],
    ])));
  }

  // Tab ------------------------------------------------------------------------

  const RENDER = { claude, clients, kafka, scaling, debug, about };

  function start() {
    Dom.fill(Dom.byId('panel-help'),
      Dom.el('div', { class: 'toolbar modes', id: 'help-views' }, VIEWS.map(([view, label]) => Dom.el('button', { type: 'button',
        class: 'view', dataset: { view }, text: label, on: { click: () => Router.go('help', view) } }))),
      Dom.el('div', { id: 'help-body' }));
    log.timers.push(Poll.every(DEBUG_MS, debugSnapshot, on('debug')), Poll.every(DEBUG_MS, debugJobs, on('debug')),
      Poll.every(LOG_MS, followLog, on('debug')));
  }

  let current = '';

  function show() {
    const view = viewOf();
    document.querySelectorAll('#help-views .view').forEach((b) => b.classList.toggle('on', b.dataset.view === view));
    if (view === current) return;
    current = view;
    if (view !== 'debug') log.lines = [];
    RENDER[view](Dom.byId('help-body'));
  }

  return { start, show, VIEWS };
})();
