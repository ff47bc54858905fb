#pragma once
// For tests: a plain TCP connection to a loopback port, for requests a
// client library would not send as written (stalled heads, odd paths, a Host
// of another name) and for reading exactly what came back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelt::testkit {

class RawConn {
 public:
  // A receive_buffer above 0 offers that small a window, so that a server
  // writing to it is held back.
  explicit RawConn(std::uint16_t port, int receive_buffer = 0);
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  void ShutdownWrite();
  void Close();

  bool Send(std::string_view s);
  // Reads until the input holds pattern; false on end of stream or after 10 s.
  bool ReadUntil(std::string_view pattern);
  bool ReadAtLeast(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10));
  // True once the server has closed the connection (within the wait).
  bool WaitClosed(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Removes and returns the first n bytes read.
  std::string Take(std::size_t n);
  const std::string& input() const { return in_; }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string in_;
};

// One reply read off a connection.
struct RawReply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  // The first value of a header (name matched without case), "" when absent.
  std::string Header(std::string_view name) const;
};

// Sends request (which should ask for "Connection: close") on a fresh
// connection and reads the reply until the server closes; status 0 when none
// came within 10 s.
RawReply RawExchange(std::uint16_t port, std::string_view request);

}  // namespace zelt::testkit
