// Usage: node mingo_update.js <mingo module folder> <input.json>
// The input holds {docs, updates}; prints, per update, each document as
// mingo's updater leaves it, or {error} when mingo refuses the update.
const fs = require("fs");
const { update } = require(process.argv[2]);
const { docs, updates } = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
const out = updates.map((u) =>
  docs.map((d) => {
    const copy = JSON.parse(JSON.stringify(d));
    try {
      update(copy, u);
      return copy;
    } catch (e) {
      return { error: String(e && e.message) };
    }
  }),
);
process.stdout.write(JSON.stringify(out));
