// The server: a listening socket, one event loop per usable CPU (within the
// cgroup's CPU quota), and the accept loop on the calling thread handing
// connections to the loops in turn.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/http/router.hpp"
#include "server/process/engine.hpp"
#include "server/process/listener.hpp"
#include "server/process/sizing.hpp"

namespace process {

class Server {
 public:
  // `head_memory`: what request heads may take beyond each connection's first
  // block, over all loops; by default `head_memory_for` this process.
  explicit Server(const http::Router& router,
                  std::optional<std::size_t> head_memory = std::nullopt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket; returns the failure message.
  std::optional<std::string> listen(std::string_view address);
  // Serves on `loops` event loops (0: `loop_count` for this process's CPUs
  // within its cgroup's quota, `cpus_within_quota`) until the accept loop
  // fails, returning its failure, or until `stop`, returning nothing. A loop that cannot be set up
  // (no descriptor, thread or memory for it) is a failure too, returned before anything is
  // accepted. The loops run `engine`, or the one `choose_engine` picks; io_uring falls back to
  // epoll where the kernel refuses it.
  std::optional<std::string> serve(std::size_t loops = 0,
                                   std::optional<Engine> engine = std::nullopt);
  // Thread-safe; `serve` returns soon after.
  void stop();

  std::uint16_t port() const { return listener_.port; }
  // The engine serving; valid once `serve` has started its loops.
  Engine engine() const { return engine_.load(std::memory_order_acquire); }

 private:
  void hand_off(std::span<const int> fds);
  std::optional<std::string> start_loops(std::size_t count, Engine engine);
  std::optional<std::string> make_loops(std::size_t count, Engine engine);

  const http::Router& router_;
  std::optional<std::size_t> head_memory_;
  io::ShareBounds share_bounds_;
  Listener listener_;
  std::vector<std::unique_ptr<io::Loop>> loops_;
  std::atomic<Engine> engine_{Engine::epoll};
  std::vector<std::thread> threads_;
  std::size_t next_loop_ = 0;
  std::vector<std::vector<int>> picked_;  // hand_off's sockets per loop, kept for reuse
  std::atomic<bool> stopping_{false};
  // Orders serve's close of the listening socket against stop's shutdown of it.
  std::mutex listener_mutex_;
};

}  // namespace process
