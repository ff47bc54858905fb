#pragma once
// The catalogue names of tables, collections and the stripe tables that a
// pipeline's lanes write, and the last part of a dotted SQL identifier.

#include <string>
#include <string_view>

namespace kestrune::lake {

// name with ".table" appended unless it ends in ".table" or ".collection",
// in the catalogue's normal form.
std::string TableName(std::string_view name);
// name with ".collection" appended unless it ends so, in normal form.
std::string CollectionName(std::string_view name);
// The parent of a stripe table's name (".table" dropped): the text before the
// first "__lane__" when that is not at the start; else empty.
std::string StripeOf(std::string_view name);

}  // namespace kestrune::lake
