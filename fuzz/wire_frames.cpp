// Peer-wire frames from a peer: the handshake, then messages until the
// stream ends. Every message read is written back as one frame that reads
// back the same.
#include "engine/wire/wire.h"
#include "fuzz/fuzz.h"
#include "fuzz/mem_conn.h"

using namespace kestrune;
using zelt::fuzz::Expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zelt::fuzz::MemConn in(zelt::fuzz::Bytes(data, size));
  wire::Conn conn(in);
  if (auto hs = conn.ReadHandshake(); hs) Expect(hs->size() == 68, "a handshake is 68 bytes");
  for (;;) {
    auto m = conn.ReadMessage();
    if (!m) break;
    zelt::fuzz::MemConn echo("");
    wire::Conn out(echo);
    Expect(out.WriteMessage(m->ID, m->Payload).has_value(), "a read message writes");
    zelt::fuzz::MemConn back(echo.written());
    wire::Conn again(back);
    auto m2 = again.ReadMessage();
    Expect(m2 && m2->ID == m->ID && m2->Payload == m->Payload, "a written message reads back the same");
  }
  return 0;
}
