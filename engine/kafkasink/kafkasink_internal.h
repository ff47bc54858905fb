#pragma once
// What the ingest tests reach inside: a hook between preparing a batch's
// entries and committing them, where another writer's commit can land.

#include <functional>

namespace kestrune::kafkasink::detail {

// Runs before every commit attempt of Ingest; empty for none.
void setBeforeCommit(std::function<void()> hook);

}  // namespace kestrune::kafkasink::detail
