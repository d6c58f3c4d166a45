// The real server on a free loopback port, in this process, and a raw client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "server/router.hpp"
#include "server/server.hpp"

namespace http::testing {

class TestServer {
 public:
  explicit TestServer(const Router& router, std::size_t loops = 2,
                      std::string_view address = "127.0.0.1:0");
  ~TestServer();
  std::uint16_t port() const { return port_; }

 private:
  Server server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

using namespace std::chrono_literals;

class Client {
 public:
  explicit Client(std::uint16_t port, std::string_view host = "127.0.0.1");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  // False when the server has gone (reset or closed).
  bool send(std::string_view bytes);
  void shutdown_write();
  // Reads until at least `n` bytes arrived, the peer closed, or `timeout`.
  std::string read_at_least(std::size_t n, std::chrono::milliseconds timeout = 5000ms);
  // Reads until the peer closes or `timeout`; `closed()` tells which.
  std::string read_until_close(std::chrono::milliseconds timeout = 5000ms);
  // True once end of stream (or a reset) has been seen.
  bool closed() const { return eof_; }
  bool reset() const { return reset_; }
  // Waits up to `timeout` for end of stream without expecting data; returns
  // any bytes that came first.
  std::string wait_close(std::chrono::milliseconds timeout);
  int fd() const { return fd_; }

 private:
  bool read_some(std::chrono::milliseconds timeout, std::string& into);
  int fd_ = -1;
  bool eof_ = false;
  bool reset_ = false;
};

// Sends `request` on a new connection, shuts down the sending side and returns
// everything until the server closes.
std::string exchange_once(std::uint16_t port, std::string_view request);

}  // namespace http::testing
