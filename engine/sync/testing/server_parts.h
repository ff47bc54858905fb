#pragma once
// Tests only: the records a peer server is built from, filled in as a test
// goes, and the server built from them when it is first used. Records set
// after that first use change nothing until Reset.

#include <memory>

#include "engine/sync/server.h"

namespace kestrune::sync::testing {

struct ServerParts {
  Peer* Local = nullptr;
  ServerOptions Options;
  ServerHooks Hooks;

  Server& operator*() {
    if (!built_) built_ = std::make_unique<Server>(Local, Options, Hooks);
    return *built_;
  }
  Server* operator->() { return &**this; }
  // Drops the built server, which must have shut down, so that the next use
  // builds another from the records as they are then.
  void Reset() { built_.reset(); }

 private:
  std::unique_ptr<Server> built_;
};

}  // namespace kestrune::sync::testing
