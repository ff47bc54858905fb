#pragma once
// A session from known keys, without the handshake, for the fuzz target.

#include "engine/secure/secure.h"

namespace kestrune::secure {

// send_dir and recv_dir are 4-byte nonce prefixes. Takes raw on success.
base::Result<std::unique_ptr<Conn>> newConn(std::unique_ptr<base::net::Conn>& raw, std::string_view send_key,
                                            std::string_view recv_key, std::string_view send_dir,
                                            std::string_view recv_dir);

}  // namespace kestrune::secure
