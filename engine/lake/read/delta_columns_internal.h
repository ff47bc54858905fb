#pragma once
// What of delta_columns.h only the lake itself uses.

#include "engine/lake/read/delta_columns.h"

namespace kestrune::lake {

std::string ixtColsSQL(const std::vector<std::string>& fields);  // ixt_<f>: the value as text
// ixa_<f>: the field's elements as a JSON list (one element for a scalar),
// NULL when absent.
std::string ixaColsSQL(const std::vector<std::string>& fields);
// ixs_text: the lower-cased texts of the fields joined by blanks; empty for
// no field. Fields must pass checkFieldPath.
std::string ixsTextSQL(const std::vector<std::string>& fields);
// The ORDER BY expression of a clustered collection: numeric for one of its
// numeric index fields, else by text, NULLs last.
std::string clusterOrderExpr(repo::Repo& r, std::string_view collection, std::string_view field);
// The fields in order without those whose column name (indexColumnSuffix)
// an earlier one took: such a field gets no column and is read from doc.
std::vector<std::string> columnFields(const std::vector<std::string>& fields);
// True when both lists are non-empty and hold the same strings the same
// number of times, in any order.
bool sameStrings(std::vector<std::string> a, std::vector<std::string> b);

// What a member's footer says of it; empty when it could not be read back.
struct FooterMeta {
  std::vector<repo::SchemaCol> schema;
  std::map<std::string, std::vector<double>> num;
  std::map<std::string, std::vector<std::string>> str;
};
// Runs the COPY that writes path, then reads the file's schema and
// per-column [min, max]. A runner failure is returned: the file is then not
// (wholly) written.
base::Result<FooterMeta> copyWithFooterMeta(std::string_view runner, std::string_view copy, std::string_view path);

}  // namespace kestrune::lake
