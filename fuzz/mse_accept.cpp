// The encrypted-handshake responder, reading one byte per call. The first
// byte picks what the rest is:
//   even: the initiator's bytes as they come, the first 20 already sniffed;
//   odd:  a scripted initiator of a fixed key sends its key, PadA of rest[0]
//         bytes and req1, the request for the infohash rest[1] picks (the
//         last choice is one no one serves), then the rest under its RC4
//         stream: VC, what it offers, PadC, IA and what follows.
// The responder reads no more than the handshake allows, and what it accepts
// hands back the initial payload as sent.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/mse/mse.h"
#include "engine/mse/rc4.h"
#include "fuzz/fuzz.h"
#include "fuzz/mem_conn.h"

using namespace kestrune;
using zelt::fuzz::Expect;

namespace {

const std::vector<std::string> kServed{"served infohash 20 b", "another infohash 20b"};
const std::string kUnserved = "unserved infohash 20";
constexpr std::size_t kMostRead = mse::kKeySize + mse::kReq1Window + 20 + 14 + mse::kMaxPad + 2 + mse::kMaxIA;

std::string Sha1(std::initializer_list<std::string_view> parts) {
  std::string in;
  for (auto p : parts) in.append(p);
  std::string out(20, '\0');
  unsigned n = 0;
  Expect(EVP_Digest(in.data(), in.size(), reinterpret_cast<unsigned char*>(out.data()), &n, EVP_sha1(), nullptr) == 1,
         "sha1");
  return out;
}

// base^exp mod P, 96 bytes big-endian.
std::string ModExp(const BIGNUM* base, const BIGNUM* exp) {
  static BIGNUM* p = [] {
    BIGNUM* b = nullptr;
    BN_hex2bn(&b, std::string(mse::kPrimeHex).c_str());
    return b;
  }();
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* r = BN_new();
  Expect(BN_mod_exp(r, base, exp, p, ctx) == 1, "modexp");
  std::string out(mse::kKeySize, '\0');
  BN_bn2binpad(r, reinterpret_cast<unsigned char*>(out.data()), mse::kKeySize);
  BN_free(r);
  BN_CTX_free(ctx);
  return out;
}

BIGNUM* Private() {
  static BIGNUM* x = [] {
    const std::string bytes(20, '\x5a');
    return BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), 20, nullptr);
  }();
  return x;
}

// The initiator: one byte per read; a scripted one writes what follows its
// key once the responder's key has been written.
class Initiator final : public zelt::fuzz::MemConn {
 public:
  Initiator(std::string in, bool scripted, std::string_view plan)
      : MemConn(""), in_(std::move(in)), scripted_(scripted), plan_(plan) {}

  base::Result<std::size_t> Read(std::span<char> buf) override {
    if (buf.empty() || at_ == in_.size()) return MemConn::Read(buf);
    buf[0] = in_[at_++];
    ++read_;
    return 1;
  }
  base::Result<void> Write(std::string_view data) override {
    if (writes_.empty() && scripted_ && data.size() >= mse::kKeySize) Follow(data.substr(0, mse::kKeySize));
    writes_.emplace_back(data);
    return MemConn::Write(data);
  }

  std::size_t read() const { return read_; }
  const std::vector<std::string>& writes() const { return writes_; }
  // The plaintext the scripted initiator sent under its stream, and its RC4
  // keys' infohash; empty before the responder's key.
  const std::string& plain() const { return plain_; }
  const std::string& secret() const { return s_; }
  const std::string& skey() const { return skey_; }

 private:
  void Follow(std::string_view yb) {
    BIGNUM* y = BN_bin2bn(reinterpret_cast<const unsigned char*>(yb.data()), static_cast<int>(yb.size()), nullptr);
    s_ = ModExp(y, Private());
    BN_free(y);
    std::string_view plan = plan_;
    const std::size_t pad_a = plan.empty() ? 0 : static_cast<unsigned char>(plan[0]);
    const std::size_t pick = plan.size() < 2 ? 0 : static_cast<unsigned char>(plan[1]) % (kServed.size() + 1);
    plan.remove_prefix(std::min<std::size_t>(2, plan.size()));
    skey_ = pick < kServed.size() ? kServed[pick] : kUnserved;
    std::string hidden = Sha1({"req2", skey_});
    const std::string req3 = Sha1({"req3", s_});
    for (std::size_t i = 0; i < 20; ++i) hidden[i] ^= req3[i];
    plain_ = std::string(plan);
    std::string enc = plain_;
    mse::RC4 a(Sha1({"keyA", s_, skey_}));
    a.Discard(mse::kDiscard);
    a.Apply(enc);
    in_ += std::string(pad_a, '\0') + Sha1({"req1", s_}) + hidden + enc;
  }

  std::string in_;
  bool scripted_;
  std::string_view plan_;
  std::size_t at_ = 0, read_ = 0;
  std::vector<std::string> writes_;
  std::string plain_, s_, skey_;
};

std::string PublicKey() {
  BIGNUM* g = BN_new();
  BN_set_word(g, mse::kGenerator);
  std::string y = ModExp(g, Private());
  BN_free(g);
  return y;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = zelt::fuzz::Bytes(data + 1, size - 1);
  const bool scripted = (data[0] & 1) != 0;
  static const std::string ya = PublicKey();
  std::string sniffed;
  std::unique_ptr<Initiator> owned;
  if (scripted) {
    owned = std::make_unique<Initiator>(ya, true, rest);
  } else {
    sniffed = std::string(rest.substr(0, 20));
    owned = std::make_unique<Initiator>(std::string(rest.substr(sniffed.size())), false, "");
  }
  Initiator* peer = owned.get();
  std::unique_ptr<base::net::Conn> conn = std::move(owned);
  auto a = mse::Accept(conn, sniffed, [] { return kServed; });
  Expect(peer->read() + sniffed.size() <= kMostRead, "the handshake reads a bounded amount");
  if (!a) {
    Expect(conn != nullptr, "a failed handshake leaves the stream with the caller");
    return 0;
  }
  Expect(std::find(kServed.begin(), kServed.end(), a->infohash) != kServed.end(), "a served infohash is accepted");
  if (!scripted) return 0;
  Expect(a->infohash == peer->skey(), "the infohash the initiator asked for");
  // VC (8), provide (4), PadC length (2), PadC, IA length (2), IA.
  const std::string& p = peer->plain();
  const std::size_t pad_c = (static_cast<unsigned char>(p[12]) << 8) | static_cast<unsigned char>(p[13]);
  const std::size_t ia_len = (static_cast<unsigned char>(p[14 + pad_c]) << 8) | static_cast<unsigned char>(p[15 + pad_c]);
  const std::string ia = p.substr(16 + pad_c, ia_len);
  Expect(ia.size() == ia_len, "the whole IA was read");
  // The responder's second write, its reply: VC and one offered method.
  mse::RC4 b(Sha1({"keyB", peer->secret(), peer->skey()}));
  b.Discard(mse::kDiscard);
  Expect(peer->writes().size() == 2 && peer->writes()[1].size() >= 14, "the responder replied");
  std::string reply = peer->writes()[1];
  b.Apply(reply);
  const unsigned provide = static_cast<unsigned char>(p[11]);
  const unsigned select = static_cast<unsigned char>(reply[11]);
  Expect(reply.substr(0, 8) == mse::kVC && (select == mse::kProvideRC4 || select == mse::kProvidePlaintext) &&
             (provide & select) != 0,
         "the reply selects a method that was offered");
  std::string got(ia.size(), '\0');
  if (!got.empty()) {
    auto r = base::net::ReadFull(*a->conn, got);
    Expect(r.has_value() && got == ia, "the initial payload comes first, as sent");
  }
  return 0;
}
