'use strict';
// The visual filter builder's model: groups of conditions made into one
// document filter. No DOM here, so that node can test it on its own.
const Filter = (() => {
  const OPS = [
    ['=', ''], ['≠', '$ne'], ['>', '$gt'], ['≥', '$gte'], ['<', '$lt'], ['≤', '$lte'], ['in', '$in'],
    ['contains', '$contains'], ['regex', '$regex'], ['exists', '$exists'],
  ];
  const OPERATOR = new Map(OPS);
  const NUMBER = /^[+-]?(\d+(\.\d*)?|\.\d+)$/;

  // "true", "false" and "null" are those values, a double-quoted text is the
  // text inside, a decimal number is a number, anything else stays text.
  function value(text) {
    const t = String(text ?? '').trim();
    if (t === 'true') return true;
    if (t === 'false') return false;
    if (t === 'null') return null;
    if (t.length >= 2 && t.startsWith('"') && t.endsWith('"')) return t.slice(1, -1);
    if (NUMBER.test(t)) return Number(t);
    return t;
  }

  // Commas split the list except inside double quotes.
  function list(text) {
    const items = [];
    let item = '';
    let quoted = false;
    for (const c of String(text ?? '')) {
      if (c === '"') quoted = !quoted;
      if (c === ',' && !quoted) {
        items.push(item);
        item = '';
      } else {
        item += c;
      }
    }
    items.push(item);
    return items.map((s) => s.trim()).filter((s) => s !== '').map(value);
  }

  function operand(op, text) {
    if (op === 'in') return list(text);
    if (op === 'exists') return value(text) === true;
    if (op === 'regex') return String(text ?? '');
    return value(text);
  }

  // A group's conditions joined: one object, a field's operators merged.
  // A field given a plain value and something else cannot share one object,
  // so such a group keeps each condition apart under "$and".
  function group(conditions) {
    const used = conditions.filter((c) => c && String(c.field ?? '').trim() !== '' && OPERATOR.has(c.op));
    const merged = {};
    let clash = false;
    for (const c of used) {
      const field = c.field.trim();
      const key = OPERATOR.get(c.op);
      const v = operand(c.op, c.value);
      const had = Object.prototype.hasOwnProperty.call(merged, field);
      if (!key) {
        if (had) clash = true;
        merged[field] = v;
        continue;
      }
      const current = merged[field];
      if (!had) merged[field] = { [key]: v };
      else if (current && typeof current === 'object' && !Array.isArray(current) && !(key in current)) current[key] = v;
      else clash = true;
    }
    if (!clash) return merged;
    return { $and: used.map((c) => {
      const key = OPERATOR.get(c.op);
      const v = operand(c.op, c.value);
      return { [c.field.trim()]: key ? { [key]: v } : v };
    }) };
  }

  // groups: [{ negate, conditions: [{ field, op, value }] }]; join: "$and" or "$or".
  function build(groups, join = '$and') {
    const parts = [];
    for (const g of groups || []) {
      const body = group(g.conditions || []);
      if (!Object.keys(body).length) continue;
      parts.push(g.negate ? { $not: body } : body);
    }
    if (!parts.length) return {};
    if (parts.length === 1) return parts[0];
    return { [join === '$or' ? '$or' : '$and']: parts };
  }

  return { OPS, value, list, build };
})();

if (typeof module === 'object' && module.exports) module.exports = Filter;
