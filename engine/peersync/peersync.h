#pragma once
// What the node does with the hellos its peer server hears: it remembers the
// peer and the address it came from, so that later rounds can dial it.

#include <functional>

#include "engine/repo/repo.h"
#include "engine/sync/messages.h"

namespace kestrune::peersync {

// The hello hook over r, which must outlive it. Hellos without a node id,
// with r's own id or without any port are passed over. A node known to speak
// the secure wire is recorded again only from a connection that proved its
// id, so an unproven hello can neither lower its flag nor move its addresses.
std::function<void(const sync::HelloInfo&)> HelloHook(repo::Repo& r);

}  // namespace kestrune::peersync
