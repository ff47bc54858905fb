#pragma once
// What the ingest tests reach inside: a hook between preparing a batch's
// entries and committing them, where another writer's commit can land.

#include <functional>

#include "base/error.h"
#include "engine/kafkasink/kafkasink.h"

namespace kestrune::kafkasink::detail {

// Ingest, running beforeCommit (when set) before every commit attempt.
base::Result<IngestResult> ingestWith(repo::Repo& r, const IngestRequest& req,
                                      const std::function<void()>& beforeCommit);

}  // namespace kestrune::kafkasink::detail
