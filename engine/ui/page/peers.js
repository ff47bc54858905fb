'use strict';
// The Peers tab: this node's network line and its peers from the
// reachability route, invitations and joins, and the access guard's policy.
const Peers = (() => {
  const EVERY_MS = 5000;
  const JOIN_POLL_MS = 1000;
  const shown = () => Router.tab() === 'peers';
  const state = { access: null, joinTimer: 0 };

  const section = Dom.card;
  const table = Dom.grid;
  const change = Api.tell;
  const failed = (node, err) => Dom.fill(node, Dom.el('p', { class: 'error', role: 'alert', text: err.message || err }));

  function ago(ms) {
    if (!ms) return '';
    const s = Math.max(0, Math.round((Date.now() - Number(ms)) / 1000));
    if (s < 90) return s + ' s ago';
    if (s < 5400) return Math.round(s / 60) + ' min ago';
    if (s < 172800) return Math.round(s / 3600) + ' h ago';
    return Dom.time(ms);
  }

  function network(r) {
    const self = r.self || {};
    const line = Dom.byId('peers-line');
    const t = r.transport || {};
    const facts = [
      self.public_udp ? 'public UDP ' + self.public_udp : 'no public UDP address',
      'UDP port ' + (self.quic_port || 0) + (self.quic_ports > 1 ? ' (' + self.quic_ports + ' ports)' : ''),
      self.advertise ? 'announces ' + self.advertise : 'announces no address',
      'dials won: QUIC ' + (t.quic || 0) + ', TCP ' + (t.tcp || 0),
    ];
    const msg = Dom.el('span', { class: 'status' });
    const release = r.self_stale
      ? ['this node can update to ', Dom.el('strong', { text: r.latest }), ' ',
        Dom.el('button', { type: 'button', class: 'primary', text: 'update now',
          on: { click: () => change(msg, '/api/update-self', {}) } })]
      : [r.latest ? 'on the latest release (' + r.latest + ')' : 'on the latest release'];
    Dom.fill(line, Dom.el('p', null, facts.join(' · ')), Dom.el('p', null, release, ' ', msg));

    const notes = [];
    for (const c of r.channels || []) notes.push('reverse channel held from ' + c.node);
    for (const k of r.keeping || []) notes.push('keeping a reverse channel to ' + (k.node || k));
    for (const f of r.failures || []) notes.push(f.op + ' → ' + f.peer + ' failed ' + f.count + '×: ' + f.error);
    Dom.fill(Dom.byId('peers-notes'), notes.map((n) => Dom.el('li', { text: n })));

    const rows = (r.peers || []).map((p) => {
      const msgCell = Dom.el('span', { class: 'status' });
      const nudge = p.stale ? Dom.el('button', { type: 'button', text: 'update', on: { click: () => change(msgCell,
        '/api/update-peer', { host: p.host, port: p.port, node_id: p.node_id, wire_tls: p.wire_tls ?? undefined }) } })
        : null;
      return Dom.el('tr', { class: 'peer' },
        Dom.el('td', { class: 'name', text: p.name || '' }),
        Dom.el('td', { text: p.host ? p.host + ':' + p.port : '' }),
        Dom.el('td', { text: (p.quic || []).length ? 'QUIC ' + p.quic.join(', ') : 'TCP' }),
        Dom.el('td', { class: 'version' }, p.version || '?', p.stale ? ' ' : null, nudge, msgCell),
        Dom.el('td', null, Dom.el('code', { text: Dom.short(p.node_id) })),
        Dom.el('td', { text: ago(p.last_seen) }));
    });
    Dom.fill(Dom.byId('peers-table'), rows.length ? table(['Name', 'Address', 'Reached by', 'Version', 'Node', 'Last seen'], rows)
      : Dom.el('p', { class: 'empty', text: 'No peers known yet.' }));
  }

  async function reach() {
    try {
      const r = await Api.get('/api/reachability');
      const error = Api.failure(r);
      if (error) throw new Error(error);
      network(r);
    } catch (err) {
      failed(Dom.byId('peers-line'), err);
      Dom.fill(Dom.byId('peers-notes'));
      Dom.fill(Dom.byId('peers-table'));
    }
  }

  // Access guard ------------------------------------------------------------

  const LIMITS = [['maxConnsPerIP', 'connections per source'], ['ratePerMinute', 'connections a minute'],
    ['banMinutes', 'ban minutes']];

  function policyOf(s) {
    const p = (s && s.policy) || {};
    return { allow: [...(p.allow || [])], deny: [...(p.deny || [])], maxConnsPerIP: p.maxConnsPerIP || 0,
      ratePerMinute: p.ratePerMinute || 0, banMinutes: p.banMinutes || 0, note: p.note || '' };
  }

  // Every change posts the whole policy.
  function save(policy, then) {
    const line = Dom.byId('access-msg');
    change(line, '/api/access', policy, (s) => {
      state.access = s;
      renderAccess();
      if (then) then(s);
    });
  }

  // An entry belongs to one list: adding it to one removes it from the other.
  function add(list, entry) {
    entry = entry.trim();
    if (!entry) return;
    const policy = policyOf(state.access);
    const other = list === 'allow' ? 'deny' : 'allow';
    const had = new Set(policy[list]);
    policy[other] = policy[other].filter((e) => e !== entry);
    if (!had.has(entry)) policy[list].push(entry);
    // The guard keeps entries in their canonical form (10.1.2.3/8 is 10.0.0.0/8, LAN is lan),
    // which the other list may hold though the text typed was not in it.
    save(policy, (s) => {
      const saved = policyOf(s);
      const both = saved[list].filter((e) => !had.has(e) && saved[other].includes(e));
      if (!both.length) return;
      saved[other] = saved[other].filter((e) => !both.includes(e));
      save(saved);
    });
  }

  function remove(list, entry) {
    const policy = policyOf(state.access);
    policy[list] = policy[list].filter((e) => e !== entry);
    save(policy);
  }

  function listCard(list, title) {
    const policy = policyOf(state.access);
    const input = Dom.el('input', { type: 'text', placeholder: 'address, CIDR, alias or node:<id>', 'aria-label': 'add to ' + list });
    const submit = () => add(list, input.value);
    input.addEventListener('keydown', (e) => e.key === 'Enter' && submit());
    return Dom.el('div', { class: 'list-' + list },
      Dom.el('h4', { text: title }),
      Dom.el('ul', { class: 'entries' }, policy[list].map((entry) => Dom.el('li', null, Dom.el('span', { text: entry }),
        Dom.el('button', { type: 'button', class: 'x', 'aria-label': 'remove', text: '×', on: { click: () => remove(list, entry) } })))),
      Dom.el('div', { class: 'inline' }, input, Dom.el('button', { type: 'button', text: 'add', on: { click: submit } })));
  }

  function renderAccess() {
    const s = state.access;
    const policy = policyOf(s);
    const open = Object.keys(s.open || {}).length;
    const banned = Object.keys(s.bans || {}).length;
    const mode = policy.allow.length
      ? 'admits only the allow list (loopback always)'
      : 'admits everyone not denied';
    const inputs = LIMITS.map(([key, label]) => Dom.el('label', null, label + ' ',
      Dom.el('input', { type: 'number', min: 0, name: key, value: policy[key] || '',
        placeholder: String((s.defaults || {})[key] ?? '') })));
    const saveLimits = () => {
      const next = policyOf(state.access);
      for (const input of inputs.map((l) => l.querySelector('input'))) next[input.name] = Math.trunc(Number(input.value) || 0);
      save(next);
    };
    const sources = new Set([...Object.keys(s.open || {}), ...Object.keys(s.bans || {}), ...Object.keys(s.denied || {})]);
    const rows = [...sources].sort().map((src) => {
      const d = (s.denied || {})[src] || {};
      const ban = (s.bans || {})[src];
      return Dom.el('tr', null,
        Dom.el('td', { text: src }),
        Dom.el('td', { text: (s.open || {})[src] ?? 0 }),
        Dom.el('td', { text: d.count ?? '' }),
        Dom.el('td', { text: ago(d.last) }),
        Dom.el('td', { text: ban ? Dom.time(ban) : '' }),
        Dom.el('td', { text: d.reason || '' }),
        Dom.el('td', null,
          ban ? Dom.el('button', { type: 'button', text: 'Unban', on: { click: () => change(Dom.byId('access-msg'),
            '/api/access/unban', { host: src }, (r) => { state.access = r; renderAccess(); }) } }) : null,
          Dom.el('button', { type: 'button', class: 'danger', text: 'Deny', on: { click: () => add('deny', src) } })));
    });
    Dom.fill(Dom.byId('access-body'),
      Dom.el('p', { class: 'mode', text: 'This node ' + mode + ' · ' + open + ' connected · ' + banned + ' banned' }),
      Dom.el('div', { class: 'lists' }, listCard('allow', 'Allow'), listCard('deny', 'Deny')),
      Dom.el('div', { class: 'inline limits' }, inputs, Dom.el('button', { type: 'button', text: 'save', on: { click: saveLimits } })),
      rows.length ? table(['Source', 'Open', 'Refusals', 'Last refusal', 'Ban ends', 'Reason', ''], rows) : null);
  }

  async function access() {
    try {
      const s = await Api.get('/api/access');
      const error = Api.failure(s);
      if (error) throw new Error(error);
      state.access = s;
      renderAccess();
    } catch (err) {
      state.access = null;
      failed(Dom.byId('access-body'), err);
    }
  }

  // Invitations and joins --------------------------------------------------

  function inviteCard() {
    const host = Dom.el('input', { type: 'text', placeholder: 'host:port forwarded to this node (optional)', 'aria-label': 'invite host' });
    const out = Dom.el('div', { class: 'out' });
    const make = async () => {
      try {
        const r = await Api.post('/api/invite', { host: host.value.trim() || undefined });
        const error = Api.failure(r);
        if (error) throw new Error(error);
        Dom.fill(out, Dom.el('code', { class: 'link', text: r.link }), ' ', Dom.copyButton('copy', r.link),
          r.note ? Dom.el('p', { class: 'status', text: r.note }) : null);
      } catch (err) {
        failed(out, err);
      }
    };
    return section('Invite a node', Dom.el('p', { class: 'status', text: 'The link is valid for 24 hours while this node runs.' }),
      Dom.el('div', { class: 'inline' }, host, Dom.el('button', { type: 'button', class: 'primary', text: 'create link', on: { click: make } })),
      out);
  }

  function acceptCard() {
    const code = Dom.el('input', { type: 'text', placeholder: 'lirso-reply://…', 'aria-label': 'reply code' });
    const line = Dom.el('p', { class: 'status' });
    return section('Accept a reply code', Dom.el('div', { class: 'inline' }, code, Dom.el('button', { type: 'button', text: 'accept',
      on: { click: () => change(line, '/api/invite/accept', { code: code.value.trim() }) } })), line);
  }

  function showJob(line, j) {
    line.className = j.status === 'error' ? 'error' : 'status';
    line.replaceChildren(document.createTextNode('join: ' + j.status + (j.note ? ' — ' + j.note : '') +
      (j.error ? ' — ' + j.error : '')));
    if (j.code) line.append(' ', Dom.el('code', { text: j.code }), ' ', Dom.copyButton('copy', j.code));
  }

  function followJoin(line) {
    clearTimeout(state.joinTimer);
    const step = async () => {
      if (shown()) {
        try {
          const j = ((await Api.get('/api/jobs')) || {}).join;
          if (j) showJob(line, j);
          if (j && j.status !== 'running') return;
        } catch (err) {
          line.className = 'error';
          line.textContent = err.message;
        }
      }
      state.joinTimer = setTimeout(step, JOIN_POLL_MS);
    };
    state.joinTimer = setTimeout(step, JOIN_POLL_MS);
  }

  function joinCard() {
    const link = Dom.el('input', { type: 'text', placeholder: 'lirso://…', 'aria-label': 'invite link' });
    const line = Dom.el('p', { class: 'status', id: 'join-progress' });
    const join = async () => {
      try {
        const r = await Api.post('/api/join', { link: link.value.trim() });
        const error = Api.failure(r);
        if (error) throw new Error(error);
        showJob(line, r);
        followJoin(line);
      } catch (err) {
        line.className = 'error';
        line.textContent = err.message;
      }
    };
    return section('Join by a link', Dom.el('div', { class: 'inline' }, link,
      Dom.el('button', { type: 'button', class: 'primary', text: 'join', on: { click: join } })), line);
  }

  function refresh() {
    // The access card is not redrawn under the person's typing.
    const editing = Dom.byId('access-body').contains(document.activeElement);
    return Promise.all([reach(), editing ? null : access()]);
  }

  let started = false;

  function start() {
    const panel = Dom.byId('panel-peers');
    Dom.fill(panel,
      section('Network', Dom.el('div', { id: 'peers-line' }), Dom.el('ul', { id: 'peers-notes', class: 'notes' })),
      section('Peers', Dom.el('div', { id: 'peers-table' })),
      Dom.el('div', { class: 'cards' }, inviteCard(), acceptCard(), joinCard()),
      section('Access', Dom.el('div', { id: 'access-body' }), Dom.el('p', { id: 'access-msg', class: 'status' })));
    Poll.every(EVERY_MS, refresh, shown);
  }

  function show() {
    if (!started) {
      started = true;
      refresh();
    }
  }

  return { start, show };
})();
