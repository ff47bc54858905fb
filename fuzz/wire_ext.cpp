// Extended messages (the extension handshake among them) from a peer: each
// read dictionary written back reads back the same.
#include "engine/wire/wire.h"
#include "fuzz/fuzz.h"
#include "fuzz/mem_conn.h"

using namespace kestrune;
using zelt::fuzz::Expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zelt::fuzz::MemConn in(zelt::fuzz::Bytes(data, size));
  wire::Conn conn(in);
  for (;;) {
    auto e = conn.ReadExt();
    if (!e) break;
    zelt::fuzz::MemConn echo("");
    wire::Conn out(echo);
    Expect(out.WriteExt(e->ID, e->Dict).has_value(), "a read dictionary writes");
    zelt::fuzz::MemConn back(echo.written());
    wire::Conn again(back);
    auto e2 = again.ReadExt();
    Expect(e2 && e2->ID == e->ID && e2->Dict == e->Dict, "a written extended message reads back the same");
  }
  return 0;
}
