// Sync messages from a peer: extended messages until the stream ends, each
// read as its type, as a hello and as an operation frame. An operation list
// that parses is framed again, plain and gzipped, and reads back the same;
// a gzipped body cut at a small cap is the head of the whole body.
#include <algorithm>

#include "base/gzip.h"
#include "engine/ops/ops.h"
#include "engine/sync/messages.h"
#include "engine/wire/wire.h"
#include "fuzz/fuzz.h"
#include "fuzz/mem_conn.h"

using namespace kestrune;
using zelt::fuzz::Expect;

namespace {

constexpr std::size_t kCap = 100;

void Frame(const bencode::Dict& d) {
  auto body = sync::opsBody(d);
  if (const std::string z = sync::TextKey(d, "z"); !z.empty()) {
    auto cut = base::Gunzip(z, kCap, base::OverLimit::kCut);
    Expect(!cut || cut->size() <= kCap, "the cap holds");
    if (body) Expect(cut && *cut == body->substr(0, kCap), "a capped body is the head of the whole");
  }
  if (!body) return;
  auto list = ops::ParseList(*body);
  if (!list) return;
  auto json = ops::EncodeList(*list);
  Expect(json.has_value(), "a parsed list encodes");
  for (bool gzip : {false, true}) {
    auto f = sync::opsFrame(*json, gzip);
    Expect(f.has_value() && sync::TypeOf(*f) == sync::kMsgOps, "a list frames");
    auto again = sync::opsBody(*f);
    Expect(again.has_value() && *again == *json, "a framed list reads back its text");
    auto relist = ops::ParseList(*again);
    Expect(relist.has_value() && *relist == *list, "a framed list parses the same");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zelt::fuzz::MemConn in(zelt::fuzz::Bytes(data, size));
  wire::Conn conn(in);
  while (auto e = conn.ReadExt()) {
    const bencode::Dict& d = e->Dict;
    const sync::MsgType type = sync::TypeOf(d);
    if (type == sync::kMsgHello) {
      const sync::HelloInfo h = sync::ReadHello(d, "[::1]:7000", "");
      Expect(h.Host == "::1", "the host comes from the connection");
      (void)sync::helloCanShape(d);
      (void)sync::versionAtLeast(h.Version, 2, 171);
    }
    Frame(d);
  }
  return 0;
}
