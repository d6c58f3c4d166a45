// A connection's socket on an io_uring loop, with the same face as
// `EpollStream`: reads copy from received buffers, writes queue bytes for
// the loop's next submission, and the waits park on the loop's record.
#pragma once

#include <string>

#include "server/io/stream.hpp"
#include "server/io/uring/uring_loop.hpp"

namespace io {

class UringStream {
 public:
  static constexpr long kError = -1;
  static constexpr long kAgain = -2;

  UringStream(UringLoop& loop, int fd) : loop_(loop), c_(&loop.add(fd)) {}
  ~UringStream() { close(); }
  UringStream(const UringStream&) = delete;
  UringStream& operator=(const UringStream&) = delete;

  long read(char* p, std::size_t n);
  // Takes at once as many of the bytes as the send queue has room for; the
  // loop sends them with its next submission, in order. A failed send shows
  // in the next write, and in the next read: the connection is over.
  long write(const char* p, std::size_t n);

  struct InputAwaiter {
    UringConn& c;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept {
      c.waiter = h;
      c.waits_output = false;
    }
    void await_resume() const noexcept {}
  };
  // After kAgain from `read`, which left the receive armed.
  InputAwaiter readable() { return {*c_}; }
  struct IdleAwaiter {
    UringStream& s;
    bool await_ready() const noexcept {
      const UringConn& c = *s.c_;
      return c.has_input() || c.input_ended || c.input_failed;
    }
    void await_suspend(std::coroutine_handle<> h) noexcept {
      s.c_->waiter = h;
      s.c_->waits_output = false;
      s.loop_.begin_idle(s.link_);
    }
    bool await_resume() const noexcept { return LoopCore::end_idle(s.link_); }
  };
  // As `readable`, between requests; also before anything was read, when no
  // receive is armed yet.
  IdleAwaiter wait_idle() {
    if (!c_->recv_armed) loop_.arm_recv(*c_);
    return {*this};
  }
  // The connection's place in the loop's list, through which the loop ends
  // an idle wait (`wait_idle`); its waiter is parked in the loop's record.
  void attach(LiveLink& link) {
    link_ = &link;
    link.waiter = &c_->waiter;
    link.fd = c_->fd;
  }
  struct OutputAwaiter {
    UringConn& c;
    // A full queue whose send is not submitted yet waits too: the loop
    // submits it before it blocks, and its completion resumes the writer.
    bool await_ready() const noexcept { return !c.send_pending(); }
    void await_suspend(std::coroutine_handle<> h) noexcept {
      c.waiter = h;
      c.waits_output = true;
    }
    void await_resume() const noexcept {}
  };
  // After kAgain from `write`: until the send in flight, or the one due to
  // go with the next submission, completes.
  OutputAwaiter writable() { return {*c_}; }
  UringLoop::SleepAwaiter sleep(std::chrono::milliseconds d) { return loop_.sleep(d); }
  UringLoop::YieldAwaiter yield() { return loop_.yield(); }
  void shutdown_write() {
    if (c_ != nullptr) loop_.shutdown_write(*c_);
  }
  // Up to `max` queued bytes are read away when the socket is closed, after
  // the last send: only then would unread bytes turn the close into a reset.
  void drain(std::size_t max) {
    if (c_ != nullptr) c_->drain_max = static_cast<std::uint32_t>(max);
  }
  void close() {
    if (c_ == nullptr) return;
    // The record goes back to the loop, and may serve another connection.
    if (link_ != nullptr) link_->waiter = nullptr;
    loop_.close(*c_);
    c_ = nullptr;
  }
  std::string peer() const;

 private:
  UringLoop& loop_;
  UringConn* c_;  // the loop's record; null once closed
  LiveLink* link_ = nullptr;
};
static_assert(Stream<UringStream>);

}  // namespace io
