// The server: a listening socket, one event loop per usable CPU (within the
// cgroup's CPU quota), and the accept loop on the calling thread handing
// connections to the loops in turn.
#pragma once

#include <sys/resource.h>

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

namespace http {

// CPUs in this process's affinity mask (so taskset and container limits
// count), at least 1.
std::size_t usable_cpus();

// How many event loops to run on `cpus` usable CPUs under the soft open-file
// limit `soft_limit` (RLIM_INFINITY: no limit). One per CPU, but only as many
// as keep the server's own descriptors (the listening socket and two per
// loop) within a quarter of the limit, so that most of it stays for
// connections; never fewer than one.
std::size_t loop_count(std::size_t cpus, rlim_t soft_limit);

// The share of the memory the process may use that request heads may take
// beyond each connection's first block: a half. The other half stays for what
// grows with connections whatever they send (each one's input block, frame
// and, charged to a cgroup, its kernel socket buffers), for the loops' stacks,
// rings and allocator arenas, and for the program itself.
inline constexpr std::uint64_t kHeadShareDivisor = 2;
// Address space each event loop takes besides what is in use before it
// starts: its thread's stack and its allocator arena's reservation.
inline constexpr std::uint64_t kLoopAddressSpace = (8 + 64) << 20;

// The head memory of the whole server: its share of what is left of
// `memory` (what the process may use) beside `resident` (in use now), and,
// under an address-space limit `address_space` (0: none), of what is left of
// it beside `mapped` (mapped now) and the address space of `loops` loops.
std::size_t head_memory_for(std::uint64_t memory, std::uint64_t resident,
                            std::uint64_t address_space, std::uint64_t mapped, std::size_t loops);

class Server {
 public:
  // `head_memory`: what request heads may take beyond each connection's first
  // block, over all loops; by default `head_memory_for` this process.
  explicit Server(const Router& router, std::optional<std::size_t> head_memory = std::nullopt);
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

  const Router& router_;
  std::optional<std::size_t> head_memory_;
  ShareBounds share_bounds_;
  Listener listener_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<Engine> engine_{Engine::epoll};
  std::vector<std::thread> threads_;
  std::size_t next_loop_ = 0;
  std::vector<std::vector<int>> picked_;  // hand_off's sockets per loop, kept for reuse
  std::atomic<bool> stopping_{false};
  // Orders serve's close of the listening socket against stop's shutdown of it.
  std::mutex listener_mutex_;
};

}  // namespace http
