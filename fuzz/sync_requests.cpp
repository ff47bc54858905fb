// One-shot requests of a library peer: after the handshake, its extended
// messages of the kinds a request brings ("connect", "rendezvous", "pull"
// with its inline blob parts, "query", "estimate") go to the peer server,
// each answered through wired handlers. The introduction a "connect" names
// reads the same once written again; every view list a query hands on reads
// back the same from its JSON; the "connect" a rendezvous answers with reads
// back as the addresses and token the relay gave, and the relay is handed
// the peer's own addresses in order.
#include <algorithm>
#include <mutex>

#include "engine/bencode/bencode.h"
#include "engine/sync/intro.h"
#include "engine/sync/messages.h"
#include "engine/sync/requests.h"
#include "engine/sync/server.h"
#include "engine/wire/wire.h"
#include "fuzz/fuzz.h"
#include "fuzz/peer_server.h"

using namespace kestrune;
using zelt::fuzz::Expect;

namespace {

// A broadcast address: a dial back to the peer fails at once, so an inline
// pull is taken without touching the network.
constexpr std::string_view kRemote = "255.255.255.255:2";
constexpr int kMaxParts = 64;
const std::vector<std::string> kRelayed = {"198.51.100.7:4000", "[2001:db8::1]:4001"};

bool Wanted(const wire::Ext& e) {
  if (e.ID == wire::kExtHandshakeID) return true;
  static constexpr sync::MsgType kinds[] = {sync::kMsgConnect,  sync::kMsgRendezvous, sync::kMsgPull,
                                            sync::kMsgBlobPart, sync::kMsgBlobEnd,   sync::kMsgQuery,
                                            sync::kMsgEstimate, sync::kMsgHello};
  return std::ranges::find(kinds, sync::TypeOf(e.Dict)) != std::end(kinds);
}

bencode::Dict IntroDict(const sync::Introduction& in) {
  bencode::List addrs;
  for (const auto& a : in.Addrs) addrs.emplace_back(a);
  return {{"t", "connect"},
          {"node", in.NodeID},
          {"addrs", std::move(addrs)},
          {"token", static_cast<std::int64_t>(in.Token)}};
}

bool SameIntro(const sync::Introduction& a, const sync::Introduction& b) {
  return a.NodeID == b.NodeID && a.Addrs == b.Addrs && a.Token == b.Token;
}

bool SameViews(const std::vector<sync::ViewSpec>& a, const std::vector<sync::ViewSpec>& b) {
  return std::ranges::equal(a, b, [](const sync::ViewSpec& x, const sync::ViewSpec& y) {
    return x.View == y.View && x.Hashes == y.Hashes && x.Paths == y.Paths && x.From == y.From && y.Key.empty();
  });
}

void CheckIntro(const sync::Introduction& in) {
  Expect(!in.Addrs.empty(), "a connect without an address is answered, not punched");
  auto [again, err] = sync::ParseIntroduction(IntroDict(in));
  Expect(!err && SameIntro(in, again), "an introduction written again reads the same");
}

void CheckViews(const std::vector<sync::ViewSpec>& views) {
  auto text = sync::EncodeViews(views);
  Expect(text.has_value(), "views encode");
  auto again = sync::ParseViews(*text);
  Expect(again.has_value() && SameViews(views, *again), "encoded views read back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string in;
  {
    zelt::fuzz::MemConn stream(zelt::fuzz::Bytes(data, size));
    wire::Conn from(stream);
    zelt::fuzz::MemConn kept("");
    wire::Conn to(kept);
    while (auto e = from.ReadExt()) {
      if (Wanted(*e)) (void)to.WriteExt(e->ID, e->Dict);
    }
    in = kept.written();
  }
  sync::ServerHooks hooks;
  std::mutex mu;
  std::vector<std::vector<std::string>> handed;  // what each rendezvous gave the relay
  hooks.OnConnect = [](const sync::Introduction& intro) -> base::Result<void> {
    CheckIntro(intro);
    return base::Ok();
  };
  hooks.OnRendezvous = [&](const std::string&, const std::vector<std::string>& addrs,
                       std::int64_t) -> base::Result<std::vector<std::string>> {
    std::lock_guard lock(mu);
    handed.push_back(addrs);
    return kRelayed;
  };
  hooks.OnPull = [](const std::string&, const std::string&, int, const std::string&) -> base::Result<void> {
    return base::Ok();
  };
  hooks.OnPullInline = [](const std::string&, const sync::PartReader& next) -> base::Result<void> {
    for (int i = 0; i < kMaxParts; ++i) {
      auto part = next();
      if (!part) return std::unexpected(part.error());
      if (!*part) return base::Ok();
    }
    return base::Errorf("too many parts");
  };
  hooks.OnQuery = [](const std::string&, const std::vector<sync::ViewSpec>& views, int,
                     const std::string&) -> std::expected<sync::PartialResult, sync::QueryError> {
    CheckViews(views);
    return std::unexpected(sync::QueryError{.Msg = "not run"});
  };
  hooks.OnEstimate = [](const std::string&, std::int64_t, std::int64_t) { return sync::Estimate{.Take = 1, .Seconds = 0.5}; };
  sync::ServerOptions opts;
  opts.Library = "fuzz";
  sync::Server s(nullptr, std::move(opts), std::move(hooks));

  std::string hs(wire::kProtocolHeader);
  hs.append(8, '\0');
  hs[wire::kExtensionByte] = static_cast<char>(wire::kExtensionBit);
  hs += sync::LibraryInfohash(s.Options().Library) + std::string(20, 'p');
  const std::string out = zelt::fuzz::Serve(s, hs + in, std::string(kRemote));

  // The relay's answers, in order, each the "connect" a rendezvous asked for.
  zelt::fuzz::MemConn back(out);
  wire::Conn w(back);
  Expect(w.ReadHandshake().has_value(), "the server answers the handshake");
  std::size_t relayed = 0;
  while (auto e = w.ReadExt()) {
    if (sync::TypeOf(e->Dict) != sync::kMsgConnect || !e->Dict.contains("node")) continue;
    auto [intro, err] = sync::ParseIntroduction(e->Dict);
    Expect(!err && intro.Addrs == kRelayed, "a rendezvous answer names the relay's addresses");
    ++relayed;
  }
  Expect(relayed <= handed.size(), "a rendezvous is answered at most once");
  // What the relay is handed is the peer's own list, the address it was seen
  // at in front unless the list holds it already.
  zelt::fuzz::MemConn again(in);
  wire::Conn r(again);
  std::size_t i = 0;
  while (auto e = r.ReadExt()) {
    if (e->ID == wire::kExtHandshakeID || sync::TypeOf(e->Dict) != sync::kMsgRendezvous || i >= handed.size()) continue;
    const std::vector<std::string> own = sync::introAddrs(e->Dict);
    const std::vector<std::string>& got = handed[i++];
    Expect(got.size() == own.size() || got.size() == own.size() + 1, "at most the seen address is added");
    Expect(std::equal(own.begin(), own.end(), got.end() - static_cast<std::ptrdiff_t>(own.size())),
           "the peer's addresses are handed on in order");
  }
  return 0;
}
