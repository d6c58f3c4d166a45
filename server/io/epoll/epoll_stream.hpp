// A connection's socket as the connection loop sees it: non-blocking reads and
// writes, and readiness waits on the owning event loop.
#pragma once

#include <string>

#include "server/io/epoll/epoll_loop.hpp"
#include "server/io/stream.hpp"

namespace io {

class EpollStream {
 public:
  static constexpr long kError = -1;
  static constexpr long kAgain = -2;

  EpollStream(EpollLoop& loop, int fd);
  ~EpollStream() { close(); }
  EpollStream(const EpollStream&) = delete;
  EpollStream& operator=(const EpollStream&) = delete;

  long read(char* p, std::size_t n);
  long write(const char* p, std::size_t n);
  IoWatch::Awaiter readable() {
    watch();
    return watch_.readable();
  }
  IoWatch::Awaiter writable() {
    watch();
    return watch_.writable();
  }
  struct IdleAwaiter {
    EpollStream& s;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept {
      s.watch_.waiter = h;
      s.watch_.wanted = EPOLLIN | EPOLLRDHUP;
      s.loop_.begin_idle(s.link_);
    }
    bool await_resume() const noexcept { return LoopCore::end_idle(s.link_); }
  };
  IdleAwaiter wait_idle() {
    watch();
    return {*this};
  }
  // The connection's place in the loop's list, through which the loop ends
  // an idle wait (`wait_idle`).
  void attach(LiveLink& link) {
    link_ = &link;
    link.waiter = &watch_.waiter;
    link.fd = watch_.fd;
  }
  EpollLoop::SleepAwaiter sleep(std::chrono::milliseconds d) { return loop_.sleep(d); }
  EpollLoop::YieldAwaiter yield() { return loop_.yield(); }
  void shutdown_write();
  // Reads away, without waiting, up to `max` bytes already queued.
  void drain(std::size_t max);
  void close();
  // The peer as "address:port" ("[v6]:port" for IPv6 peers).
  std::string peer() const;

 private:
  // The socket joins the loop's epoll set only when it first has to wait: a
  // short connection whose request is already there never needs it.
  // Should joining fail, the socket reads and writes as broken from then on,
  // rather than waiting for an event that cannot come.
  void watch() {
    if (watched_) return;
    watched_ = loop_.add(watch_);
    broken_ = !watched_;
  }

  EpollLoop& loop_;
  IoWatch watch_;
  LiveLink* link_ = nullptr;
  bool watched_ = false;
  bool found_empty_ = false;
  bool broken_ = false;
};
static_assert(Stream<EpollStream>);

}  // namespace io
