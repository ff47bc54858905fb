#pragma once
// What of table_names.h only the lake itself uses.

#include "engine/lake/tables/table_names.h"

namespace kestrune::lake {

// The text after the last "." (all of it without one), double quotes at
// either end removed.
std::string lastIdent(std::string_view ident);
// "table__lane__<lane>__<n>", each character of lane outside A-Z, a-z, 0-9
// and "_" made "_".
std::string StripeTableName(std::string_view table, std::string_view lane, int n);

}  // namespace kestrune::lake
