// The distributed query's entry and the merge of its partial files on this
// node, cut into slices of the key space when it is large.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "base/os_file.h"
#include "base/env.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/temp_path.h"
#include "engine/lake/tables/caps_internal.h"
#include "engine/lake/scatter/partial_internal.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner_internal.h"
#include "engine/lake/scatter/scatter_run_internal.h"
#include "engine/lake/scatter/sizing_internal.h"
#include "engine/lake/tables/sql_internal.h"

namespace kestrune::lake {
namespace {

namespace fs = std::filesystem;

// Merges below this many rows run as one statement unless a slice count is forced.
constexpr std::int64_t kDefaultSplitMinRows = 4000000;
constexpr std::int64_t kDefaultSplitRowsPer = 1500000;
// Bytes read at each end of a slice file when looking for the array's brackets; the middle is not
// read for that.
constexpr std::size_t kEdge = 64;

// Writes each piece to fd.
Writer fdWriter(int fd, const std::string& path) {
  // The path is copied into the writer, but the descriptor is only borrowed: the caller must keep
  // it open for as long as the writer is used.
  return [fd, path](std::string_view piece) -> base::Result<void> {
    if (!base::WriteAll(fd, piece)) return base::Errorf("writing {}: {}", path, std::strerror(errno));
    return base::Ok();
  };
}

// n bytes of fd from offset at into buf.
base::Result<void> readAt(int fd, char* buf, std::size_t n, std::int64_t at, const std::string& path) {
  // Seeking moves the descriptor's shared offset, so one descriptor must not be read from two
  // threads at once. Fewer than n bytes counts as a failure, so callers can rely on a full buffer.
  if (::lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0 || base::ReadFull(fd, buf, n) != static_cast<ssize_t>(n)) {
    return base::Errorf("reading {}: {}", path, std::strerror(errno));
  }
  return base::Ok();
}

// Takes setup by value, which leaves the caller's list unchanged, and puts the sandbox statements
// last, after the caller's SET and CREATE TABLE statements.
std::vector<std::string> withSandbox(std::vector<std::string> setup, std::vector<std::string> folders,
                                     const std::string& spill) {
  for (std::string& s : sandboxStmts(std::move(folders), spill)) setup.push_back(std::move(s));
  return setup;
}

base::Result<std::string> spillIn(const std::string& folder, std::string_view name) {
  const std::string path = folder + "/" + std::string(name);
  if (auto made = base::MkdirAll(path, 0755); !made) return std::unexpected(made.error());
  return path;
}

}  // namespace

// Only logs; the answer is not changed. The order of the checks matters: a partial at the ceiling
// is reported even if other counts could not be read, and a failed count is ruled out before the
// row total is trusted. With a ceiling of 100 and three partials of 60 rows, no partial is at the
// ceiling, but the merge reads 180 rows and may lose groups.
void groupsNote(const ScatterEnv& env, const Partials& p) {
  if (!p.Plan || p.Plan->GroupsCap <= 0) return;
  const std::int64_t cap = p.Plan->GroupsCap;
  const rowCount atCap = partialsAtCap(p.Files, cap);
  const rowCount rows = mergeRows(p.Files);
  if (atCap.n > 0) {
    env.Log("TRUNCATED: {} of {} partial(s) hit the {}-group ceiling (LIRSO_NUM_GROUPS_LIMIT) and the merge returns "
            "at most that many — groups were dropped at both stages. Unset it for an exact result.",
            atCap.n, p.Files.size(), cap);
  } else if (atCap.failed || rows.failed) {
    env.Log("groups: the partials' row counts could not be read, so whether the {}-group ceiling "
            "(LIRSO_NUM_GROUPS_LIMIT) dropped groups is not known",
            cap);
  } else if (cap < rows.n) {
    env.Log("TRUNCATED: every partial fitted, but the merge saw {} row(s) and returns at most {} — this answer is "
            "incomplete unless the merge happened to reduce below the ceiling. Unset LIRSO_NUM_GROUPS_LIMIT for an "
            "exact result.",
            rows.n, cap);
  } else {
    // Grouping cannot return more rows than it reads, so with the input at or under the ceiling
    // the merge drops nothing.
    env.Log("groups: {} merge row(s) under the {}-group ceiling — this answer is exact", rows.n, cap);
  }
}

// Takes one of three routes: without merge SQL the partials are simply concatenated, with fewer
// than two slices one statement merges them all, and otherwise the key space is divided among
// parallel runs.
base::Result<void> mergePartialsTo(const ScatterEnv& env, const Partials& p, bool json, const Writer& out) {
  const std::string runner = DuckdbBinary();
  // union_by_name matches columns by name instead of position, and a column that a file lacks
  // reads as NULL.
  const std::string read =
      fmt::format("SELECT * FROM read_parquet([{}], union_by_name=true)", SqlFileList(p.Files));
  groupsNote(env, p);
  const std::chrono::seconds timeout = QueryTimeout();
  std::vector<std::string> setup;
  if (const int t = mergeThreads(p.WideStringKey, p.Files); t > 0) setup.push_back(fmt::format("SET threads={};", t));
  if (p.MergeSQL.empty()) {
    auto spill = spillIn(p.Folder, "merge-spill");
    if (!spill) return std::unexpected(spill.error());
    return runDuckStream(runner, withSandbox(setup, {p.Folder}, *spill), fmt::format("SELECT * FROM ({})", read),
                         json, timeout, out);
  }
  const int procs = logicalProcessors();
  const int k = mergeSplitK(&p, p.Files, json, procs);
  if (k < 2) {
    auto spill = spillIn(p.Folder, "merge-spill");
    if (!spill) return std::unexpected(spill.error());
    // The merge SQL reads from a table called partials, so this statement has to run before it.
    setup.push_back(fmt::format("CREATE OR REPLACE TABLE partials AS {};", read));
    return runDuckStream(runner, withSandbox(setup, {p.Folder}, *spill), p.MergeSQL, json, timeout, out);
  }
  // 16 processors and 3 slices give 5 threads each. The floor of 1 matters when a forced slice
  // count exceeds the processors, where the division gives 0.
  const int t = std::max(1, procs / k);
  // Comes after the SET that may have been added above and so overrides it: that one was sized for
  // a single merge, not for k at once.
  if (ThreadCapStmt().empty()) setup.push_back(fmt::format("SET threads={};", t));
  env.Log("merge: {} slices of the key space, {} thread(s) each", k, t);
  // Plan can be dereferenced here because mergeSplitK returns 2 or more only when a plan with key
  // columns is present.
  return runSplitMergeTo(runner, setup, read, p.MergeSQL, p.Plan->MergeKeyCols, k, timeout, out, p.Folder);
}

std::int64_t mergeSplitMinRows() {
  // Zero is accepted and means that no merge is too small to split. Unset, negative or non-integer
  // values fall back to the default.
  auto n = base::Atoi(base::EnvTrimmed("LIRSO_MERGE_SPLIT_MIN_ROWS"));
  return n && *n >= 0 ? *n : kDefaultSplitMinRows;
}

std::int64_t mergeSplitRowsPer() {
  auto n = base::Atoi(base::EnvTrimmed("LIRSO_MERGE_SPLIT_ROWS_PER"));
  // Zero is refused here, unlike for the minimum, because mergeSplitK divides by this value.
  return n && *n > 0 ? *n : kDefaultSplitRowsPer;
}

// Returns how many slices to cut, 1 meaning no split. The checks on the shape of the merge come
// first, so a forced count cannot override them; it only bypasses the limits from rows, files and
// processors.
int mergeSplitK(const Partials* p, const std::vector<std::string>& files, bool json, int procs) {
  if (!json || p == nullptr || !p->Plan || files.size() < 2 || p->Plan->MergeKeyCols.empty()) return 1;
  // Each slice would sort or limit only its own rows: LIMIT 3 over 4 slices could return 12 rows.
  // The match is on the bare words anywhere in the text, which at worst gives up a split that
  // would have been possible.
  static const RE2 ordered(R"((?i)\b(ORDER\s+BY|LIMIT)\b)");
  if (RE2::PartialMatch(p->MergeSQL, ordered)) return 1;
  if (const std::string forced = base::EnvTrimmed("LIRSO_MERGE_SPLIT"); !forced.empty()) {
    const auto n = base::Atoi(forced);
    // A forced value that is not a positive integer turns splitting off instead of falling back to
    // the computed count.
    return n && *n > 0 ? static_cast<int>(std::min<std::int64_t>(*n, 1024)) : 1;
  }
  const std::int64_t rows = mergeRows(files).n;
  if (rows < mergeSplitMinRows()) return 1;
  // The tightest limit wins: 9,000,000 rows in 3 files on 16 processors give min(8, 6, 3) = 3
  // slices. With 2 or 3 processors the first term is 1, so no split happens.
  const std::int64_t k = std::min({static_cast<std::int64_t>(procs / 2), rows / mergeSplitRowsPer(),
                                   static_cast<std::int64_t>(files.size())});
  return k > 1 ? static_cast<int>(k) : 1;
}

// Every row of a key hashes to the same slice, so each slice's groups are final and the results
// need only be joined, not merged again. Slices write to files first, and nothing reaches out
// until all of them have succeeded.
base::Result<void> runSplitMergeTo(std::string_view runner, const std::vector<std::string>& setup,
                                   const std::string& read, const std::string& merge,
                                   const std::vector<std::string>& keyCols, int k, std::chrono::seconds timeout,
                                   const Writer& out, const std::string& partialsFolder) {
  auto made = base::TempPath::MakeDir("lirso-merge-");
  if (!made) return std::unexpected(made.error());
  const base::TempPath folder = std::move(*made);
  const std::string keys = fmt::format("{}", fmt::join(keyCols, ", "));
  std::vector<std::string> files;
  // One result slot per slice, sized before the threads start. Each thread writes only its own
  // slot, and the slots are read after the join.
  std::vector<base::Result<void>> ran(static_cast<std::size_t>(k), base::Ok());
  {
    // The enclosing block is what waits for the slices: the jthread destructors join at its end,
    // before any result is looked at.
    std::vector<std::jthread> slices;
    for (int i = 0; i < k; ++i) {
      files.push_back(folder.Join(fmt::format("slice{}.json", i)));
      slices.emplace_back([&, i] {
        auto& result = ran[static_cast<std::size_t>(i)];
        // A spill folder per slice keeps the parallel runs from sharing temporary files.
        auto spill = spillIn(folder.Path(), fmt::format("spill{}", i));
        if (!spill) {
          result = std::unexpected(spill.error());
          return;
        }
        std::vector<std::string> mine = setup;
        // The remainders 0 to k-1 divide the rows without overlap: with k = 3, a key hashing to 7
        // belongs to slice 1 alone.
        mine.push_back(fmt::format("CREATE OR REPLACE TABLE partials AS SELECT * FROM ({}) WHERE hash({}) % {} = {};",
                                   read, keys, k, i));
        mine = withSandbox(std::move(mine), {partialsFolder, folder.Path()}, *spill);
        const std::string& path = files[static_cast<std::size_t>(i)];
        base::Fd f(base::OpenFd(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
        if (f.get() < 0) {
          result = base::Errorf("{}: {}", path, std::strerror(errno));
          return;
        }
        // Always asks for JSON, because the joining step works on arrays; mergeSplitK does not
        // split any other output.
        result = runDuckStream(runner, mine, merge, true, timeout, fdWriter(f.get(), path));
      });
    }
  }
  // Reports the failing slice with the lowest number, counted from 1, and drops the errors of the
  // others.
  for (int i = 0; i < k; ++i) {
    if (!ran[static_cast<std::size_t>(i)]) {
      return base::Wrapf(ran[static_cast<std::size_t>(i)].error(), "merge slice {}/{}", i + 1, k);
    }
  }
  return streamJSONArrays(files, out);
}

// Gives the byte range between the outer brackets, end exclusive: [{"a":3}] has 9 bytes and yields
// 1 to 8. A file without an array, or with nothing between the brackets, yields an empty optional;
// an error means the file could not be read.
base::Result<std::optional<byteRange>> jsonArrayBody(const std::string& file) {
  base::Fd f(base::OpenFd(file, O_RDONLY));
  if (f.get() < 0) return base::Errorf("open {}: {}", file, std::strerror(errno));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return base::Errorf("stat {}: {}", file, std::strerror(errno));
  const auto size = static_cast<std::int64_t>(st.st_size);
  std::string head(static_cast<std::size_t>(std::min<std::int64_t>(size, kEdge)), '\0');
  if (auto got = readAt(f.get(), head.data(), head.size(), 0, file); !got) return std::unexpected(got.error());
  // For a file of 1,000 bytes the tail starts at 936, and a bracket found at 62 within it lies at
  // 998 in the file. Under 64 bytes, head and tail both cover the whole file.
  const std::int64_t tailAt = std::max<std::int64_t>(0, size - static_cast<std::int64_t>(kEdge));
  std::string tail(static_cast<std::size_t>(size - tailAt), '\0');
  if (auto got = readAt(f.get(), tail.data(), tail.size(), tailAt, file); !got) return std::unexpected(got.error());
  const auto open = head.find('[');
  const auto close = tail.rfind(']');
  if (open == std::string::npos || close == std::string::npos) return std::optional<byteRange>();
  const std::int64_t start = static_cast<std::int64_t>(open) + 1;
  const std::int64_t end = tailAt + static_cast<std::int64_t>(close);
  // An empty array "[]" ends here, with start and end both 1.
  if (end <= start) return std::optional<byteRange>();
  return std::optional<byteRange>(byteRange{.start = start, .end = end});
}

// The separator goes before each body except the first one written, so skipped files leave no
// stray comma, and if no file has a body the result is "[]". An error midway leaves out with an
// unfinished array.
base::Result<void> streamJSONArrays(const std::vector<std::string>& files, const Writer& out) {
  if (auto w = out("["); !w) return w;
  bool first = true;
  // One buffer of 1 MiB serves all files, so memory use does not grow with the size of the slices.
  std::string buf(1 << 20, '\0');
  for (const std::string& file : files) {
    auto body = jsonArrayBody(file);
    if (!body) return std::unexpected(body.error());
    if (!*body) continue;
    if (!first) {
      if (auto w = out(",\n"); !w) return w;
    }
    first = false;
    base::Fd f(base::OpenFd(file, O_RDONLY));
    if (f.get() < 0) return base::Errorf("open {}: {}", file, std::strerror(errno));
    for (std::int64_t at = (*body)->start; at < (*body)->end;) {
      const auto n = static_cast<std::size_t>(
          std::min<std::int64_t>((*body)->end - at, static_cast<std::int64_t>(buf.size())));
      if (auto got = readAt(f.get(), buf.data(), n, at, file); !got) return std::unexpected(got.error());
      if (auto w = out(std::string_view(buf.data(), n)); !w) return w;
      at += static_cast<std::int64_t>(n);
    }
  }
  return out("]");
}

base::Result<void> ScatterRunTo(const ScatterEnv& env, const std::string& sql, const std::string& merge, bool json,
                                bool explain, bool sizing, const ScatterViews& views, bool noRefresh, bool requirePeer,
                                const Writer& out) {
  auto p = ScatterPartials(env, sql, merge, json, explain, sizing, views, noRefresh, requirePeer);
  if (!p) return std::unexpected(p.error());
  // The explanation is the entire answer; no merge follows.
  if (!p->Explain.empty()) return out(p->Explain);
  // Calls Release on every way out below, after the merge has finished reading the files. It holds
  // a reference into p, which is declared earlier and so destroyed later. The check is needed
  // because calling an empty std::function throws, and a throw from a destructor ends the process.
  struct releasing {
    const std::function<void()>& fn;
    ~releasing() {
      if (fn) fn();
    }
  } release{p->Release};
  // With no partial files, JSON callers still need a valid document, while table text is left
  // empty.
  if (p->Files.empty()) return json ? out("[]") : base::Ok();
  return mergePartialsTo(env, *p, json, out);
}

// Collects the streamed pieces in memory, so the whole answer must fit there. On failure the text
// gathered so far is discarded and only the error is returned.
base::Result<std::string> ScatterRun(const ScatterEnv& env, const std::string& sql, const std::string& merge, bool json,
                                     bool explain, bool sizing, const ScatterViews& views, bool noRefresh,
                                     bool requirePeer) {
  std::string text;
  auto ran = ScatterRunTo(env, sql, merge, json, explain, sizing, views, noRefresh, requirePeer,
                          [&text](std::string_view piece) -> base::Result<void> {
                            text.append(piece);
                            return base::Ok();
                          });
  if (!ran) return std::unexpected(ran.error());
  return text;
}

}  // namespace kestrune::lake
