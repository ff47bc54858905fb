#pragma once
// Peek: asks a peer to describe a library without replicating it — who
// answered, the library's shape, the nodes that hold it, its pipelines,
// notebooks and object-store roots, and, when asked, the gzipped catalogue
// snapshot. One fresh connection, closed when Peek returns.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/bencode/bencode.h"
#include "engine/sync/identity.h"
#include "engine/sync/round.h"

namespace kestrune::sync {

struct PeekNode {
  std::string NodeID;
  std::string Name;
  std::string Version;
  std::int64_t LastSeen = 0;  // milliseconds since the epoch
  bool Self = false;          // the answering node
  std::int64_t Cores = 0;
  double Spare = 0;
  std::int64_t MemFree = 0;
  std::int64_t DiskFree = 0;
  std::int64_t Slots = 0;
  bool HasRes = false;  // the resource fields were reported
  std::string Machine;
};

struct PeekPipeline {
  std::string Name, State, Mode, Priority;
};

struct PeekNotebook {
  std::string Name;
  std::int64_t Cells = 0;
  std::int64_t TS = 0;
};

struct PeekStore {
  std::string Root, By;
};

struct PeekResult {
  std::string Library;  // as the peer reported it, else the requested name
  bencode::Dict Shape;
  std::vector<PeekNode> Nodes;  // the answering node first
  std::vector<PeekPipeline> Pipelines;
  std::vector<PeekNotebook> Notebooks;
  std::vector<PeekStore> Stores;
  std::string Snapshot;  // gzipped; only when asked for, never in the JSON
  std::string PeerNode;
  std::string PeerName;
  std::string PeerVer;
};

// The result as a JSON object with the keys "library", "shape", "nodes",
// "pipelines", "notebooks", "stores", "peer_node", "peer_name" and
// "peer_version" (a node's "machine" only when not empty).
std::string PeekJSON(const PeekResult& r);

// Describes the library at host:port. With sec the connection is secured
// and the peer must prove sec's expected id (empty: any); a timeout above 0
// bounds each read and write and the whole conversation.
base::Result<PeekResult> Peek(const std::string& host, int port, const std::string& library, const Identity& id,
                              std::chrono::nanoseconds timeout, const std::optional<SecCfg>& sec,
                              bool want_snapshot);

}  // namespace kestrune::sync
