#pragma once
// The BitTorrent peer wire with the extension protocol over one byte stream.
// Nothing is buffered between calls: each write is one frame in one call and
// each read takes exactly the bytes it needs, so the stream can be handed on
// (after the handshakes, say) without losing a byte.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net/net.h"
#include "engine/bencode/bencode.h"
#include "engine/wire/constants.h"

namespace kestrune::wire {

// One received extended message.
struct Ext {
  std::uint8_t ID = 0;  // the extension message id
  bencode::Dict Dict;
};

// One received message: its id and the bytes after the id.
struct Message {
  std::uint8_t ID = 0;
  std::string Payload;
};

// Holds no lock: one task may read while another writes; writers from more
// than one task must take turns, as must readers. Failures of the stream,
// deadlines and end of stream included, come back unchanged.
class Conn {
 public:
  // sock must outlive this Conn.
  explicit Conn(base::net::Conn& sock) : sock_(sock) {}

  // The 68-byte handshake with the first 20 bytes of each (a shorter value
  // leaves zeros), in one write.
  base::Result<void> WriteHandshake(std::string_view infohash, std::string_view peer_id);
  // Exactly 68 bytes, of which only the 20-byte header is checked ("bad
  // handshake header").
  base::Result<std::string> ReadHandshake();
  // WriteHandshake, then ReadHandshake: the peer's 68 bytes.
  base::Result<std::string> Handshake(std::string_view infohash, std::string_view peer_id);

  base::Result<void> WriteMessage(std::uint8_t id, std::string_view payload);
  // The next message, keep-alives skipped; "message too large: %d" before
  // anything of a frame above 32 MiB is read.
  base::Result<Message> ReadMessage();

  // Id 20, the extension id, the bencoded dictionary and tail, in one write;
  // a dictionary that does not encode fails and nothing is written.
  base::Result<void> WriteExtRaw(std::uint8_t ext_id, const bencode::Dict& dict, std::string_view tail);
  base::Result<void> WriteExt(std::uint8_t ext_id, const bencode::Dict& dict);
  // The extension handshake {"m": names to ids, "v": "kestrune 0.1"} with
  // every extra entry set over it ("m" or "v" among them replaces the built one).
  base::Result<void> ExtHandshakeWith(const std::map<std::string, int>& m, const bencode::Dict& extra);
  base::Result<void> ExtHandshake(const std::map<std::string, int>& m);
  // The next extended message that has an extension id, every other frame read
  // and dropped. Its bytes must be one bencoded value ("bad ext payload: %w")
  // and a dictionary ("ext payload is not a dict").
  base::Result<Ext> ReadExt();

  base::Result<void> Close() { return sock_.Close(); }

 private:
  // The length of the next frame that is not a keep-alive, checked against the limit.
  base::Result<std::uint32_t> ReadLength();

  base::net::Conn& sock_;
};

}  // namespace kestrune::wire
