/*
 * Looks the hash up first, then starts the temporary seeder, and only then pushes, so a hash that
 * SeedableOf refuses fails before a server is started or the peer is contacted.
 */
#include "engine/xfer/push_blob.h"

#include "engine/repo/repo.h"
#include "engine/sync/push.h"
#include "engine/xfer/temp_seed.h"

namespace kestrune::xfer {

namespace {

constexpr auto kPushTimeout = std::chrono::seconds(120);

}  // namespace

base::Result<void> PushBlobWith(repo::Repo& r, const std::string& library, const sync::Identity& id,
                                std::string_view hash, const std::string& host, int port,
                                const std::function<void(std::int64_t sent, std::int64_t total)>& progress) {
  auto blob = SeedableOf(r, hash);
  if (!blob) return std::unexpected(blob.error());
  auto seeder = TempSeeder::Start(r, library, id, {*blob}, {host});
  if (!seeder) return std::unexpected(seeder.error());
  const std::string blob_hash(hash);
  // The seeder is a local of this function, so it lives until PushWith has returned and the peer
  // can dial its port throughout the push.
  return sync::PushWith(host, port, library, id, (*seeder)->Replica(),
                        {.Hash = blob_hash,
                         .Port = (*seeder)->Port(),
                         .Sec = std::nullopt,
                         .Timeout = kPushTimeout,
                         .Inline = sync::InlineSource{.Path = r.BlobPathEnsured(blob_hash), .Progress = progress}});
}

}  // namespace kestrune::xfer
