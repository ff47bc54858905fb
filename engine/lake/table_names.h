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
// The text after the last "." (all of it without one), double quotes at
// either end removed.
std::string lastIdent(std::string_view ident);
// "table__lane__<lane>__<n>", each character of lane outside A-Z, a-z, 0-9
// and "_" made "_".
std::string StripeTableName(std::string_view table, std::string_view lane, int n);
// The parent of a stripe table's name (".table" dropped): the text before the
// first "__lane__" when that is not at the start; else empty.
std::string StripeOf(std::string_view name);

}  // namespace kestrune::lake
