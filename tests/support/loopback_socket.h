#pragma once
// For tests: a plain TCP socket to a loopback port, the same few calls on
// POSIX and Winsock, for clients that must hold the socket itself (a small
// receive window, a TLS library on top, frames of their own).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zelt::testkit {

// A socket connected to 127.0.0.1:port, not inherited by children, or -1.
// A receive_buffer above 0 is set before the connection is made (so that
// the window offered is that small); an io_timeout above 0 bounds each
// blocking read and write.
int DialLoopback(std::uint16_t port, int receive_buffer = 0, std::chrono::milliseconds io_timeout = {});

// A socket connected from from_ip (an address of the loopback network, such
// as 127.0.0.2, which Windows and wine serve as Linux does) to
// 127.0.0.1:port, not inherited by children, or -1.
int DialLoopbackFrom(const std::string& from_ip, std::uint16_t port);

// A socket listening on ip:port alone (port 0: one the system picks, left in
// bound), not inherited by children, or -1.
int ListenOn(const std::string& ip, std::uint16_t port, std::uint16_t& bound);

// Accepts a connection that is already waiting on a listening socket and
// closes it: false when none waits.
bool AcceptNow(int listener);

// Closes a socket from DialLoopback.
void CloseSocket(int fd);

// Ends the sending side; reads go on.
void ShutdownWrite(int fd);

// One send or receive of up to n bytes (a write to a closed peer fails
// rather than raising a signal): the bytes moved, 0 at the end of the
// stream, or -1.
long SendSome(int fd, const char* data, std::size_t n);
long RecvSome(int fd, char* buf, std::size_t n);

// Whether fd has something to read (or its end) within wait.
bool Readable(int fd, std::chrono::milliseconds wait);

}  // namespace zelt::testkit
