#include "server/process/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <system_error>

#include "server/conn/head_reader.hpp"
#include "server/io/buffer.hpp"
#include "server/io/log.hpp"
#include "server/io/socket.hpp"
#include "server/process/admission.hpp"
#include "server/process/engine.hpp"
#include "server/process/memory_gauge.hpp"

namespace process {
namespace {

// "serve tcp [::]:8090: event loop 2 of 4: epoll_create1: too many open files"
std::string loop_failure(const Listener& listener, std::size_t loop, std::size_t count,
                         const std::string& what) {
  return "serve tcp " + listener.bound + ": event loop " + std::to_string(loop + 1) + " of " +
         std::to_string(count) + ": " + what;
}

// The open-file limit from which the memory gauge keeps its files open.
constexpr rlim_t kLeastLimitForGauge = 64;

}  // namespace

Server::Server(const http::Router& router, std::optional<std::size_t> head_memory)
    : router_(router), head_memory_(head_memory) {}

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

// The loop with the fewest connections takes each socket, so long-lived
// connections spread evenly; among equally loaded loops one that is awake is
// preferred, since waking a sleeping thread costs more than a short
// connection's whole exchange, and a loop already given a socket of this
// batch counts as awake: it is woken once for all of them. The scan starts
// after the last pick, so ties rotate. Each loop then gets its share in one
// post.
void Server::hand_off(std::span<const int> fds) {
  std::size_t n = loops_.size();
  if (n == 1) {
    loops_[0]->post(fds);
    return;
  }
  try {
    picked_.resize(n);
  } catch (...) {
    // No memory to sort them by loop: the batch goes to one loop.
    loops_[next_loop_]->post(fds);
    next_loop_ = (next_loop_ + 1) % n;
    return;
  }
  for (int fd : fds) {
    std::size_t pick = next_loop_;
    std::size_t best_load = SIZE_MAX;
    bool best_awake = false;
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t i = (next_loop_ + k) % n;
      std::size_t load = loops_[i]->load() + picked_[i].size();
      bool awake = !picked_[i].empty() || !loops_[i]->sleeping();
      if (load < best_load || (load == best_load && awake && !best_awake)) {
        pick = i;
        best_load = load;
        best_awake = awake;
      }
    }
    try {
      picked_[pick].push_back(fd);
    } catch (...) {
      ::close(fd);  // no memory to hand it over: this connection fails
      io::log_connection_failure(std::current_exception());
      continue;
    }
    next_loop_ = (pick + 1) % n;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (picked_[i].empty()) continue;
    loops_[i]->post(picked_[i]);
    picked_[i].clear();
  }
}

// Every descriptor, thread and allocation that serving needs before its first
// accept. Loops already running when a later step fails are stopped by the
// caller, as at the end of serving.
std::optional<std::string> Server::start_loops(std::size_t count, Engine engine) {
  auto failure = make_loops(count, engine);
  Engine fallback = engines().front().engine;
  if (failure && engine != fallback) {
    // An engine the kernel refuses part-way (a locked-memory limit on
    // io_uring's rings, say) leaves the whole server on the default one:
    // every loop runs the same engine.
    loops_.clear();
    engine = fallback;
    failure = make_loops(count, engine);
  }
  if (failure) return failure;
  engine_.store(engine, std::memory_order_release);

  // A limit that the loops have used up would leave the accept loop backing
  // off for ever without serving anyone: better said at once. Nothing else in
  // the server process takes descriptors, so one free now is free for the
  // first connection.
  int spare = ::fcntl(listener_.fd, F_DUPFD_CLOEXEC, 0);
  if (spare < 0 && errno == EMFILE) {
    return "serve tcp " + listener_.bound + ": the open-file limit of " +
           std::to_string(open_file_soft_limit()) + " leaves no descriptor for a connection";
  }
  if (spare >= 0) ::close(spare);

  for (std::size_t i = 0; i < count; ++i) {
    try {
      threads_.emplace_back([l = loops_[i].get()] { l->run(); });
    } catch (const std::system_error& e) {
      return loop_failure(listener_, i, count, "thread: " + io::error_text(e.code().value()));
    } catch (const std::bad_alloc&) {
      return loop_failure(listener_, i, count, "thread: " + io::error_text(ENOMEM));
    }
  }
  return std::nullopt;
}

std::optional<std::string> Server::make_loops(std::size_t count, Engine engine) {
  try {
    loops_.reserve(count);
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::string why;
      auto loop = make_loop(engine, router_, share_bounds_, why);
      if (!loop) return loop_failure(listener_, i, count, why);
      loops_.push_back(std::move(loop));
    }
  } catch (const std::bad_alloc&) {
    return loop_failure(listener_, loops_.size(), count, io::error_text(ENOMEM));
  }
  return std::nullopt;
}

std::optional<std::string> Server::serve(std::size_t loops, std::optional<Engine> engine) {
  if (loops == 0) loops = loops_for_this_process();
  // Each loop has its share: no lock and no wake-up across threads on the
  // way of a request, and a loop's pages are its own allocator's. A loop
  // lets one head through while it holds no growth, whatever its share.
  share_bounds_ = share_bounds_for(loops, head_memory_);
  // The connections' memory against what the process may use, read by the
  // accept loop, which bounds each loop's share by it.
  std::optional<MemoryGauge> gauge;
  auto read_gauge = [](void* context) {
    auto& g = *static_cast<std::optional<MemoryGauge>*>(context);
    return g ? g->read() : MemoryReading{};
  };
  Admission admission(read_gauge, &gauge, loops_, io::Buffer::mapped_size(conn::kHeadBudget),
                      listener_.bound);
  share_bounds_.tell_short = &Admission::tell_short;
  share_bounds_.short_context = &admission;
  auto failure = start_loops(loops, choose_engine(engine));
  if (!failure) {
    // Its files stay open, so they are only opened where descriptors are
    // plenty: under a limit of a few dozen, connections are few enough that
    // what they hold is bounded by the share's growth bound alone.
    if (open_file_soft_limit() >= kLeastLimitForGauge)
      gauge.emplace(MemoryGauge::of_this_process());
    admission.measure();
    failure = accept_loop(
        listener_, [this](std::span<const int> fds) { hand_off(fds); }, stopping_, &admission);
  }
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

void Server::stop() {
  if (stopping_.exchange(true)) return;
  // Wakes the accept loop blocked in poll: accept4 then fails and it sees `stopping_`.
  std::lock_guard lock(listener_mutex_);
  if (listener_.fd >= 0) ::shutdown(listener_.fd, SHUT_RDWR);
}

}  // namespace process
