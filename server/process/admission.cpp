#include "server/process/admission.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>

#include "server/io/socket.hpp"

namespace process {
namespace {

// Peers in a listening socket's accept queue: Linux reports its length in
// the TCP_INFO of a listening socket as `tcpi_unacked`.
std::size_t accept_queue_length(int listen_fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(listen_fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_unacked;
}

double mib(std::uint64_t bytes) {
  return static_cast<double>(bytes) / (1 << 20);
}

}  // namespace

MemoryMarks memory_marks(std::uint64_t limit, std::size_t loops, std::uint64_t head_growth) {
  std::uint64_t step = limit / 16;
  MemoryMarks m;
  // Room for each loop to let a head through, as it does whatever the room
  // when it holds no growth; but no more than an eighth, so that many loops
  // under a small limit still take connections.
  std::uint64_t heads = head_growth * std::max<std::size_t>(loops, 1);
  m.keep = std::max(step, std::min(heads, limit / 8));
  m.hold = m.keep + step;
  m.resume = m.hold + step;
  return m;
}

std::size_t idle_to_shed(std::size_t waiting, std::uint64_t room, const MemoryMarks& marks,
                         std::uint64_t idle_cost) {
  if (waiting == 0 || room >= marks.resume) return 0;
  std::uint64_t for_room = (marks.resume - room) / std::max<std::uint64_t>(idle_cost, 1) + 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(for_room, 3 * std::uint64_t{waiting}));
}

Admission::Admission(Read read, void* read_context, const Loops& loops, std::uint64_t head_growth,
                     std::string bound)
    : read_(read),
      read_context_(read_context),
      loops_(loops),
      head_growth_(head_growth),
      bound_(std::move(bound)) {}

void Admission::tell_short(void* admission) {
  static_cast<Admission*>(admission)->short_.store(true, std::memory_order_relaxed);
}

void Admission::measure(std::size_t waiting) {
  short_.store(false, std::memory_order_relaxed);
  accepted_ = 0;
  last_ = read_(read_context_);
  read_at_ = Clock::now();
  marks_ = memory_marks(last_.limit, loops_.size(), head_growth_);
  std::uint64_t room = last_.room();
  if (!holding_ && room < marks_.hold) holding_ = true;
  if (holding_ && room >= marks_.resume) holding_ = false;

  std::size_t n = std::max<std::size_t>(loops_.size(), 1);
  std::uint64_t above = room > marks_.keep ? room - marks_.keep : 0;
  std::uint64_t each = above / n;
  std::size_t shed = holding_ ? idle_to_shed(waiting, room, marks_, kIdleCost) : 0;
  std::size_t shed_each = (shed + n - 1) / n;
  for (const auto& loop : loops_) {
    std::uint64_t limit = loop->memory_held() + each;
    loop->limit_memory(static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX)),
                       shed_each);
  }
}

bool Admission::admit() {
  if (accepted_ >= kReadAfter || Clock::now() - read_at_ >= kReadEvery) measure();
  return !holding_;
}

int Admission::wait_ms() const {
  bool tight = holding_ || short_.load(std::memory_order_relaxed) || last_.room() < marks_.resume;
  return static_cast<int>(tight ? kHoldTick.count() : kQuietTick.count());
}

void Admission::hold(int listen_fd, const std::atomic<bool>& stop) {
  while (holding_ && !stop.load(std::memory_order_acquire)) {
    log_held_back();
    // The listening socket is watched for its end alone (POLLHUP comes
    // unasked): the connections queued on it are what waits.
    pollfd p{listen_fd, 0, 0};
    ::poll(&p, 1, static_cast<int>(kHoldTick.count()));
    if (stop.load(std::memory_order_acquire)) return;
    measure(accept_queue_length(listen_fd));
  }
}

void Admission::log_held_back() {
  auto held = throttle_.admit(io::LineThrottle::Clock::now());
  if (!held) return;
  std::size_t shed = 0;
  for (const auto& loop : loops_) shed += loop->idle_shed();
  char line[256];
  std::snprintf(line, sizeof line,
                "http: Accept held back: accept tcp %.100s: memory in use %.1f MiB of %.1f MiB; "
                "%zu idle connections closed since the last line",
                bound_.c_str(), mib(last_.used), mib(last_.limit), shed - shed_logged_);
  shed_logged_ = shed;
  try {
    io::server_log(line);
  } catch (const std::bad_alloc&) {
    // No memory for the line: holding back goes on all the same.
  }
}

}  // namespace process
