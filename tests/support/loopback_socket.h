#pragma once
// For tests: a plain TCP socket to a loopback port, the same few calls on
// POSIX and Winsock, for clients that must hold the socket itself (a small
// receive window, a TLS library on top, frames of their own).

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zelt::testkit {

// A socket connected to 127.0.0.1:port, not inherited by children, or -1.
// A receive_buffer above 0 is set before the connection is made (so that
// the window offered is that small); an io_timeout above 0 bounds each
// blocking read and write.
int DialLoopback(std::uint16_t port, int receive_buffer = 0, std::chrono::milliseconds io_timeout = {});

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
