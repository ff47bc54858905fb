#pragma once
// What the node installs on its peer server for seeding blobs: who may be
// seeded, and which held blob an infohash names.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/repo/repo.h"
#include "engine/sync/seed.h"

namespace kestrune::peersync {

// The address rule over r (which must outlive it): the remote address's host
// (the whole text when it has no port) is exactly "127.0.0.1" or "::1", or
// the Host of a known peer; a failed read of the known peers refuses.
std::function<bool(const std::string& remote)> SeedAllowed(repo::Repo& r);

// The proven-node rule over r: the id of a known peer; a failed read refuses.
std::function<bool(const std::string& node_id)> SeedAllowedID(repo::Repo& r);

// The held blob behind an infohash, from a seed index over r made for this hook.
std::function<std::optional<sync::SeedFile>(std::string_view infohash)> ResolveFile(repo::Repo& r);

}  // namespace kestrune::peersync
