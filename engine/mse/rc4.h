#pragma once
// RC4, which BitTorrent's encryption handshake needs and nothing else: kept
// here so that no legacy cipher module has to ship with the program.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestrune::mse {

class RC4 {
 public:
  // The key schedule of a 1 to 256 byte key.
  explicit RC4(std::string_view key);
  ~RC4();
  RC4(const RC4&) = delete;
  RC4& operator=(const RC4&) = delete;

  // Advances the keystream by n bytes without using them.
  void Discard(std::size_t n);
  // XORs data with the next keystream bytes, in place.
  void Apply(std::span<char> data);

 private:
  std::array<std::uint8_t, 256> s_;
  std::uint8_t i_ = 0, j_ = 0;
};

}  // namespace kestrune::mse
