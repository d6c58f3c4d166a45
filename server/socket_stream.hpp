// A connection's socket as the connection loop sees it: non-blocking reads and
// writes, and readiness waits on the owning event loop.
#pragma once

#include <string>

#include "server/event_loop.hpp"

namespace http {

class SocketStream {
 public:
  static constexpr long kError = -1;
  static constexpr long kAgain = -2;

  SocketStream(EventLoop& loop, int fd);
  ~SocketStream() { close(); }
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  long read(char* p, std::size_t n);
  long write(const char* p, std::size_t n);
  IoWatch::Awaiter readable() { return watch_.readable(); }
  IoWatch::Awaiter writable() { return watch_.writable(); }
  EventLoop::SleepAwaiter sleep(std::chrono::milliseconds d) { return loop_.sleep(d); }
  void shutdown_write();
  // Reads away, without waiting, up to `max` bytes already queued.
  void drain(std::size_t max);
  void close();
  // The peer as "address:port" ("[v6]:port" for IPv6 peers).
  std::string peer() const;

 private:
  EventLoop& loop_;
  IoWatch watch_;
  bool drained_ = false;
};

class Router;
// Starts serving an accepted socket on `loop`, the calling thread's loop.
void serve_socket(EventLoop& loop, int fd, const Router& router);

// Formats a socket address as "1.2.3.4:5" or "[::1]:5"; IPv4-mapped IPv6
// addresses show as IPv4.
std::string format_address(const void* sockaddr);

}  // namespace http
