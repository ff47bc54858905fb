// Usage: node mingo_aggregate.js <mingo module folder> <input.json>
// The input holds {docs, pipelines}; prints, per pipeline, the documents of
// mingo's aggregate, or {error} when mingo refuses it.
const fs = require("fs");
const { aggregate } = require(process.argv[2]);
const { docs, pipelines } = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
const out = pipelines.map((p) => {
  try {
    return aggregate(docs, p);
  } catch (e) {
    return { error: String(e && e.message) };
  }
});
process.stdout.write(JSON.stringify(out));
