/*
 * Builds and takes apart catalogue names by plain text operations, without looking anything up.
 * StripeTableName and StripeOf must agree on the lane marker, since one writes it and the other
 * searches for it.
 */
#include "engine/lake/tables/table_names.h"

#include "engine/lake/tables/catalog_internal.h"
#include "engine/lake/tables/table_names_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

constexpr std::string_view kLane = "__lane__";

}  // namespace

bool detail::isWordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Works byte by byte, so the length stays the same and a two-byte UTF-8 letter becomes two
// underscores.
std::string detail::wordSafe(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (!isWordChar(c)) c = '_';
  }
  return out;
}

std::string TableName(std::string_view name) {
  if (name.ends_with(".table") || name.ends_with(".collection")) return repo::NormalizeName(name);
  return repo::NormalizeName(std::string(name) + ".table");
}

std::string CollectionName(std::string_view name) {
  // Only ".collection" is recognised, so "x.table" gets the suffix appended to the whole of it
  // before normalising.
  if (name.ends_with(".collection")) return repo::NormalizeName(name);
  return repo::NormalizeName(std::string(name) + ".collection");
}

std::string lastIdent(std::string_view ident) {
  if (const auto dot = ident.rfind('.'); dot != std::string_view::npos) ident.remove_prefix(dot + 1);
  while (ident.starts_with('"')) ident.remove_prefix(1);
  while (ident.ends_with('"')) ident.remove_suffix(1);
  return std::string(ident);
}

std::string StripeTableName(std::string_view table, std::string_view lane, int n) {
  // Table "sales", lane "a-b" and 3 give "sales__lane__a_b__3"; the table part is copied
  // unchanged.
  std::string out(table);
  out += kLane;
  out += detail::wordSafe(lane) + "__" + std::to_string(n);
  return out;
}

std::string StripeOf(std::string_view name) {
  if (name.ends_with(".table")) name.remove_suffix(6);
  const auto at = name.find(kLane);
  // "sales__lane__a_b__3.table" gives "sales". A marker at the very start leaves no parent to
  // name, so it counts as no stripe.
  if (at == std::string_view::npos || at == 0) return {};
  return std::string(name.substr(0, at));
}

}  // namespace kestrune::lake
