#pragma once
// The URL reading and escaping that links and reply codes need, with the
// rules of Go's net/url: a lower-cased scheme, an authority whose port is
// digits, strict percent escapes. Failure texts never repeat the URL, which
// may hold a secret.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::invite::detail {

struct URL {
  std::string Scheme;    // lower case
  std::string Host;      // "host:port" as written, brackets kept
  std::string RawPath;   // escaped, as written
  std::string Path;      // decoded
  std::string RawQuery;  // after '?'
  std::string Fragment;  // decoded
};

base::Result<URL> ParseURL(std::string_view raw);

// The values of each key of a query, decoded as a form; pairs that do not
// decode are left out.
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view raw);

// A path segment escaped: letters, digits and -_.~:&=+$@ stay, every other
// byte becomes %XX.
std::string PathSegmentEscape(std::string_view s);

// Percent escapes decoded; '+' is a blank only in a form. Fails on a broken escape.
base::Result<std::string> Unescape(std::string_view s, bool form);

}  // namespace kestrune::invite::detail
