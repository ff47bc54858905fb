'use strict';
// The node API, on this page's own origin. Path and query parts are encoded
// here; a hash joins a path only when it is 64 lower-case hex digits.
const Api = (() => {
  const CHUNK = 16384;

  // A reply that is not 2xx fails with its error text, or its status when it
  // carries none; a 2xx reply is its JSON (with an error key on some routes).
  async function parse(response) {
    const body = await response.text();
    let value = null;
    try {
      value = body ? JSON.parse(body) : null;
    } catch (err) {
      value = null;
    }
    if (!response.ok) {
      throw new Error(value && typeof value.error === 'string' ? value.error : 'HTTP ' + response.status);
    }
    return value;
  }

  function get(path) {
    return fetch(path, { headers: { accept: 'application/json' } }).then(parse);
  }

  function post(path, body) {
    return fetch(path, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body ?? {}),
    }).then(parse);
  }

  // A 200 reply that reports a failure, as many routes do.
  function failure(reply) {
    return reply && typeof reply.error === 'string' && reply.error ? reply.error : '';
  }

  // Posts a change and writes its answer, or its failure, into a status line;
  // done gets the answer of a change that worked.
  async function tell(line, path, body, done, text = (r) => (r && r.msg) || 'done') {
    line.className = 'status';
    line.textContent = '…';
    try {
      const reply = await post(path, body);
      const error = failure(reply);
      line.className = error ? 'error' : 'status';
      line.textContent = error || text(reply);
      if (!error && done) done(reply);
    } catch (err) {
      line.className = 'error';
      line.textContent = err.message;
    }
  }

  function query(path, params) {
    const parts = [];
    for (const [key, value] of Object.entries(params || {})) {
      if (value === undefined || value === null || value === '') continue;
      parts.push(encodeURIComponent(key) + '=' + encodeURIComponent(String(value)));
    }
    return parts.length ? path + '?' + parts.join('&') : path;
  }

  function hashed(prefix, hash, suffix = '') {
    if (!Dom.isHash(hash)) throw new Error('not a file hash');
    return prefix + hash + suffix;
  }

  const file = (hash) => hashed('/api/file/', hash);
  const blob = (hash) => hashed('/api/blob/', hash);
  const download = (hash) => hashed('/api/blob/', hash, '?dl=1');
  const torrent = (hash) => hashed('/api/file/', hash, '/torrent');

  // One file's bytes as the raw body, its name in the query.
  function upload(name, bytes) {
    return fetch(query('/api/add', { name }), { method: 'POST', body: bytes }).then(parse);
  }

  // A window of a file's bytes and the file's whole length.
  async function preview(hash, off, len = CHUNK) {
    const response = await fetch(query(hashed('/api/preview/', hash), { off, len }));
    if (!response.ok) await parse(response);
    const total = Number(response.headers.get('x-file-length'));
    return { bytes: new Uint8Array(await response.arrayBuffer()), total: Number.isFinite(total) ? total : 0 };
  }

  return { CHUNK, get, post, failure, tell, query, file, blob, download, torrent, upload, preview };
})();
