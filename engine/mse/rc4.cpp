#include "engine/mse/rc4.h"

#include <openssl/crypto.h>

#include <utility>

namespace kestrune::mse {

RC4::RC4(std::string_view key) {
  for (int i = 0; i < 256; ++i) s_[i] = static_cast<std::uint8_t>(i);
  std::uint8_t j = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    j = static_cast<std::uint8_t>(j + s_[i] + static_cast<std::uint8_t>(key[i % key.size()]));
    std::swap(s_[i], s_[j]);
  }
}

RC4::~RC4() {
  OPENSSL_cleanse(s_.data(), s_.size());
  OPENSSL_cleanse(&i_, 1);
  OPENSSL_cleanse(&j_, 1);
}

void RC4::Discard(std::size_t n) {
  std::uint8_t i = i_, j = j_;
  for (; n > 0; --n) {
    i = static_cast<std::uint8_t>(i + 1);
    j = static_cast<std::uint8_t>(j + s_[i]);
    std::swap(s_[i], s_[j]);
  }
  i_ = i;
  j_ = j;
}

void RC4::Apply(std::span<char> data) {
  std::uint8_t i = i_, j = j_;
  for (char& c : data) {
    i = static_cast<std::uint8_t>(i + 1);
    j = static_cast<std::uint8_t>(j + s_[i]);
    std::swap(s_[i], s_[j]);
    c = static_cast<char>(static_cast<std::uint8_t>(c) ^ s_[static_cast<std::uint8_t>(s_[i] + s_[j])]);
  }
  i_ = i;
  j_ = j;
}

}  // namespace kestrune::mse
