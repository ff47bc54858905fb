#pragma once
// The stand-alone API listener's pieces that callers see: the certificate
// that makes it speak TLS beside plain HTTP, and how it tells a loopback
// address.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/ui/server.h"

namespace kestrune::ui {

// The certificate the stand-alone listener presents (Server::TLS): the
// chain and its private key, both PEM. The key is never logged or shown.
struct TLSCert {
  std::string Chain;
  std::string Key;
};

// True for exactly "localhost" and for text that, with square brackets
// trimmed from both ends, is an address in 127.0.0.0/8 or ::1.
bool Loopback(std::string_view host);

// The DNS names, then the IP addresses, of the chain's first certificate as
// "[a b c]"; "" when there is none or it does not parse.
std::string certNames(std::string_view chainPEM);

// Records ui as the base address of the node's API in the node state file
// of folder (".lirso/node-state.json"): the state read (an empty one when
// there is none or it is not valid), ui set, and the whole written again with
// this process's pid and the time, by a rename. The store folder must exist.
base::Result<void> RecordNodeStateUI(const std::string& folder, const std::string& ui);

// The node state of folder (".lirso/node-state.json"); none when it does not
// read, is not a JSON object or names no peer port above 0.
std::optional<NodeState> readNodeStateFile(const std::string& folder);

}  // namespace kestrune::ui
