#pragma once
// Whether a batch's columns may land in a table as they are.

#include <vector>

#include "base/error.h"
#include "engine/repo/manifest.h"

namespace kestrune::lake {

// None when the batch has as many columns as the table and each of its
// columns is one of the table's with the same type text, in any order; else
// the schema drift, the unknown column or the differing type.
base::Result<void> schemaCompatible(const std::vector<repo::SchemaCol>& table,
                                    const std::vector<repo::SchemaCol>& batch);

}  // namespace kestrune::lake
