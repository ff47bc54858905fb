#pragma once
// Credentials for signing object-store requests, and the chain that finds
// them: the environment, the shared credentials file, then the instance's role.

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace kestrune::s3lite {

struct Credentials {
  std::string AccessKey{};
  std::string SecretKey{};
  std::string SessionToken{};  // empty for long-lived keys
  base::Time Expiry{};       // the zero time for credentials that do not expire
};

// Gives the credentials to sign the next request with; ctx bounds any lookup.
using CredentialSource = std::function<base::Result<Credentials>(const base::Context& ctx)>;

// A source that looks in the environment, the shared credentials file and the
// instance-metadata service, in that order. It keeps what it found until it is
// within five minutes of expiring; concurrent callers wait for one lookup.
CredentialSource DefaultChain();

}  // namespace kestrune::s3lite
