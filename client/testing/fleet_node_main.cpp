// test_fleet_node: an engine node as a program, for tests of nodes that
// fetch tables and collections from each other over loopback. It keeps its
// library in -dir (made with -library, or joined with -join), runs a peer
// server and its API on ports the system picks, syncs with its known peers
// every -sync-every seconds and follows the tables of -follow every
// -follow-every seconds. It prints "node <node id> <peer port> <API address>
// <invitation link>" on its first line and serves until it is asked to stop.
//
// With -commands it reads lines from that file (a FIFO the test writes) and
// answers each with one line on its standard output:
//   table NAME MEMBERS ROWS [FIRST]
//                             appends MEMBERS Parquet members of ROWS rows
//                             (id, member, v, s) to the table NAME, one
//                             commit each, numbered from FIRST (else from
//                             the members of the head held here):
//                             "table NAME <head hash>"
//   big NAME MIB              commits one member of about MIB MiB that does
//                             not compress: "big NAME <member hash>"
//   replicate NAME            fetches what this node lacks of the table or
//                             collection: "replicated NAME <fetched> <missing>"
//   invite                    a fresh invitation link, each taken once by
//                             the node that joins with it: "invite <link>"
//   follow NAME               adds the table to the followed list, which the
//                             follow loop (running when the list was not
//                             empty at start) keeps here: "followed NAME"
// A command that fails answers "error <command>: <why>".
//
//   test_fleet_node -dir DIR (-library NAME | -join LINK) [-name NAME]
//                   [-follow T1,T2] [-follow-every S] [-sync-every S] [-commands FIFO]

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/stop_request.h"
#include "engine/duckexec/duckexec.h"
#include "engine/lake/tables/append.h"
#include "engine/lake/tables/catalog.h"
#include "engine/lake/tables/follow.h"
#include "engine/lake/tables/table_names.h"
#include "engine/node/node.h"
#include "engine/repo/repo.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> Words(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string word;
  for (char c : s + sep) {
    if (c != sep) {
      word += c;
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  return out;
}

std::string Literal(const std::string& path) {
  std::string out = "'";
  for (char c : path) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Writes the query's rows as a Parquet file at path.
base::Result<void> WriteParquet(const std::string& query, const std::string& path, const std::string& options) {
  auto db = kestrune::duckexec::DB::Open({});
  if (!db) return std::unexpected(db.error());
  return (*db)->Exec({fmt::format("COPY ({}) TO {} (FORMAT parquet{})", query, Literal(path), options)});
}

// Appends the file as the table's next member and commits it; the new head.
base::Result<std::string> Append(kestrune::repo::Repo& r, const std::string& table, const std::string& path) {
  auto prepared = kestrune::lake::PrepareAppend(r, table, path);
  if (!prepared) return std::unexpected(prepared.error());
  auto committed = r.Files().CommitTables({prepared->first});
  if (!committed) return std::unexpected(committed.error());
  return committed->front().Hash;
}

class Commands {
 public:
  Commands(kestrune::node::Node& n, std::string scratch) : n_(n), scratch_(std::move(scratch)) {}

  std::string Answer(const std::string& line) {
    const std::vector<std::string> w = Words(line, ' ');
    auto failed = [&](const base::Error& e) { return fmt::format("error {}: {}", line, e.Text()); };
    try {
      if ((w.size() == 4 || w.size() == 5) && w[0] == "table") {
        const std::int64_t first = w.size() == 5 ? std::stoll(w[4]) : -1;
        auto head = Table(w[1], std::stoll(w[2]), std::stoll(w[3]), first);
        return head ? fmt::format("table {} {}", w[1], *head) : failed(head.error());
      }
      if (w.size() == 3 && w[0] == "big") {
        auto member = Big(w[1], std::stoll(w[2]));
        return member ? fmt::format("big {} {}", w[1], *member) : failed(member.error());
      }
      if (w.size() == 2 && w[0] == "replicate") {
        auto counts = n_.Replicate(w[1]);
        return counts ? fmt::format("replicated {} {} {}", w[1], counts->first, counts->second)
                      : failed(counts.error());
      }
      if (w.size() == 1 && w[0] == "invite") {
        auto link = n_.Invite("127.0.0.1:" + std::to_string(n_.Port()));
        return link ? "invite " + *link : failed(link.error());
      }
      if (w.size() == 2 && w[0] == "follow") {
        auto ok = kestrune::lake::SetFollow(n_.Repo(), w[1], true);
        return ok ? fmt::format("followed {}", w[1]) : failed(ok.error());
      }
    } catch (const std::exception& e) {
      return failed(base::Error(e.what()));
    }
    return failed(base::Error("unknown command"));
  }

 private:
  base::Result<std::string> Table(const std::string& name, std::int64_t members, std::int64_t rows,
                                  std::int64_t first) {
    std::string head;
    // Numbered on from the members the table has, so every member is new.
    if (first < 0) {
      auto current = kestrune::lake::currentTable(n_.Repo(), kestrune::lake::TableName(name));
      first = static_cast<std::int64_t>(current ? current->Members.size() : 0);
    }
    for (std::int64_t m = first; m < first + members; ++m) {
      const std::string path = fmt::format("{}/{}-{}.parquet", scratch_, name, m);
      const std::string query = fmt::format(
          "SELECT ({0} * {1} + i)::BIGINT AS id, {0}::INTEGER AS member, i * 0.5 AS v, 'r' || ({0} * {1} + i) AS s "
          "FROM range({1}) t(i)",
          m, rows);
      if (auto ok = WriteParquet(query, path, ""); !ok) return std::unexpected(ok.error());
      auto h = Append(n_.Repo(), name, path);
      if (!h) return h;
      head = *h;
    }
    return head;
  }

  base::Result<std::string> Big(const std::string& name, std::int64_t mib) {
    // Hexadecimal digests, stored uncompressed, take about 76 bytes a row.
    const std::int64_t rows = mib * 1048576 / 76;
    const std::string path = fmt::format("{}/{}.parquet", scratch_, name);
    const std::string query =
        fmt::format("SELECT i::BIGINT AS id, md5(i::VARCHAR) || md5((i * 7)::VARCHAR) AS a FROM range({}) t(i)", rows);
    if (auto ok = WriteParquet(query, path, ", COMPRESSION uncompressed"); !ok) return std::unexpected(ok.error());
    if (auto head = Append(n_.Repo(), name, path); !head) return std::unexpected(head.error());
    auto m = kestrune::lake::currentTable(n_.Repo(), kestrune::lake::TableName(name));
    if (!m || m->Members.empty()) return base::Errorf("no member in the head manifest");
    return m->Members.back();
  }

  kestrune::node::Node& n_;
  const std::string scratch_;
};

int Usage() {
  std::fprintf(stderr,
               "usage: test_fleet_node -dir DIR (-library NAME | -join LINK) [-name NAME] [-follow T1,T2] "
               "[-follow-every S] [-sync-every S] [-commands FIFO]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> known{"-dir",          "-library",   "-join",    "-name",
                                       "-follow",       "-follow-every", "-sync-every", "-commands"};
  std::map<std::string, std::string> flags{{"-follow-every", "60"}, {"-sync-every", "1"}};
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc || std::find(known.begin(), known.end(), flag) == known.end()) return Usage();
    flags[flag] = argv[i + 1];
  }
  if (flags["-dir"].empty() || (flags["-library"].empty() && flags["-join"].empty())) return Usage();

  // Before the node's threads start, so that they inherit the blocked stop
  // signals and only the stop listener hears them.
  base::BlockStopSignals();
  base::StopRequests stops;

  kestrune::node::Config cfg;
  cfg.Dir = flags["-dir"];
  cfg.Library = flags["-library"];
  cfg.Join = flags["-join"];
  cfg.Name = flags["-name"];
  cfg.Listen = 0;
  cfg.SyncEvery = std::chrono::seconds(std::stoll(flags["-sync-every"]));
  cfg.Follow = Words(flags["-follow"], ',');
  cfg.FollowEvery = std::chrono::seconds(std::stoll(flags["-follow-every"]));
  cfg.Log = base::StderrLog();
  auto n = kestrune::node::Node::Start(std::move(cfg));
  if (!n) {
    std::fprintf(stderr, "test_fleet_node: %s\n", n.error().Text().c_str());
    return 1;
  }
  auto link = (*n)->Invite("127.0.0.1:" + std::to_string((*n)->Port()));
  if (!link) {
    std::fprintf(stderr, "test_fleet_node: %s\n", link.error().Text().c_str());
    return 1;
  }
  std::printf("node %s %d %s %s\n", (*n)->Repo().Config().NodeID.c_str(), (*n)->Port(), (*n)->Addr().c_str(),
              link->c_str());
  std::fflush(stdout);

  std::jthread commands;
  if (!flags["-commands"].empty()) {
    const std::string scratch = flags["-dir"] + "/incoming";
    std::filesystem::create_directories(scratch);
    commands = std::jthread([&n, path = flags["-commands"], scratch] {
      Commands c(**n, scratch);
      std::ifstream in(path);
      for (std::string line; std::getline(in, line);) {
        const std::string answer = c.Answer(line);
        std::printf("%s\n", answer.c_str());
        std::fflush(stdout);
      }
    });
  }
  stops.Wait();
  (void)(*n)->Stop(base::Context());
  // The command reader may still wait for a line: the process ends under it.
  std::fflush(stdout);
  std::_Exit(0);
}
