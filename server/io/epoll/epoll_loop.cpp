#include "server/io/epoll/epoll_loop.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "server/io/socket.hpp"
#include "server/io/socket_calls.hpp"

namespace io {

EpollLoop::EpollLoop(StartFn start) : LoopBase(start) {}

std::optional<std::string> EpollLoop::open() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return "epoll_create1: " + error_text(errno);
  auto failure = queue_.open_wake_up();
  if (!failure) {
    // Edge-triggered: every write to the wake-up descriptor is a new edge.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.ptr = nullptr;  // the wake-up descriptor
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, queue_.wake_fd(), &ev) != 0)
      failure = "epoll_ctl: " + error_text(errno);
  }
  if (failure) {
    queue_.close_wake_up();
    ::close(epoll_fd_);
    epoll_fd_ = -1;
  }
  return failure;
}

EpollLoop::~EpollLoop() {
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

bool EpollLoop::add(IoWatch& w) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &w;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, w.fd, &ev) == 0;
}

int EpollLoop::next_timeout() const {
  if (!ready_.empty()) return 0;
  if (timers_.empty()) return -1;
  auto left = timers_.next_due() - TimerQueue::Clock::now();
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

// Announces sleep and blocks in one call, which returns at once when events
// are ready: looking without blocking first costs a second system call per
// wake-up at a light rate. It does not busy-poll before blocking: at a fixed
// request rate polling after activity costs CPU for every request, and gains
// no keep-alive throughput the benchmark can tell from noise (bench
// scenarios (a) and (f); the figures are in bench/README.md).
int EpollLoop::wait(epoll_event* events, int capacity) {
  int timeout = next_timeout();
  if (timeout != 0 && (note_held() || !queue_.may_sleep())) timeout = 0;
  int n = wait_events(epoll_fd_, events, capacity, timeout);
  queue_.awake();
  return n;
}

void EpollLoop::run() {
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  while (!stopping_) {
    take_note_before_wait();
    int n = wait(events, kBatch);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (incoming()) take_incoming();
    for (int i = 0; i < n; ++i) {
      auto* w = static_cast<IoWatch*>(events[i].data.ptr);
      if (w == nullptr) continue;  // the wake-up; the queue was looked at above
      std::uint32_t ev = events[i].events;
      if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) w->input_event = true;
      if (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) w->hung_up = true;
      // A resumed coroutine may end and free its watch: touch nothing after.
      // No later event of this batch can point at that watch: epoll reports
      // a descriptor at most once per wait, a coroutine ends only its own
      // connection, and a socket closed before the wait left the set with
      // its pending events. New sockets start only in `take_incoming`.
      if (w->waiter && (ev & (w->wanted | EPOLLERR | EPOLLHUP))) {
        auto h = w->waiter;
        w->waiter = {};
        h.resume();
      }
    }
    act_on_note();
    run_timers_and_ready();
#if defined(__GLIBC__)
    if (burst_left()) malloc_trim(0);
#endif
  }
  end_connections();
}

}  // namespace io
