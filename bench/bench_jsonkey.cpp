// The top-level key scan: jsonkey::TopLevelValue finding "_id" in compact
// documents of about 1 KB and 1 MB, against a full nlohmann parse of the same
// bytes, with memchr over them as the memory-bandwidth anchor.

#include <cstring>
#include <iterator>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench.h"
#include "engine/jsonkey/jsonkey.h"

namespace {

constexpr int kRuns = 15;

using ordered_json = nlohmann::ordered_json;

// Words of a text, with now and then a character that a compaction escapes.
std::string Words(bench::Rand& r, int n) {
  static const char* const kWords[] = {"delta", "member", "Parquet", "blob", "node", "schön", "数据", "peer",
                                       "\"quoted\"", "tab\there", "path\\to", "{brace}", "[list]", "row"};
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ' ';
    s += kWords[r.Next() % std::size(kWords)];
  }
  return s;
}

// One record of a document: the kind of object an application stores.
ordered_json Item(bench::Rand& r, int i) {
  ordered_json tags = ordered_json::array();
  for (int k = r.Between(0, 4); k > 0; --k) tags.push_back(Words(r, 1));
  return {{"n", i},
          {"title", Words(r, r.Between(2, 8))},
          {"score", r.Between(0, 1'000'000) / 1000.0},
          {"done", r.Between(0, 1) == 1},
          {"tags", tags},
          {"owner",
           {{"name", Words(r, 2)}, {"since", 1'700'000'000'000LL + r.Between(0, 1 << 30)}, {"ref", nullptr}}}};
}

// A compact object of at least bytes bytes with its "_id" halfway through
// its keys, as a compaction writes it.
std::string Document(std::size_t bytes) {
  bench::Rand r(bytes);
  ordered_json doc = {{"kind", "bench"}, {"note", Words(r, 12)}};
  ordered_json items = ordered_json::array();
  ordered_json more = ordered_json::array();
  std::size_t size = doc.dump().size();
  for (int i = 0; size < bytes; ++i) {
    ordered_json item = Item(r, i);
    size += item.dump().size() + 1;
    (i % 2 == 0 ? items : more).push_back(std::move(item));
  }
  doc["items"] = std::move(items);
  doc["_id"] = "64f1c0ffee0123456789abcd";
  doc["more"] = std::move(more);
  doc["total"] = size;
  return doc.dump();
}

// p, hidden from the optimiser so that a pure call on it is not taken out of
// the loop.
const char* Opaque(const char* p) {
  asm volatile("" : "+r"(p));
  return p;
}

void Measure(std::size_t bytes, int calls, bench::Target target) {
  const std::string doc = Document(bytes);
  const auto found = kestrune::jsonkey::TopLevelValue(doc, "_id");
  if (found.Count != 1 || found.Value != "\"64f1c0ffee0123456789abcd\"") bench::Fail("the scan missed _id");
  bench::Title("bench_jsonkey", fmt::format("\"_id\" of a compact {} byte document, {} calls a run", doc.size(), calls));

  volatile std::size_t sink = 0;
  const auto stats = bench::Interleave(kRuns, {
      [&] {
        for (int i = 0; i < calls; ++i) sink = sink + kestrune::jsonkey::TopLevelValue(doc, "_id").Count;
      },
      [&] {
        for (int i = 0; i < calls; ++i) sink = sink + nlohmann::json::parse(doc).size();
      },
      [&] {
        for (int i = 0; i < calls; ++i)
          sink = sink + (std::memchr(Opaque(doc.data()), '\x01', doc.size()) == nullptr);
      },
  });
  bench::Figure(fmt::format("jsonkey::TopLevelValue x {}", calls), stats[0]);
  bench::Figure(fmt::format("nlohmann::json::parse x {} (the baseline)", calls), stats[1]);
  bench::Figure(fmt::format("memchr x {} (the anchor)", calls), stats[2]);
  const double scan = stats[0].Min / calls, parse = stats[1].Min / calls, anchor = stats[2].Min / calls;
  auto per_call = [&](std::string_view what, double seconds) {
    bench::Note(fmt::format("{:<42} {:>11.3f} µs a call {:>7.2f} GB/s", what, seconds * 1e6,
                            static_cast<double>(doc.size()) / seconds / 1e9));
  };
  per_call("scan, fastest run", scan);
  per_call("parse, fastest run", parse);
  per_call("memchr, fastest run", anchor);
  bench::Verdict("parse / TopLevelValue, fastest runs", parse / scan, target);
  bench::Verdict("TopLevelValue / memchr, fastest runs", scan / anchor, bench::NoTarget());
}

}  // namespace

int main() {
  Measure(1 << 10, 2000, bench::NoTarget());
  Measure(1 << 20, 4, bench::AtLeast(10));
  bench::PeakMemory();
  return 0;
}
