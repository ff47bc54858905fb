// Usage: node mingo_filter.js <mingo module folder> <input.json>
// The input holds {docs, filters}; prints, per filter, the _id of every
// document that mingo's Query matches, or {error} when mingo refuses it.
const fs = require("fs");
const { Query } = require(process.argv[2]);
const { docs, filters } = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
const out = filters.map((f) => {
  try {
    const q = new Query(f);
    return docs.filter((d) => q.test(d)).map((d) => d._id);
  } catch (e) {
    return { error: String(e && e.message) };
  }
});
process.stdout.write(JSON.stringify(out));
