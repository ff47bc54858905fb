// What the filter builder is given and must make, shared by its node tests and the page test.
export const BUILDER = {
  join: '$or',
  groups: [
    { negate: false, conditions: [
      { field: 'city', op: 'in', value: 'Oslo, "Rome, Italy", 3' },
      { field: 'age', op: '≥', value: '18' },
      { field: 'age', op: '<', value: '-2.5' },
    ] },
    { negate: true, conditions: [
      { field: 'name', op: '=', value: '"42"' },
      { field: 'left', op: '=', value: 'null' },
    ] },
  ],
};
export const BUILT = {
  $or: [
    { city: { $in: ['Oslo', 'Rome, Italy', 3] }, age: { $gte: 18, $lt: -2.5 } },
    { $not: { name: '42', left: null } },
  ],
};
