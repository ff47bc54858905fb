#pragma once
// An engine node: one opened library with the services around it (the node
// API, the sync loop with the most recently seen peers, the follow loop that
// keeps followed tables filled), started and stopped as one unit.

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/server.h"
#include "base/log.h"
#include "base/net/net.h"

namespace kestrune::repo {
class Repo;
}
namespace kestrune::channel {
class Hub;
}
namespace kestrune::ui {
class Server;
struct ServerOptions;
struct ServerHooks;
}
namespace kestrune::sync {
class Server;
struct ServerHooks;
}
namespace kestrune::peersync {
class StoreServer;
}

namespace kestrune::node {

// The options of one node; a zero value means the default given.
struct Config {
  std::string Dir;            // the library folder, made absolute; required unless Repo is given
  repo::Repo* Repo = nullptr;  // an opened library: Dir, Library, Name and Join go unused and it is never closed
  std::string Library;        // the name of a library to create when Dir holds none
  std::string Name;           // the node name of a created library; the host name when empty
  std::string Join;           // an invitation link, tried before Library
  int Listen = 0;             // peer-server port; -1 builds none; 0 and other negatives let the system pick
  bool NoTCP = false;         // build the peer server but do not listen
  int API = 0;                // API port; -1 opens no listener; 0 and other negatives let the system pick
  std::string APIBind;        // the API's address; the IPv4 loopback address when empty
  bool NoChannels = false;    // start no channel hub
  // Called once with the API server's records before it is built.
  std::function<void(ui::ServerOptions&, ui::ServerHooks&)> TuneAPI;
  // Called once with the opened library and the peer server's hooks before
  // it is built; the node itself serves no partials, bids or pulls.
  std::function<void(repo::Repo&, sync::ServerHooks&)> Tune;
  std::chrono::nanoseconds SyncEvery{0};     // 0: 15 s; negative: no sync loop
  bool Converge = false;                     // a sync repeats rounds until nothing moves
  std::vector<std::string> Follow;           // tables added to the followed list at start
  std::chrono::nanoseconds FollowEvery{0};   // 0: 60 s; negative: no follow loop
  base::Logf Log;                            // every line of the node and its services
};

class Node;
namespace detail {
struct Seams;
base::Result<std::unique_ptr<Node>> startWith(Config cfg, Seams seams);
}  // namespace detail

class Node {
 public:
  // Opens, creates or joins the library and starts the services in order; on
  // a failure nothing keeps running and a library Start opened is closed.
  static base::Result<std::unique_ptr<Node>> Start(Config cfg);
  // Stops the node when Stop has not run, then waits for its loops.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Shuts the API down gracefully within ctx's deadline (5 s without one),
  // ends the loops (waiting at most 5 s) and closes an owned library. Only
  // the first call acts; a concurrent call waits for it; later calls and
  // those waiting return no error.
  base::Result<void> Stop(const base::Context& ctx);

  // "http://" and the API listener's host:port; empty without a listener.
  std::string Addr() const;
  // The peer server's listening port; 0 when it does not listen.
  int Port() const { return syncPort_; }
  repo::Repo& Repo() const { return *repo_; }
  std::shared_ptr<channel::Hub> Channels() const { return hub_; }
  // The peer server; nullptr when Listen is -1.
  sync::Server* Server() const;
  ui::Server& APIServer() const { return *api_; }
  // The API server's handler, for a host that serves the API itself.
  base::http::Handler API() const;

  // An invitation link to this node's library; forwarded is a host:port
  // forwarded to this node, or "".
  base::Result<std::string> Invite(const std::string& forwarded);

  // One pass of the sync loop: the 8 most recently seen peers, one at a time.
  void Sync();
  // Fetches from peers the members of the table or collection that this
  // node lacks: (fetched, still missing).
  base::Result<std::pair<std::int64_t, std::int64_t>> Replicate(const std::string& table);

 private:
  struct Loops;
  friend base::Result<std::unique_ptr<Node>> detail::startWith(Config cfg, detail::Seams seams);
  Node();

  base::Result<void> open();
  void buildSync();
  base::Result<void> listenSync();
  base::Result<void> startAPI();
  void startChannels();
  void startLoops();
  void syncLoop(std::chrono::nanoseconds every);
  void followLoop(std::chrono::nanoseconds every);
  base::Result<void> stopOnce(const base::Context& ctx);
  void closeOwned();

  Config cfg_;
  std::unique_ptr<detail::Seams> seams_;
  std::unique_ptr<repo::Repo> owned_;
  repo::Repo* repo_ = nullptr;
  std::shared_ptr<channel::Hub> hub_;
  std::unique_ptr<peersync::StoreServer> srv_;
  std::jthread serving_;  // the peer server's accept task
  std::unique_ptr<ui::Server> api_;
  std::unique_ptr<base::http::Server> httpSrv_;
  std::string addr_;
  base::Context ctx_;
  base::Context::CancelFunc cancel_;
  std::once_flag stopped_;
  std::unique_ptr<Loops> loops_;
  int syncPort_ = 0;
  // Bound before a join, so that the join's hellos already name the port
  // this node serves on; the peer server takes it over.
  std::unique_ptr<base::net::Listener> boundEarly_;
  bool deferClose_ = false;  // a loop outlived Stop's wait: close after joining it
};

}  // namespace kestrune::node
