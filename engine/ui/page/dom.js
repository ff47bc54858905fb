'use strict';
// Element builders. Every value from the library or a peer (names, tags, meta,
// hashes, notes) replicates from other nodes, so it only ever becomes text:
// through textContent here, or through esc() where markup is written by hand.
const Dom = (() => {
  const SVG = 'http://www.w3.org/2000/svg';
  const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  const HASH = /^[0-9a-f]{64}$/;
  const COPIED_MS = 1400;

  // The one escaping helper, for the few places that build markup from text.
  function esc(value) {
    return String(value ?? '').replace(/[&<>"']/g, (c) => ESCAPES[c]);
  }

  function append(node, children) {
    for (const child of children.flat(Infinity)) {
      if (child === null || child === undefined || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  // Sets what the page itself chose: class, a few fixed attributes, handlers.
  function apply(node, props) {
    for (const [key, value] of Object.entries(props || {})) {
      if (value === null || value === undefined || value === false) continue;
      if (key === 'on') {
        for (const [type, fn] of Object.entries(value)) node.addEventListener(type, fn);
      } else if (key === 'dataset') {
        Object.assign(node.dataset, value);
      } else if (key === 'text') {
        node.textContent = String(value);
      } else if (key in node && typeof node[key] !== 'function' && !(node instanceof SVGElement)) {
        node[key] = value;
      } else {
        node.setAttribute(key, value === true ? '' : String(value));
      }
    }
    return node;
  }

  // el('li', {class: 'row', on: {click}}, 'text', child, ...)
  function el(tag, props, ...children) {
    return append(apply(document.createElement(tag), props), children);
  }

  function svg(tag, props, ...children) {
    return append(apply(document.createElementNS(SVG, tag), props), children);
  }

  // A pointer event's place in the drawing's own units.
  function svgPoint(svg, e) {
    const m = svg.getScreenCTM();
    if (!m) return { x: e.clientX, y: e.clientY };
    const p = new DOMPoint(e.clientX, e.clientY).matrixTransform(m.inverse());
    return { x: p.x, y: p.y };
  }

  // A titled card of a tab.
  function card(title, ...children) {
    return el('section', { class: 'card' }, title ? el('h3', { text: title }) : null, children);
  }

  // A table of rows: each a row element, or a list of cell contents.
  function grid(head, rows) {
    return el('table', { class: 'grid' }, el('thead', null, el('tr', null, head.map((h) => el('th', { text: h })))),
      el('tbody', null, rows.map((r) => (r instanceof Node ? r : el('tr', null, r.map((v) => el('td', null, v ?? '')))))));
  }

  function byId(id) {
    return document.getElementById(id);
  }

  function fill(node, ...children) {
    node.replaceChildren();
    return append(node, children);
  }

  function isHash(value) {
    return typeof value === 'string' && HASH.test(value);
  }

  function bytes(n) {
    n = Number(n) || 0;
    if (n >= 1 << 30) return (n / (1 << 30)).toFixed(1) + ' GB';
    if (n >= 1 << 20) return (n / (1 << 20)).toFixed(1) + ' MB';
    if (n >= 1024) return Math.round(n / 1024) + ' KB';
    return n + ' B';
  }

  function time(ms) {
    if (!ms) return '';
    const d = new Date(Number(ms));
    return isNaN(d) ? '' : d.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
  }

  function short(hash) {
    return String(hash ?? '').slice(0, 10) + '…';
  }

  // A secure origin has the clipboard; else a hidden text area and the copy
  // command; else a prompt holding the text for the person to copy.
  async function copy(value, button) {
    let done = false;
    if (window.isSecureContext && navigator.clipboard) {
      try {
        await navigator.clipboard.writeText(value);
        done = true;
      } catch (err) {
        done = false;
      }
    }
    if (!done) {
      const area = el('textarea', { class: 'offscreen', readOnly: true });
      area.value = value;
      document.body.append(area);
      area.select();
      try {
        done = document.execCommand('copy');
      } catch (err) {
        done = false;
      }
      area.remove();
    }
    if (!done) window.prompt('Copy this:', value);
    if (button) {
      const label = button.dataset.label || button.textContent;
      button.dataset.label = label;
      button.textContent = 'copied';
      clearTimeout(button.copiedTimer);
      button.copiedTimer = setTimeout(() => {
        button.textContent = label;
      }, COPIED_MS);
    }
  }

  function copyButton(label, value) {
    const button = el('button', { type: 'button', class: 'copy', text: label });
    button.addEventListener('click', () => copy(typeof value === 'function' ? value() : value, button));
    return button;
  }

  return { esc, el, svg, svgPoint, card, grid, byId, fill, isHash, bytes, time, short, copy, copyButton };
})();
