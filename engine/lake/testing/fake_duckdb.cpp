// For tests: a stand-in for DuckDB's command-line program, which this machine
// does not have. It takes what the runner gives the real one (":memory:",
// optionally "-json", a script on standard input) and runs the script on the
// in-process engine, printing results as the program would; errors go to
// standard error with exit status 1. Variables change what it does:
//   FAKE_DUCKDB_RECORD=<file>  write "pid <n>", the arguments and "--" lines, then the script
//   FAKE_DUCKDB_OUTPUT=<text>  print text instead of running the script
//   FAKE_DUCKDB_SLEEP=<s>      sleep first
//   FAKE_DUCKDB_SLEEP_IF=<t>   sleep only when the script holds the text t
//   FAKE_DUCKDB_ALLOC_MB=<n>   take and touch n MB first, then sleep (60 s unless FAKE_DUCKDB_SLEEP)
//   FAKE_DUCKDB_EXIT=<n>       print FAKE_DUCKDB_STDERR to standard error and exit with n

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/utf8.h"
#include "engine/duckexec/duckexec.h"
#include "engine/lake/tables/runner_internal.h"
#include "engine/lake/sqltext/sqltext_internal.h"

namespace {

using kestrune::duckexec::DB;

int fail(const std::string& message) {
  std::fprintf(stderr, "Error: %s\n", message.c_str());
  return 1;
}

// The dot commands the in-process translation knows; the program accepts
// others (".timer on") and so does this stand-in, by skipping them.
bool known(std::string_view dot) {
  return dot.starts_with(".mode") || dot.starts_with(".output") || dot.starts_with(".headers");
}

// Runs one complete statement text, writing its rows unless muted.
int run(DB& db, const std::string& text, bool json, bool muted) {
  std::string_view body = base::TrimRight(base::TrimSpace(text), ";");
  if (kestrune::lake::severalStatements(body)) {
    auto ok = db.Exec({text});
    return ok ? 0 : fail(ok.error().Text());
  }
  std::string out;
  const auto collect = [&out](std::string_view b) -> base::Result<void> {
    out.append(b);
    return base::Ok();
  };
  auto ok = json ? db.QueryJSON(body, true, collect) : db.QueryBox(body, collect);
  if (!ok) return fail(ok.error().Text());
  if (!muted && out != "[]\n") std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

int runScript(const std::string& script, bool json) {
  auto db = DB::Open({});
  if (!db) return fail(db.error().Text());
  std::vector<std::string> dots;  // every known dot command so far, in order
  bool muted = false;
  std::string pending;
  std::size_t start = 0;
  while (start < script.size()) {
    auto end = script.find('\n', start);
    if (end == std::string::npos) end = script.size();
    const std::string line = script.substr(start, end - start);
    start = end + 1;
    const std::string_view trimmed = base::TrimSpace(line);
    if (pending.empty() && trimmed.starts_with('.')) {
      if (!known(trimmed)) continue;
      dots.emplace_back(trimmed);
      if (trimmed.starts_with(".output")) muted = base::TrimSpace(trimmed.substr(7)) == "/dev/null";
      continue;
    }
    pending += line;
    pending += '\n';
    if (!base::TrimSpace(pending).ends_with(';')) continue;
    std::vector<std::string> list = dots;
    list.push_back(pending);
    auto translated = kestrune::lake::detail::cliStmts(list);
    pending.clear();
    if (!translated) return fail(translated.error().Text());
    if (translated->empty()) continue;
    if (int rc = run(**db, translated->back(), json, muted); rc != 0) return rc;
  }
  if (!base::TrimSpace(pending).empty()) return run(**db, pending, json, muted);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string script((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto path = base::Getenv("FAKE_DUCKDB_RECORD")) {
    std::ofstream rec(*path, std::ios::binary);
    rec << "pid " << ::getpid() << "\n";
    for (const auto& a : args) rec << a << "\n";
    rec << "--\n" << script;
  }
  const bool json = args.size() == 2 && args[1] == "-json";
  if (args.empty() || args[0] != ":memory:" || args.size() > 2 || (args.size() == 2 && !json)) {
    return fail("unexpected arguments");
  }
  if (auto mb = base::EnvInt("FAKE_DUCKDB_ALLOC_MB", 0); mb > 0) {
    const auto bytes = static_cast<std::size_t>(mb) << 20;
    auto* block = static_cast<char*>(std::malloc(bytes));
    std::memset(block, 1, bytes);
    std::this_thread::sleep_for(std::chrono::seconds(base::EnvInt("FAKE_DUCKDB_SLEEP", 60)));
    std::free(block);
  } else if (auto s = base::EnvInt("FAKE_DUCKDB_SLEEP", 0);
             s > 0 && script.find(base::EnvString("FAKE_DUCKDB_SLEEP_IF", "")) != std::string::npos) {
    std::this_thread::sleep_for(std::chrono::seconds(s));
  }
  if (auto code = base::EnvInt("FAKE_DUCKDB_EXIT", 0); code != 0) {
    std::cerr << base::EnvString("FAKE_DUCKDB_STDERR", "") << std::flush;
    return static_cast<int>(code);
  }
  if (auto canned = base::Getenv("FAKE_DUCKDB_OUTPUT")) {
    std::cout << *canned << std::flush;
    return 0;
  }
  return runScript(script, json);
}
