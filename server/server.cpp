#include "server/server.hpp"

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

#include "server/engine.hpp"

namespace http {
std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

Server::Server(const Router& router) : router_(router) {}

Server::~Server() {
  stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  if (listener_.fd >= 0) ::close(listener_.fd);
}

std::optional<std::string> Server::listen(std::string_view address) {
  return open_listener(address, listener_);
}

// The loop with the fewest connections takes the socket, so long-lived
// connections spread evenly; among equally loaded loops one that is awake is
// preferred, since waking a sleeping thread costs more than a short
// connection's whole exchange. The scan starts after the last pick, so ties
// rotate.
void Server::hand_off(int fd) {
  std::size_t n = loops_.size();
  std::size_t pick = next_loop_;
  std::size_t best_load = SIZE_MAX;
  bool best_awake = false;
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t i = (next_loop_ + k) % n;
    std::size_t load = loops_[i]->load();
    bool awake = !loops_[i]->sleeping();
    if (load < best_load || (load == best_load && awake && !best_awake)) {
      pick = i;
      best_load = load;
      best_awake = awake;
    }
  }
  loops_[pick]->post(fd);
  next_loop_ = (pick + 1) % n;
}

std::optional<std::string> Server::serve(std::size_t loops, std::optional<Engine> engine) {
  if (loops == 0) loops = usable_cpus();
  add_loops(loops, choose_engine(engine));
  for (auto& loop : loops_) threads_.emplace_back([l = loop.get()] { l->run(); });

  auto failure = accept_loop(
      listener_, [this](int fd) { hand_off(fd); }, stopping_);
  {
    std::lock_guard lock(listener_mutex_);
    ::close(listener_.fd);
    listener_.fd = -1;
  }
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  loops_.clear();
  return failure;
}

// A ring the kernel refuses part-way (a locked-memory limit, say) leaves the
// whole server on epoll: every loop runs the same engine.
void Server::add_loops(std::size_t count, Engine engine) {
  try {
    for (std::size_t i = 0; i < count; ++i) loops_.push_back(make_loop(engine, router_));
  } catch (const std::system_error&) {
    if (engine == Engine::epoll) throw;
    loops_.clear();
    engine = Engine::epoll;
    for (std::size_t i = 0; i < count; ++i) loops_.push_back(make_loop(engine, router_));
  }
  engine_.store(engine, std::memory_order_release);
}

void Server::stop() {
  if (stopping_.exchange(true)) return;
  // Wakes the accept loop blocked in accept4.
  std::lock_guard lock(listener_mutex_);
  if (listener_.fd >= 0) ::shutdown(listener_.fd, SHUT_RDWR);
}

}  // namespace http
