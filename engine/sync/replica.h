#pragma once
// What the replication protocol needs of the local library. The interfaces
// are declared by the store beside its replica adapter (engine/repo/replica.h),
// so that the arrow points from this protocol down to the store; the protocol
// knows them by these names. The parts beyond Peer are optional, and the
// protocol asks a replica whether it offers one before using it.

#include "engine/repo/replica.h"

namespace kestrune::sync {

using repo::OpsPage;
using repo::replica::IngestCounts;
using repo::replica::Peer;
using repo::replica::PeerBlobDigester;
using repo::replica::Snapshotter;
using repo::replica::SnapshotSource;

}  // namespace kestrune::sync
