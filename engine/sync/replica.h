#pragma once
// What the replication protocol needs of the local library. The interfaces
// are declared beside the store (engine/repo/replication.h, which includes no
// part of it), so that the arrow points from this protocol down to the store;
// the protocol knows them by these names. The parts beyond Peer are optional, and the
// protocol asks a replica whether it offers one before using it.

#include "engine/repo/replication.h"

namespace kestrune::sync {

using repo::OpsPage;
using repo::replica::IngestCounts;
using repo::replica::Peer;
using repo::replica::PeerBlobDigester;
using repo::replica::Snapshotter;
using repo::replica::SnapshotSource;

}  // namespace kestrune::sync
