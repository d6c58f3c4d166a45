// One epoll event loop per thread. Descriptors are registered once,
// edge-triggered for input and output; a coroutine that met EAGAIN parks on
// its descriptor's `IoWatch` and is resumed by the next edge. The loop also
// runs the 500 ms timers of delayed closes and starts the connections that the
// accept thread hands over.
#pragma once

#include <sys/epoll.h>

#include <coroutine>
#include <cstdint>
#include <optional>
#include <string>

#include "server/io/loop_core.hpp"

namespace io {

class EpollLoop;

struct IoWatch {
  int fd = -1;
  std::coroutine_handle<> waiter;
  std::uint32_t wanted = 0;
  // Kept up to date by the loop on every event, waited for or not, so a
  // reader can tell whether a read could find anything new.
  bool input_event = true;  // input or a hang-up reported since the last read
  bool hung_up = false;     // the peer's end of stream or an error was reported

  struct Awaiter {
    IoWatch& w;
    std::uint32_t events;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept {
      w.waiter = h;
      w.wanted = events;
    }
    void await_resume() const noexcept {}
  };
  Awaiter readable() { return {*this, EPOLLIN | EPOLLRDHUP}; }
  Awaiter writable() { return {*this, EPOLLOUT}; }
};

class EpollLoop final : public LoopBase<EpollLoop> {
 public:
  // Takes no descriptor yet: `open` does, so that a loop the process has no
  // room for is a failure to report, not an exception.
  explicit EpollLoop(StartFn start);
  ~EpollLoop() override;
  EpollLoop(const EpollLoop&) = delete;
  EpollLoop& operator=(const EpollLoop&) = delete;

  // Creates the epoll and wake-up descriptors; on failure returns the call and
  // the error, e.g. "epoll_create1: too many open files", and holds nothing.
  std::optional<std::string> open();

  // Runs until `stop`; on return every connection it owned is closed.
  void run() override;

  bool add(IoWatch& w);

 private:
  int wait(epoll_event* events, int capacity);
  int next_timeout() const;

  int epoll_fd_ = -1;
};

}  // namespace io
