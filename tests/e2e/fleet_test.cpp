// Nodes that fetch what they lack from each other: three engine nodes, each
// a program of its own with its own library folder and peer port on
// loopback, joined into one library and syncing through real rounds. Tables
// and collections written on one are read, followed, appended to, fetched,
// folded and offloaded on the others, and a held file's magnet is
// downloaded by libtorrent from the node's peer port.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/http/client.h"
#include "engine/duckexec/duckexec.h"
#include "engine/invite/testing/port_lock.h"
#include "tests/support/child_process.h"
#include "tests/support/needs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// One node program, its first line read and its command FIFO open.
class FleetNode {
 public:
  FleetNode(const std::string& root, const std::string& name, std::vector<std::string> args,
            std::map<std::string, std::string> env = {})
      : dir_(root + "/" + name), fifo_(root + "/" + name + ".commands") {
    fs::create_directories(root);
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0) << fifo_;
    args.insert(args.end(), {"-dir", dir_, "-name", name, "-commands", fifo_});
    proc_ = std::make_unique<zelt::testkit::ChildProcess>(FLEET_NODE_BINARY, args, env);
    if (!proc_->WaitUntil([](const std::string& out) { return out.find('\n') != std::string::npos; }, 120s)) {
      ADD_FAILURE() << name << " printed nothing: " << proc_->Err();
      return;
    }
    std::istringstream line(proc_->Out());
    std::string word;
    line >> word >> id_ >> port_ >> api_ >> link_;
    EXPECT_EQ(word, "node") << proc_->Out();
    // Opened once the node reads it, which it does after its first line.
    commands_ = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(commands_, 0);
  }
  ~FleetNode() {
    if (commands_ >= 0) ::close(commands_);
  }

  // Sends a command; its answer line, which must start with want.
  std::string Command(const std::string& line, const std::string& want, std::chrono::seconds within = 300s) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(commands_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ++answers_;
    std::string answer;
    const bool came = proc_->WaitUntil(
        [&](const std::string& out) {
          std::vector<std::string> lines;
          std::istringstream in(out);
          for (std::string l; std::getline(in, l);) lines.push_back(l);
          // The first line is the node's own.
          if (static_cast<int>(lines.size()) <= answers_ || out.back() != '\n') return false;
          answer = lines[static_cast<std::size_t>(answers_)];
          return true;
        },
        within);
    EXPECT_TRUE(came) << line << ": " << proc_->Err();
    EXPECT_EQ(answer.rfind(want, 0), 0u) << line << " answered " << answer;
    return answer;
  }

  json Get(const std::string& path) const {
    auto r = base::http::Do({.url = api_ + path, .timeout = 120s});
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().Text());
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  std::string GetBytes(const std::string& path) const {
    auto r = base::http::Do({.url = api_ + path, .timeout = 120s});
    EXPECT_TRUE(r && r->status == 200) << path;
    return r ? r->body : "";
  }
  json Post(const std::string& path, const json& body) const {
    auto r = base::http::Do({.method = "POST",
                             .url = api_ + path,
                             .headers = {{"Content-Type", "application/json"}},
                             .body = body.dump(),
                             .timeout = 300s});
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().Text());
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  // Adds a file as POST /api/add does; the file's row.
  json Add(const std::string& name, const std::string& bytes) const {
    std::string query;
    for (char ch : name) query += ch == ' ' ? std::string("%20") : std::string(1, ch);
    auto r = base::http::Do({.method = "POST",
                             .url = api_ + "/api/add?name=" + query,
                             .headers = {{"Content-Type", "application/octet-stream"}},
                             .body = bytes,
                             .timeout = 120s});
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  // Whether the blob is held here.
  bool Holds(const std::string& hash) const { return Get("/api/file/" + hash).value("local", false); }
  // The path of a blob in this node's store.
  std::string BlobFile(const std::string& hash) const {
    return dir_ + "/.lirso/blobs/" + hash.substr(0, 2) + "/" + hash.substr(2);
  }
  void Kill() { proc_->Signal(SIGKILL); }

  const std::string& ID() const { return id_; }
  int Port() const { return port_; }
  const std::string& Link() const { return link_; }
  std::string Err() const { return proc_->Err(); }

 private:
  std::string dir_, fifo_;
  std::unique_ptr<zelt::testkit::ChildProcess> proc_;
  std::string id_, api_, link_;
  int port_ = 0;
  int commands_ = -1;
  int answers_ = 0;
};

// The last word of a command's answer.
std::string LastWord(const std::string& answer) { return answer.substr(answer.rfind(' ') + 1); }

// The members the head manifest of a table or collection lists, read from the node that wrote it.
std::vector<std::string> MembersOf(const FleetNode& n, const std::string& head) {
  return json::parse(n.GetBytes("/api/blob/" + head))["members"].get<std::vector<std::string>>();
}

// The query's rows as DuckDB reads them over the files, its view named t.
json DuckRows(const std::vector<std::string>& files, const std::string& query) {
  auto db = kestrune::duckexec::DB::Open({});
  EXPECT_TRUE(db);
  std::string list;
  for (const auto& f : files) list += (list.empty() ? "'" : ", '") + f + "'";
  EXPECT_TRUE((*db)->Exec({"CREATE VIEW t AS SELECT * FROM read_parquet([" + list + "])"}));
  auto out = (*db)->QueryString(query, true);
  EXPECT_TRUE(out) << (out ? "" : out.error().Text());
  return out ? json::parse(*out) : json();
}

// The answer of a job of the node's job table once it is no longer running.
json JobDone(const FleetNode& n, const std::string& key, std::chrono::seconds within) {
  json job;
  EXPECT_TRUE(zelt::testkit::WaitUntil(
      [&] {
        job = n.Get("/api/jobs").value(key, json::object());
        return job.value("status", "") != "running" && !job.empty();
      },
      within))
      << job;
  return job;
}

// Joins n to the node of link through its API, as a user pasting the link would.
void JoinThrough(const FleetNode& n, const std::string& link) {
  json started = n.Post("/api/join", {{"link", link}});
  ASSERT_EQ(started.value("status", ""), "running") << started;
  EXPECT_EQ(JobDone(n, "join", 120s).value("status", ""), "done");
}

// The lines of log that hold text.
std::string LinesWith(const std::string& log, const std::string& text) {
  std::string out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) out += line + "\n";
  }
  return out;
}

std::int64_t SeededBytes(const std::string& log, const std::string& name) {
  std::int64_t total = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("seeded ");
    if (at == std::string::npos || line.find(" of " + name) == std::string::npos) continue;
    total += std::stoll(line.substr(at + 7));
  }
  return total;
}

constexpr char kQuery[] =
    "SELECT member, count(*) AS n, sum(v) AS v, min(s) AS lo, max(id) AS hi FROM {} GROUP BY member ORDER BY member";

std::string QueryOver(const std::string& table) {
  std::string q = kQuery;
  return q.replace(q.find("{}"), 2, table);
}

// Rows in member order, whatever order the route kept.
json ByMember(json rows) {
  std::sort(rows.begin(), rows.end(), [](const json& x, const json& y) { return x["member"] < y["member"]; });
  return rows;
}

class Fleet : public ::testing::Test {
 protected:
  // Each joiner's QUIC endpoint takes the join's fixed UDP port while it can.
  kestrune::invite::testing::JoinPortLock port_;
  zelt::testkit::TempDir dir_{"fleet"};
};

TEST_F(Fleet, TablesAreReadFollowedAndFetchedAcrossNodes) {
  FleetNode a(dir_.Path(), "a", {"-library", "fleet"});
  const std::string head = LastWord(a.Command("table sales 20 500", "table sales "));
  const std::vector<std::string> members = MembersOf(a, head);
  ASSERT_EQ(members.size(), 20u);
  std::vector<std::string> files;
  for (const auto& m : members) files.push_back(a.BlobFile(m));

  // B follows "big" from its start, so its follow loop runs.
  FleetNode b(dir_.Path(), "b", {"-join", a.Link(), "-follow", "big", "-follow-every", "2"});
  for (const auto& m : members) ASSERT_FALSE(b.Holds(m)) << m;
  // A table B does not follow is no view here: the route scatters the query,
  // whose partials run only where members are held, and this build's peers
  // run none. Nothing is fetched for it.
  json answer = b.Post("/api/sql", {{"query", QueryOver("sales")}});
  EXPECT_NE(answer.value("error", "").find("is held partly here (0 of 20 members"), std::string::npos) << answer;
  EXPECT_NE(answer.value("error", "").find("was lost with a — no surviving holder (a failed: peer does not serve SQL (serve --sql))"),
            std::string::npos)
      << answer;
  for (const auto& m : members) EXPECT_FALSE(b.Holds(m)) << m;

  // Followed, the table is whole on B after the next pass, and the query
  // answers what DuckDB reads from A's member files.
  b.Command("follow sales", "followed sales");
  EXPECT_TRUE(zelt::testkit::WaitUntil(
      [&] { return b.Err().find("follow sales: 20 new member(s) fetched") != std::string::npos; }, 120s))
      << LinesWith(b.Err(), "follow ");
  for (const auto& m : members) EXPECT_TRUE(b.Holds(m)) << m;
  answer = b.Post("/api/sql", {{"query", QueryOver("sales")}});
  ASSERT_FALSE(answer.contains("error")) << answer;
  EXPECT_EQ(ByMember(answer["rows"]), DuckRows(files, QueryOver("t")));

  // A member added on A reaches B with B's next follow pass.
  const std::string head21 = LastWord(a.Command("table sales 1 500", "table sales "));
  const std::string added = MembersOf(a, head21).back();
  EXPECT_TRUE(zelt::testkit::WaitUntil([&] { return b.Holds(added); }, 120s)) << b.Err();
  // The pass logs once its fetch is done.
  EXPECT_TRUE(zelt::testkit::WaitUntil(
      [&] { return b.Err().find("follow sales: 1 new member(s) fetched") != std::string::npos; }, 30s))
      << LinesWith(b.Err(), "follow ");

  // Offloaded copies come back for the next query, which answers as before.
  // A copy is evicted only once B knows another node holds it, which for the
  // newest member can take B a further exchange with A.
  json offload;
  int evicted = 0;
  EXPECT_TRUE(zelt::testkit::WaitUntil(
      [&] {
        offload = b.Post("/api/table/offload", {{"table", "sales"}, {"keep", 0}});
        if (offload.contains("error")) return true;
        evicted += offload.value("evicted", 0);
        return offload.value("unverified", 0) == 0;
      },
      60s))
      << offload;
  ASSERT_FALSE(offload.contains("error")) << offload;
  EXPECT_EQ(evicted, 21) << offload;
  EXPECT_FALSE(b.Holds(members[0]));
  files.push_back(a.BlobFile(added));
  answer = b.Post("/api/sql", {{"query", QueryOver("sales")}});
  ASSERT_FALSE(answer.contains("error")) << answer;
  EXPECT_EQ(ByMember(answer["rows"]), DuckRows(files, QueryOver("t")));
  EXPECT_TRUE(b.Holds(members[0]));

  // C is slower to fetch than A and B are to seed, so A can stop mid-fetch.
  // Each link is taken once: C joins with one of its own.
  const std::string forC = LastWord(a.Command("invite", "invite "));
  FleetNode c(dir_.Path(), "c", {"-join", forC}, {{"LIRSO_FETCH_LIMIT", "16MB"}});
  JoinThrough(c, b.Link());
  EXPECT_EQ(c.Command("replicate sales", "replicated "), "replicated sales 21 0");
  for (const auto& m : members) EXPECT_TRUE(c.Holds(m)) << m;

  // B appends over the head A wrote without holding its members; C takes
  // A's members from A and B's from B, the only holder of each.
  const std::string aHead = LastWord(a.Command("table mixed 3 200", "table mixed "));
  EXPECT_TRUE(zelt::testkit::WaitUntil([&] { return b.Get("/api/file/" + aHead).value("head", false); }, 60s));
  const std::string bHead = LastWord(b.Command("table mixed 2 200 3", "table mixed "));
  ASSERT_EQ(MembersOf(b, bHead).size(), 5u);
  EXPECT_TRUE(zelt::testkit::WaitUntil([&] { return a.Get("/api/file/" + bHead).value("head", false); }, 60s));
  EXPECT_TRUE(zelt::testkit::WaitUntil([&] { return c.Get("/api/file/" + bHead).value("head", false); }, 60s));
  EXPECT_EQ(c.Command("replicate mixed", "replicated "), "replicated mixed 5 0");
  for (const auto& m : MembersOf(b, bHead)) EXPECT_TRUE(c.Holds(m)) << m;
  for (int m = 0; m < 5; ++m) {
    const FleetNode& holder = m < 3 ? a : b;
    const std::string name = "mixed-" + std::to_string(m) + ".parquet";
    EXPECT_TRUE(zelt::testkit::WaitUntil([&] { return SeededBytes(holder.Err(), name) > 0; }, 30s))
        << name << "\n" << LinesWith(holder.Err(), "mixed-");
  }
  EXPECT_EQ(SeededBytes(b.Err(), "mixed-0.parquet"), 0);
  EXPECT_EQ(SeededBytes(a.Err(), "mixed-3.parquet"), 0);

  const std::string big = LastWord(a.Command("big big 256", "big big "));
  EXPECT_TRUE(zelt::testkit::WaitUntil([&] { return b.Holds(big); }, 180s)) << b.Err();
  // C learns from its rounds that both hold it.
  EXPECT_TRUE(zelt::testkit::WaitUntil(
      [&] {
        std::set<std::string> ids;
        for (const json& h : c.Get("/api/file/" + big).value("holders", json::array())) ids.insert(h.value("nodeId", ""));
        return ids.contains(a.ID()) && ids.contains(b.ID());
      },
      60s));
  json started = c.Post("/api/fetch", {{"hash", big}});
  ASSERT_EQ(started.value("status", ""), "running") << started;
  json partial;
  ASSERT_TRUE(zelt::testkit::WaitUntil(
      [&] {
        partial = c.Get("/api/file/" + big)["partial"];
        // A fifth of the pieces: by then each holder's streams have brought some.
        return partial.is_object() && partial.value("have", 0) >= 48;
      },
      120s))
      << partial;
  EXPECT_NE(a.Err().find("seeding big.parquet to"), std::string::npos);
  a.Kill();
  json job = JobDone(c, big, 300s);
  EXPECT_EQ(job.value("status", ""), "done") << job;
  EXPECT_NE(job.value("note", "").find(" pieces here"), std::string::npos) << job;
  EXPECT_TRUE(c.Holds(big));
  EXPECT_EQ(c.GetBytes("/api/blob/" + big), base::ReadFile(a.BlobFile(big)).value_or("?"));
  // B served only what A had not: the pieces verified before A went stayed.
  // B logs what each connection sent once it ends, and nothing for one that
  // sent nothing: the count of lines may fall short, so the wait is not checked.
  auto count = [](const std::string& log, const std::string& text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  (void)zelt::testkit::WaitUntil(
      [&] { return count(b.Err(), "seeding big.parquet to") == count(b.Err(), " of big.parquet"); }, 30s);
  const std::int64_t fromB = SeededBytes(b.Err(), "big.parquet");
  EXPECT_GT(fromB, 0) << LinesWith(b.Err(), "big.parquet");
  EXPECT_LT(fromB, static_cast<std::int64_t>(fs::file_size(a.BlobFile(big))));
}

TEST_F(Fleet, ACollectionWrittenOnOneNodeIsReadAndFoldedOnAnother) {
  FleetNode a(dir_.Path(), "a", {"-library", "fleet"});
  for (int put = 0; put < 5; ++put) {
    json docs = json::array();
    for (int i = 0; i < 200; ++i) {
      const int n = put * 200 + i;
      docs.push_back({{"_id", "d" + std::to_string(n)}, {"n", n}, {"g", n % 7}});
    }
    json r = a.Post("/api/doc/put", {{"collection", "notes"}, {"documents", docs}});
    ASSERT_EQ(r["ids"].size(), 200u) << r;
  }
  FleetNode b(dir_.Path(), "b", {"-join", a.Link()});
  // B's join already named the port B serves on, not the join's own.
  const json joined = a.Get("/api/peers");
  ASSERT_EQ(joined.size(), 1u) << joined;
  EXPECT_EQ(joined[0].value("port", 0), b.Port()) << joined;

  const json filter = {{"g", 3}};
  const json pipeline = json::array({{{"$group", {{"_id", "$g"}, {"n", {{"$sum", 1}}}, {"top", {{"$max", "$n"}}}}}},
                                     {{"$sort", {{"_id", 1}}}}});
  auto sorted = [](json docs) {
    std::sort(docs.begin(), docs.end(), [](const json& x, const json& y) { return x["_id"] < y["_id"]; });
    return docs;
  };
  // Without the members B answers no documents: it says what it lacks.
  json early = b.Post("/api/doc/count", {{"collection", "notes"}});
  EXPECT_NE(early.value("error", "").find("collection needs every member local — fetch 5 missing"), std::string::npos)
      << early;

  EXPECT_EQ(b.Command("replicate notes", "replicated "), "replicated notes 5 0");
  EXPECT_EQ(b.Post("/api/doc/count", {{"collection", "notes"}}), json({{"count", 1000}}));
  EXPECT_EQ(b.Post("/api/doc/count", {{"collection", "notes"}, {"filter", filter}}),
            a.Post("/api/doc/count", {{"collection", "notes"}, {"filter", filter}}));
  EXPECT_EQ(sorted(b.Post("/api/doc/find", {{"collection", "notes"}, {"filter", filter}})["documents"]),
            sorted(a.Post("/api/doc/find", {{"collection", "notes"}, {"filter", filter}})["documents"]));
  json agg = b.Post("/api/doc/aggregate", {{"collection", "notes"}, {"pipeline", pipeline}});
  ASSERT_EQ(agg["documents"].size(), 7u) << agg;
  EXPECT_EQ(agg, a.Post("/api/doc/aggregate", {{"collection", "notes"}, {"pipeline", pipeline}}));

  // B folds over the head A wrote, and A's rounds bring the folded head back.
  json folded = b.Post("/api/doc/compact", {{"collection", "notes"}});
  ASSERT_FALSE(folded.contains("error")) << folded;
  EXPECT_EQ(folded["folded"], 5) << folded;
  std::string foldedHead;
  for (const json& f : b.Get("/api/files")) {
    if (f.value("name", "") == "notes.collection") foldedHead = f.value("hash", "");
  }
  ASSERT_FALSE(foldedHead.empty());
  EXPECT_TRUE(zelt::testkit::WaitUntil(
      [&] {
        json seen = a.Get("/api/file/" + foldedHead);
        return seen.value("head", false);
      },
      60s));
  // A learns where B is as a user tells it, from B's invitation link.
  JoinThrough(a, b.Link());
  // B's hellos, since its join, name the port its peer server listens on, and
  // so does A's round through the link's address: A dials B there.
  EXPECT_TRUE(zelt::testkit::WaitUntil(
      [&] {
        for (const json& p : a.Get("/api/peers")) {
          if (p.value("node_id", "") == b.ID()) return p.value("port", 0) == b.Port();
        }
        return false;
      },
      60s))
      << a.Get("/api/peers");
  EXPECT_EQ(a.Command("replicate notes", "replicated "), "replicated notes 1 0");
  EXPECT_EQ(a.Post("/api/doc/count", {{"collection", "notes"}}), json({{"count", 1000}}));
  EXPECT_EQ(sorted(a.Post("/api/doc/find", {{"collection", "notes"}, {"filter", filter}})["documents"]),
            sorted(b.Post("/api/doc/find", {{"collection", "notes"}, {"filter", filter}})["documents"]));
}

TEST_F(Fleet, AHeldFilesMagnetDownloadsFromItsPeerPort) {
  ZELT_NEED(zelt::testkit::Libtorrent());
  FleetNode a(dir_.Path(), "a", {"-library", "fleet"});
  std::string data(3 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 5003) & 0xff);
  const std::string hash = a.Add("lt file.bin", data).value("hash", "");
  ASSERT_EQ(hash.size(), 64u);

  json detail = a.Get("/api/file/" + hash);
  const std::string ih = detail.value("infohash", "");
  EXPECT_EQ(detail["magnet"], "magnet:?xt=urn:btmh:1220" + ih + "&dn=lt%20file.bin&xl=" + std::to_string(data.size()));
  const std::string torrent = dir_.Join("lt.torrent"), copy = dir_.Join("lt-copy.bin");
  ASSERT_TRUE(base::WriteFile(torrent, a.GetBytes("/api/file/" + hash + "/torrent"), 0644));
  ASSERT_TRUE(base::WriteFile(copy, data, 0644));
  auto read = zelt::testkit::RunProgram({"/usr/bin/python3", std::string(XFER_DIR) + "/libtorrent_torrent.py", torrent,
                                         copy, std::to_string(detail["pieceLength"].get<std::int64_t>())});
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(json::parse(read.out)["ours"], ih);

  const std::string save = dir_.Join("lt-save");
  fs::create_directories(save);
  auto got = zelt::testkit::RunProgram({"/usr/bin/python3", std::string(XFER_DIR) + "/libtorrent_swarm.py", "download",
                                        std::to_string(a.Port()), save, detail["magnet"], "--timeout", "90"},
                                       {}, 120s);
  ASSERT_EQ(got.status, 0) << got.out << got.err << a.Err();
  EXPECT_EQ(base::ReadFile(save + "/lt file.bin").value_or("?"), data);
}

}  // namespace
