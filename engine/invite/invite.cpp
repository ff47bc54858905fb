/*
 * Builds invitation links and reply codes as URLs and takes them apart again. The parsers let
 * detail::ParseURL split the text, then check the parts one after another and return the first
 * failure. Writer and reader have to agree on the escaping, since what FormatMeet produces must
 * come back from Parse unchanged.
 */
#include "engine/invite/invite.h"

#include <charconv>

#include "base/env.h"
#include "base/gofmt.h"
#include "base/http/server.h"
#include "base/net/net.h"
#include "base/utf8.h"
#include "engine/invite/constants.h"
#include "engine/invite/url_internal.h"

namespace kestrune::invite {

namespace {

// A missing key and an empty value both give "", so the parser treats them alike. When a key is
// repeated, the first value counts.
std::string First(const std::map<std::string, std::vector<std::string>>& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

// The whole text as a port number, 1 to 65535.
std::optional<int> Port(std::string_view text) {
  auto n = base::Atoi(text);
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return static_cast<int>(*n);
}

}  // namespace

std::string FormatMeet(std::string_view host, int port, std::string_view library, std::string_view node_id,
                       std::string_view udp, std::string_view secret, const std::vector<std::string>& dht) {
  std::string contacts;
  // The contacts share one query value, with commas between them, so a contact must not hold a
  // comma itself. QueryEscape then turns the separators into %2C.
  for (std::size_t i = 0; i < dht.size(); ++i) contacts += (i == 0 ? "" : ",") + dht[i];
  std::string query;
  for (auto [key, value] : {std::pair<std::string_view, std::string_view>{"dht", contacts},
                            {"inv", secret}, {"udp", udp}}) {
    if (value.empty()) continue;
    query += query.empty() ? "" : "&";
    query += std::string(key) + "=" + base::http::QueryEscape(value);
  }
  std::string link = std::string(kScheme) + "://" + base::net::JoinHostPort(host, port) + "/" +
                     detail::PathSegmentEscape(library);
  if (!query.empty()) link += "?" + query;
  // The node id goes in unescaped, so it has to be plain text such as hex digits.
  return link + "#" + std::string(node_id);
}

std::string Format(std::string_view host, int port, std::string_view library, std::string_view node_id) {
  return FormatMeet(host, port, library, node_id, "", "", {});
}

base::Result<Invite> Parse(std::string_view text) {
  // Nothing at all is a URL without a scheme, as a pasted blank is.
  if (base::TrimSpace(text).empty()) return base::Errorf("not a lirso:// link");
  auto u = detail::ParseURL(base::TrimSpace(text));
  if (!u) return base::Wrapf(u.error(), "parse link");
  if (u->Scheme != kScheme) return base::Errorf("not a lirso:// link");
  auto hp = base::net::SplitHostPort(u->Host);
  if (!hp) return base::Wrapf(hp.error(), "the link has no host:port");
  Invite inv;
  inv.Host = hp->Host;
  auto port = Port(hp->Port);
  if (!port) return base::Errorf("bad port {}", base::Quote(hp->Port));
  inv.Port = *port;
  // The path is decoded once, as FormatMeet escaped it: a second decoding
  // would turn a name holding "%41" into another library's.
  inv.Library = u->Path.starts_with("/") ? u->Path.substr(1) : std::string();
  // The path is decoded by now, so "a%2Fb" is refused just as "a/b" is.
  if (inv.Library.empty() || inv.Library.find('/') != std::string::npos) {
    return base::Errorf("the link names no library");
  }
  inv.NodeID = u->Fragment;
  // Sixteen characters is the least accepted, which catches a link cut off early in its fragment.
  if (inv.NodeID.size() < 16) return base::Errorf("the link carries no node id");
  const auto q = detail::ParseQuery(u->RawQuery);
  inv.UDP = First(q, "udp");
  if (!inv.UDP.empty()) {
    // Only the shape is checked; the mapping is kept as the text it came in.
    if (auto s = base::net::SplitHostPort(inv.UDP); !s) {
      return base::Wrapf(s.error(), "the link's udp mapping is not host:port");
    }
  }
  if (const std::string dht = First(q, "dht"); !dht.empty()) {
    std::string_view rest = dht;
    // The test for the end comes after the piece is checked, so the text behind the last comma
    // counts as well: "a:1," yields "a:1" and then "", which fails.
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = rest.substr(0, comma);
      if (!base::net::SplitHostPort(piece)) {
        return base::Errorf("the link's dht contact {} is not host:port", base::Quote(piece));
      }
      inv.DHT.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  // The token is taken as it stands and appears in none of the error texts above.
  inv.Secret = First(q, "inv");
  return inv;
}

// The mapping is copied without adding brackets, so an IPv6 address must arrive with them.
std::string FormatReply(std::string_view udp, std::string_view node_id, sync::PunchToken token) {
  return std::string(kReplyScheme) + "://" + std::string(udp) + "/" + std::string(node_id) + "#" +
         std::to_string(token);
}

base::Result<Reply> ParseReply(std::string_view text) {
  auto u = detail::ParseURL(base::TrimSpace(text));
  if (!u) return base::Wrapf(u.error(), "parse reply code");
  if (u->Scheme != kReplyScheme) return base::Errorf("not a lirso-reply:// code");
  // The split serves only as a check. Addr keeps the host text whole, because the port and any
  // brackets belong to the mapping.
  if (auto hp = base::net::SplitHostPort(u->Host); !hp) return base::Wrapf(hp.error(), "the code has no host:port");
  Reply r;
  r.Addr = u->Host;
  r.NodeID = u->Path.starts_with("/") ? u->Path.substr(1) : u->Path;
  if (r.NodeID.size() < 16) return base::Errorf("the code carries no node id");
  const std::string& f = u->Fragment;
  // from_chars takes no plus sign, no minus for an unsigned type and no leading space, and reports
  // a number too large for the token. Comparing end with the end of the text refuses leftovers, as
  // in "12a".
  const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), r.Token);
  if (f.empty() || ec != std::errc() || end != f.data() + f.size()) {
    return base::Errorf("the code carries no token");
  }
  return r;
}

}  // namespace kestrune::invite
