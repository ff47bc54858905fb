// The filter builder's model on its own: values, lists, groups and how they combine.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { describe, test } from 'node:test';

import { BUILDER, BUILT } from './filter_cases.mjs';

const Filter = createRequire(import.meta.url)('../page/filter.js');

describe('filter builder', () => {
  test('values: the JSON words, quoted text, decimal numbers, everything else text', () => {
    const cases = [
      ['true', true], ['false', false], ['null', null], ['"null"', 'null'], ['"a b"', 'a b'], ['42', 42],
      ['-3.5', -3.5], ['+7', 7], ['.5', 0.5], ['1e3', '1e3'], ['0x10', '0x10'], ['', ''], ['  Oslo ', 'Oslo'],
      ['"', '"'], ['True', 'True'],
    ];
    for (const [text, want] of cases) assert.deepEqual(Filter.value(text), want, text);
  });

  test('groups and their combination', () => {
    const c = (field, op, value) => ({ field, op, value });
    const cases = [
      { name: 'nothing', groups: [], want: {} },
      { name: 'empty conditions are skipped', groups: [{ conditions: [c('', '=', '1'), c(' ', '>', '2')] }], want: {} },
      { name: 'one group is flat', groups: [{ conditions: [c('a', '=', '1'), c('b', '≠', 'x')] }],
        want: { a: 1, b: { $ne: 'x' } } },
      { name: 'one negated group', groups: [{ negate: true, conditions: [c('a', 'exists', 'true')] }],
        want: { $not: { a: { $exists: true } } } },
      { name: 'exists is true only for true', groups: [{ conditions: [c('a', 'exists', 'yes'), c('b', 'exists', '')] }],
        want: { a: { $exists: false }, b: { $exists: false } } },
      { name: 'regex and contains keep their text', groups: [{ conditions: [c('a', 'regex', '^1$'), c('b', 'contains', 'x')] }],
        want: { a: { $regex: '^1$' }, b: { $contains: 'x' } } },
      { name: 'a plain value and an operator on one field are kept apart',
        groups: [{ conditions: [c('a', '=', '1'), c('a', '>', '0')] }], want: { $and: [{ a: 1 }, { a: { $gt: 0 } }] } },
      { name: 'the same operator twice is kept apart',
        groups: [{ conditions: [c('a', '>', '1'), c('a', '>', '2')] }], want: { $and: [{ a: { $gt: 1 } }, { a: { $gt: 2 } }] } },
      { name: 'groups join with $and by default', groups: [{ conditions: [c('a', '=', '1')] }, { conditions: [c('b', '=', '2')] }],
        want: { $and: [{ a: 1 }, { b: 2 }] } },
      { name: 'an empty group does not count', groups: [{ conditions: [] }, { conditions: [c('b', '≤', '2')] }],
        want: { b: { $lte: 2 } } },
      { name: 'the page test\'s builder', groups: BUILDER.groups, join: BUILDER.join, want: BUILT },
    ];
    for (const k of cases) assert.deepEqual(Filter.build(k.groups, k.join), k.want, k.name);
  });
});
