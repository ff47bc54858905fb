/*
 * Builds the signed operation logs that the benchmarks feed to a store, as if other nodes had sent
 * them. PeerLog drives it: it makes fresh signers, turns the numbered files of MakeFile into add,
 * tag and meta operations, hands each to OpList::Add and has Signed put the signatures on at the
 * end. Files follow from their number while keys are random, so two runs get the same files under
 * different node ids. Adding runs on one thread and fixes author, sequence and time; only the
 * signing is parallel.
 */
#include "bench/peer_ops.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench.h"
#include "engine/keys/keys.h"
#include "engine/ops/op_types.h"
#include "engine/util/hex.h"

namespace bench {
namespace {

using json = nlohmann::json;

// Some of these are tag words too, such as draft, final and backup, so one word can turn up in one
// file's name and in another's tags. The project meta value is drawn from here as well.
const std::vector<std::string> kNameWords = {
    "annual",   "report",   "budget",   "invoice", "draft",    "final",    "meeting", "notes",    "summary",
    "contract", "proposal", "design",   "review",  "plan",     "roadmap",  "sales",   "market",   "research",
    "survey",   "results",  "quarter",  "project", "alpha",    "beta",     "gamma",   "delta",    "release",
    "schedule", "minutes",  "agenda",   "policy",  "handbook", "training", "slides",  "photo",    "scan",
    "receipt",  "travel",   "expenses", "payroll", "audit",    "tax",      "letter",  "memo",     "brief",
    "spec",     "manual",   "guide",    "diagram", "chart",    "table",    "export",  "backup",   "archive",
    "client",   "vendor",   "partner",  "team",    "customer", "support",  "ticket",  "incident", "outage",
    "security", "network",  "server",   "cloud",   "storage",  "database", "schema",  "migration", "test",
    "lab",      "sample",   "study",    "paper",   "thesis",   "chapter",  "figure",  "dataset",  "model",
    "lecture", "weights",  "video",    "audio",   "podcast",  "episode",  "garden",  "recipe",   "kitchen",
    "house",    "lease",    "insurance", "health", "medical",  "school",   "course",  "exam",     "grades",
    "holiday",  "wedding",  "family",   "birthday", "concert", "festival",   "map",     "harbour",  "river"};

const std::vector<std::string> kTagWords = {
    "work",     "personal", "urgent",  "archive", "finance", "legal",   "hr",       "engineering", "design",
    "research", "draft",    "final",   "shared",  "private", "2021",    "2022",     "2023",        "2024",
    "q1",       "q2",       "q3",      "q4",      "review",  "signed",  "pending",  "approved",    "rejected",
    "photos",   "scans",    "music",   "video",   "books",   "papers",  "code",     "data",        "backup",
    "travel",   "home",     "health",  "school",  "family",  "friends", "projects", "clients",     "vendors",
    "invoices", "receipts", "tax",     "ideas",   "notes",   "todo",    "done",     "later",       "reference"};

const std::vector<std::string> kAuthors = {
    "ada", "brook", "carmen", "dmitri", "elif", "femi", "greta", "hiro", "ines", "jonas",
    "kavya", "lior", "mara", "nils", "oona", "pablo", "qiu", "rosa", "sven", "tomas"};

// Extension and MIME type are picked as a pair, so a name's ending agrees with the type sent
// beside it.
const std::vector<std::pair<std::string, std::string>> kKinds = {
    {"pdf", "application/pdf"}, {"txt", "text/plain"},  {"md", "text/markdown"}, {"png", "image/png"},
    {"jpg", "image/jpeg"},      {"csv", "text/csv"},    {"docx", "application/vnd.openxmlformats-officedocument"},
    {"mp4", "video/mp4"},       {"json", "application/json"}};

// Returns a reference into from, so from must outlive the result. It must not be empty either,
// since its size is the divisor.
template <class T>
const T& Pick(Rand& r, const std::vector<T>& from) {
  return from[r.Next() % from.size()];
}

}  // namespace

Author Author::New() {
  Author a;
  a.Seed = Must(kestrune::keys::RandomBytes(kestrune::keys::kSeedSize), "making a key");
  auto pair = Must(kestrune::keys::KeypairFromSeed(a.Seed), "making a key");
  a.Pubkey = kestrune::util::ToHex(pair.PublicKey);
  a.ID = kestrune::keys::Fingerprint(pair.PublicKey);
  return a;
}

FakeFile MakeFile(std::uint64_t i) {
  // The generator is seeded from i alone, so a file does not depend on which files were made
  // before it.
  Rand r(i * 7919 + 17);
  FakeFile f;
  f.Hash = kestrune::util::ToHex(kestrune::keys::Sha256({"bench file", std::to_string(i)}));
  const auto& [ext, mime] = Pick(r, kKinds);
  // A code of letters and digits that few files share, for rare-word queries.
  f.Name = fmt::format("{}-{}-{}-{}{:04d}.{}", Pick(r, kNameWords), Pick(r, kNameWords), Pick(r, kNameWords),
                       static_cast<char>('a' + r.Between(0, 25)), r.Between(0, 9999), ext);
  f.Mime = mime;
  f.Length = r.Between(1, 1 << 24);
  const int tags = r.Between(1, 3);
  for (int k = 0; k < tags; ++k) f.Tags.push_back(Pick(r, kTagWords));
  // The draws may repeat a tag, and std::unique drops only equal neighbours, hence the sort:
  // final, draft, final becomes draft, final.
  std::sort(f.Tags.begin(), f.Tags.end());
  f.Tags.erase(std::unique(f.Tags.begin(), f.Tags.end()), f.Tags.end());
  f.Meta.emplace_back("author", Pick(r, kAuthors));
  if (r.Between(0, 1) == 0) f.Meta.emplace_back("project", Pick(r, kNameWords));
  if (r.Between(0, 2) == 0) f.Meta.emplace_back("size", json{{"pages", r.Between(1, 400)}, {"bytes", f.Length}});
  return f;
}

const std::vector<std::string>& NameWords() { return kNameWords; }
const std::vector<std::string>& TagWords() { return kTagWords; }

void OpList::Add(std::string_view type, const json& body) {
  // With three authors, positions 0 to 4 go to authors 0, 1, 2, 0, 1 and get sequences 1, 1, 1, 2,
  // 2. There must be at least one author, as their count is the divisor.
  const std::size_t a = ops_.size() % authors_.size();
  kestrune::ops::Op op{.NodeID = authors_[a].ID,
                       .Seq = ++seq_[a],
                       .TS = 1'700'000'000'000 + static_cast<std::int64_t>(ops_.size()),
                       .Type = std::string(type),
                       .Body = body.dump(),
                       .Sig = {},
                       .Pubkey = authors_[a].Pubkey};
  ops_.push_back(std::move(op));
  // The operation itself carries no private seed, so Signed needs this index to find its signer's.
  author_of_.push_back(a);
}

std::vector<kestrune::ops::Op> OpList::Signed() && {
  const std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::jthread> pool;
  for (std::size_t w = 0; w < workers; ++w) {
    pool.emplace_back([this, w, workers] {
      // Worker w takes w, w + workers and so on: of 4 workers, worker 1 signs 1, 5, 9. No two
      // touch the same operation, so no lock is needed.
      for (std::size_t i = w; i < ops_.size(); i += workers)
        Must(kestrune::ops::Sign(ops_[i], authors_[author_of_[i]].Seed), "signing");
    });
  }
  // Joins the workers; moving ops_ out before that would pull the operations from under them.
  pool.clear();
  return std::move(ops_);
}

std::vector<kestrune::ops::Op> PeerLog(std::size_t n, int authors) {
  namespace ops = kestrune::ops;
  std::vector<Author> signers;
  for (int i = 0; i < authors; ++i) signers.push_back(Author::New());
  OpList list(std::move(signers));
  std::size_t made = 0;
  auto add = [&](std::string_view type, const nlohmann::json& body) {
    if (made < n) list.Add(type, body);
    // Counts past n too, so the loop over files ends while the list stops at exactly n. If n is 5
    // and the first file takes 4, the second gives only its file-add, and its tags and meta are
    // dropped.
    ++made;
  };
  for (std::uint64_t i = 0; made < n; ++i) {
    const FakeFile f = MakeFile(i);
    add(ops::kFileAdd, {{"hash", f.Hash}, {"name", f.Name}, {"length", f.Length}, {"mime", f.Mime}});
    for (const auto& t : f.Tags) add(ops::kTagAdd, {{"hash", f.Hash}, {"tag", t}});
    for (const auto& [k, v] : f.Meta) add(ops::kMetaSet, {{"hash", f.Hash}, {"key", k}, {"value", v}});
  }
  return std::move(list).Signed();
}

std::unique_ptr<kestrune::repo::Repo> NewStore(const std::string& dir) {
  return Must(kestrune::repo::Init(dir, "bench", "bench"), "making a store");
}

}  // namespace bench
