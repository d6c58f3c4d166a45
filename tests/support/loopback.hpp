// The real server on a free loopback port, in this process, and a raw client.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/http/router.hpp"
#include "server/process/engine.hpp"
#include "server/process/server.hpp"

namespace process {
// gtest prints parameters with this, found beside the type: "epoll", "io_uring".
inline void PrintTo(Engine engine, std::ostream* os) {
  *os << engine_name(engine);
}
}  // namespace process

namespace tests {

// Every engine the socket-level tests run on: every engine of this build
// (engines()); on one the kernel refuses here, the tests skip.
const std::vector<process::Engine>& test_engines();
// For value-parametrized test names: "epoll", "io_uring".
std::string engine_test_name(const ::testing::TestParamInfo<process::Engine>& info);
// Skips the running test when `engine` cannot run here.
#define SKIP_UNLESS_AVAILABLE(engine)                                             \
  do {                                                                            \
    if (!::process::engine_available(engine))                                     \
      GTEST_SKIP() << ::process::engine_name(engine) << " is not available here"; \
  } while (0)

// A test run once per engine.
class EngineTest : public ::testing::TestWithParam<process::Engine> {
 protected:
  void SetUp() override { SKIP_UNLESS_AVAILABLE(GetParam()); }
};
#define INSTANTIATE_FOR_ENGINES(suite) \
  INSTANTIATE_TEST_SUITE_P(Engines, suite, ::testing::ValuesIn(test_engines()), engine_test_name)

class TestServer {
 public:
  // `head_memory`: what heads may take beyond their first blocks, over all
  // loops; by default the server's own share of this process's memory.
  explicit TestServer(const http::Router& router, std::size_t loops = 2,
                      std::string_view address = "127.0.0.1:0",
                      process::Engine engine = process::Engine::epoll,
                      std::optional<std::size_t> head_memory = std::nullopt);
  TestServer(const http::Router& router, std::size_t loops, process::Engine engine)
      : TestServer(router, loops, "127.0.0.1:0", engine) {}
  ~TestServer();
  std::uint16_t port() const { return port_; }
  // The engine serving: io_uring only where it is available.
  process::Engine engine() const { return engine_; }

 private:
  process::Server server_;
  process::Engine engine_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Descriptors of this process (or of `pid`) whose link reads `target`, such
// as "anon_inode:[io_uring]".
int count_descriptors(std::string_view target, int pid = 0);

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

}  // namespace tests
