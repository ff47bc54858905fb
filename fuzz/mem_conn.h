#pragma once
// A byte stream that reads the fuzzer's bytes and keeps what is written;
// a target that must answer what is written derives from it.

#include <algorithm>
#include <cstring>
#include <string>

#include "base/net/net.h"

namespace zelt::fuzz {

class MemConn : public base::net::Conn {
 public:
  explicit MemConn(std::string_view in) : in_(in) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    if (in_.empty()) return std::unexpected(base::Error("EOF", base::net::kEOF));
    const std::size_t n = std::min<std::size_t>(buf.size(), in_.size());
    std::memcpy(buf.data(), in_.data(), n);
    in_.remove_prefix(n);
    return n;
  }
  base::Result<void> Write(std::string_view data) override {
    out_.append(data);
    return base::Ok();
  }
  base::Result<void> Close() override { return base::Ok(); }
  void SetReadDeadline(base::net::TimePoint) override {}
  void SetWriteDeadline(base::net::TimePoint) override {}
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }

  const std::string& written() const { return out_; }

 protected:
  // Reads from in instead, which must outlive the reads.
  void reset(std::string_view in) { in_ = in; }

 private:
  std::string_view in_;
  std::string out_;
};

}  // namespace zelt::fuzz
