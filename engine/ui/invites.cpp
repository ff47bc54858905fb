// The invitation family: links to this node's library, reply codes accepted
// for a joiner's punch, and the "join" job that joins another node's link.

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "engine/invite/join.h"
#include "engine/invite/rendezvous.h"
#include "engine/repo/repo.h"
#include "engine/ui/call_internal.h"
#include "engine/ui/invites_internal.h"
#include "engine/ui/server.h"

namespace kestrune::ui {

using nlohmann::json;

namespace {

constexpr std::string_view kJoinJob = "join";

// A text field of the body, trimmed; a body that does not parse reads as {}.
std::string BodyText(const Call& c, const char* key) {
  auto body = readJSON(c.req);
  if (!body || !body->is_object()) return "";
  auto it = body->find(key);
  return it != body->end() && it->is_string() ? std::string(base::TrimSpace(it->get<std::string>())) : "";
}

std::string First10(const std::string& id) { return id.substr(0, 10); }

void Refuse(Call& c, const base::Error& e) { sendJSON(c.ex, 400, json{{"error", e.Text()}}); }

std::string JoinedNote(const invite::JoinResult& r, const invite::Invite& inv) {
  std::string note = fmt::format("joined {} ({}…): sent {}, received {} op(s) in {} round(s)", r.PeerName,
                                 First10(inv.NodeID), r.Sent, r.Received, r.Rounds);
  if (r.SnapshotFiles > 0) note += fmt::format("; took the catalog as a snapshot of {} file(s)", r.SnapshotFiles);
  if (r.Shape) note += " — library: " + invite::ShapeLine(r.Shape);
  return note;
}

}  // namespace

std::shared_ptr<invite::Rendezvous> meetFor(const std::shared_ptr<invite::Rendezvous>& meet,
                                            const invite::Invite& inv) {
  const auto* multi = dynamic_cast<const invite::Multi*>(meet.get());
  if (!multi || inv.DHT.empty()) return meet;
  std::vector<std::shared_ptr<invite::Rendezvous>> members;
  for (const auto& m : multi->Members()) {
    if (const auto* dht = dynamic_cast<const invite::DHTMeet*>(m.get())) {
      members.push_back(std::make_shared<invite::DHTMeet>(dht->D(), inv.DHT));
    } else {
      members.push_back(m);
    }
  }
  return std::make_shared<invite::Multi>(std::move(members));
}

void Server::serveInvite(Call& c) {
  repo::Repo& r = library();
  // Until the node records its state, a link needs the host:port given here.
  const invite::NodeFacts unread;
  const std::string folder = std::filesystem::path(r.Root()).parent_path().string();
  auto issued = invite::Link(folder, unread, BodyText(c, "host"), opts_.Library, r.Config().NodeID);
  if (!issued) return Refuse(c, issued.error());
  sendJSON(c.ex, 200, json{{"link", issued->Link}, {"note", issued->Note}});
}

void Server::acceptInvite(Call& c) {
  auto got = invite::Accept(BodyText(c, "code"), opts_.WirePort, opts_.Library, opts_.Identity);
  if (!got) return Refuse(c, got.error());
  sendJSON(c.ex, 200,
           json{{"msg", "punching toward " + got->Addr + " for " + First10(got->NodeID) +
                            "… — their join should connect within a minute"}});
}

void Server::startJoin(Call& c) {
  auto inv = invite::Parse(BodyText(c, "link"));
  if (!inv) return sendJSON(c.ex, 400, json{{"error", "that is not an invite link: " + inv.error().Text()}});
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch()).count();
  auto started = jobs_->Start(std::string(kJoinJob), now, [&](job& j) { j.Note = "connecting to " + inv->Host; });
  if (started.fresh) {
    std::lock_guard lock(tasks_mu_);
    tasks_.emplace_back([this, link = *inv] { joinTask(link); });
  }
  nlohmann::ordered_json record = started.record;
  sendJSON(c.ex, 200, record);
}

void Server::joinTask(const invite::Invite& inv) {
  const std::string key(kJoinJob);
  const auto meet = meetFor(opts_.Meet, inv);
  // Each change under the table's lock, each log line after it.
  base::Logf progress([this, key](std::string_view line) {
    jobs_->Update(key, [&](job& j) { j.Note = std::string(line); });
    opts_.Log("join: {}", line);
  });
  auto show = [this, key, meet](const std::string& code) {
    std::string note =
        meet ? "announced at " + meet->Name() +
                   " — your friend's node should punch through within a minute; if it does not, send them this "
                   "reply code to accept. Waiting up to 5 minutes"
             : "your friend's router has not let us in yet, and nothing in the circle is reachable to act as a "
               "rendezvous — send them this reply code to accept; waiting up to 5 minutes";
    jobs_->Update(key, [&](job& j) {
      j.Code = code;
      j.Note = note;
    });
  };
  auto res = invite::JoinRunning(library(), inv, opts_.WirePort, progress, show, meet);
  jobs_->Update(key, [&](job& j) {
    if (!res) {
      j.Status = "error";
      j.Error = res.error().Text();
      return;
    }
    j.Status = "done";
    j.Code.clear();
    j.Note = JoinedNote(*res, inv);
  });
}

}  // namespace kestrune::ui
