#pragma once
// Whether a batch of rows may land in a table: the same columns by name, each
// of exactly the same type, in any order.

#include <vector>

#include "base/error.h"
#include "engine/repo/manifest.h"

namespace kestrune::lake {

// None when batch has table's columns with table's type texts; otherwise the
// first difference found, checking the count, then each batch column in order.
base::Result<void> schemaCompatible(const std::vector<repo::SchemaCol>& table,
                                    const std::vector<repo::SchemaCol>& batch);

}  // namespace kestrune::lake
