#pragma once
// A node's public UDP mapping, learned from STUN servers: one Binding request
// per server, asked one after the other on the caller's task. Only a mapping
// that every answering server saw alike is reported as public, since only
// that one lets a third party reach the socket.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/net.h"

namespace kestrune::stun {

// The datagram socket a query runs on. A query owns its one read deadline
// while it runs, so two queries on one socket would take each other's answers.
class Socket {
 public:
  virtual ~Socket() = default;
  // The next datagram from anyone, within the read deadline.
  virtual base::Result<base::net::Datagram> ReadFrom(std::span<char> buf) = 0;
  // base::net::kNoDeadline removes the deadline.
  virtual base::Result<void> SetReadDeadline(base::net::TimePoint t) = 0;
  virtual base::Result<std::size_t> WriteTo(std::string_view data, const base::net::UdpAddr& to) = 0;
};

// A plain UDP socket seen as a Socket; conn must outlive it.
class UdpSocket final : public Socket {
 public:
  explicit UdpSocket(base::net::UdpConn& conn) : conn_(conn) {}
  base::Result<base::net::Datagram> ReadFrom(std::span<char> buf) override { return conn_.ReadFrom(buf); }
  base::Result<void> SetReadDeadline(base::net::TimePoint t) override;
  base::Result<std::size_t> WriteTo(std::string_view data, const base::net::UdpAddr& to) override {
    return conn_.WriteTo(data, to);
  }

 private:
  base::net::UdpConn& conn_;
};

struct Discovery {
  std::optional<base::net::UdpAddr> Public;  // set when exactly one distinct mapping was seen
  std::vector<base::net::UdpAddr> Mappings;  // distinct, in the order first seen
  int Asked = 0;
  int Answered = 0;
  std::vector<base::Error> Errors;  // "server: cause", one per server that did not answer
};

// The mapped address that server (host:port, resolved as IPv4) sees for the
// socket, from one request sent once and the first matching success response
// from any sender within timeout. The socket's read deadline is removed again
// on every way out.
base::Result<base::net::UdpAddr> Query(Socket& socket, std::string_view server, std::chrono::nanoseconds timeout);

// Queries each server in order, each under timeout; an empty list asks
// Servers(). Never fails as a whole.
Discovery Discover(Socket& socket, std::vector<std::string> servers, std::chrono::nanoseconds timeout);

// The servers named in LIRSO_STUN_SERVERS, else the default ones.
std::vector<std::string> Servers();

}  // namespace kestrune::stun
