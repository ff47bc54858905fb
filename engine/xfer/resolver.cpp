#include "engine/xfer/resolver.h"

#include "engine/merkle/merkle.h"
#include "engine/repo/repo.h"
#include "engine/util/hex.h"
#include "engine/xfer/torrent.h"

namespace kestrune::xfer {

namespace {

// Catalogue files of the engine's own bookkeeping, never offered to peers.
bool internalName(std::string_view name) {
  return name.starts_with("_lirso_stores.") || name.starts_with("_lirso_kafka_offsets.");
}

}  // namespace

std::optional<sync::SeedFile> SeedResolver::Resolve(std::string_view infohash) {
  if (infohash.size() < kWireInfohash) return std::nullopt;
  const std::string_view key = infohash.substr(0, kWireInfohash);
  seedRec rec;
  {
    std::lock_guard lock(mu_);
    catchUp();
    auto it = byIH_.find(key);
    if (it == byIH_.end()) return std::nullopt;
    rec = it->second;
  }
  if (!r_.HasBlobLocal(rec.hash)) return std::nullopt;
  auto path = r_.BlobPath(rec.hash);
  if (!path) return std::nullopt;
  return SeedFile(rec.name, *path, rec.length, rec.pieceLength, rec.hash);
}

void SeedResolver::catchUp() {
  auto rows = r_.DB().Query("SELECT rowid, hash, name, length, piece_length FROM files WHERE rowid > ? ORDER BY rowid",
                            lastRowid_);
  if (!rows) return;
  while (rows->Next()) {
    std::int64_t rowid = 0;
    seedRec rec;
    if (!rows->Scan(rowid, rec.hash, rec.name, rec.length, rec.pieceLength)) continue;
    lastRowid_ = rowid;
    // Only a real hash may become a path, and only a piece length a peer can
    // be served with is offered.
    if (internalName(rec.name) || !util::IsHash(rec.hash) || rec.length < 0 ||
        !merkle::CheckTransferPieceLength(rec.pieceLength)) {
      continue;
    }
    auto ih = InfohashV2(rec.name, rec.length, rec.pieceLength, *util::FromHex(rec.hash));
    if (!ih) continue;
    byIH_[ih->substr(0, kWireInfohash)] = std::move(rec);
  }
  rows->Close();
}

}  // namespace kestrune::xfer
