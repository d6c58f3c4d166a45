// The root coroutine of one connection, the same over either engine. It
// starts at once and frees its own frame when the connection ends.
#pragma once

#include <unistd.h>

#include <coroutine>
#include <exception>

#include "server/conn/conn.hpp"
#include "server/conn/loop_context.hpp"
#include "server/io/loop_core.hpp"
#include "server/io/task.hpp"

namespace conn {

namespace detail {
// Gives a coroutine its own handle without suspending it.
struct ThisCoroutine {
  std::coroutine_handle<> handle;
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) noexcept {
    handle = h;
    return false;  // carry on at once
  }
  std::coroutine_handle<> await_resume() const noexcept { return handle; }
};
}  // namespace detail

// Everything a connection needs lives in this frame: the stream, the
// connection state and the link that lets the loop destroy the frame when it
// stops (what the kernel may still touch, the io_uring loop keeps in records
// of its own). The loop, and the context it owns, outlive every connection;
// the parameters are taken by value or refer to the loop. The context is
// the loop's (LoopCore::shared): a parameter for it would cost every
// connection a word of its frame.
template <class Stream, class Loop>
io::Detached run_connection_root(Loop& loop, int fd) {
  // Until the stream holds it, the socket is closed here should the stream
  // not be made (the io_uring loop may need memory for its record).
  struct Unowned {
    int fd;
    ~Unowned() {
      if (fd >= 0) ::close(fd);
    }
  } unowned{fd};
  Stream io(loop, fd);
  unowned.fd = -1;
  // The link and what takes it out of the loop's list, in one: a reference
  // from one to the other would cost every idle connection a word.
  struct Linked {
    Loop& loop;
    io::LiveLink link;
    ~Linked() {
      if (link.prev != nullptr) loop.unlink(link);
    }
  } linked{loop, {}};
  linked.link.root = co_await detail::ThisCoroutine{};
  io.attach(linked.link);
  loop.link(linked.link);
  Connection<Stream> conn(io, static_cast<LoopContext&>(loop.shared()));
  co_await conn.run();
}

// Starts serving `fd` on `loop`. When there is no memory for the connection's
// frame (or its stream), the socket is closed at once: that connection fails,
// the loop carries on. Otherwise an exception ends the connection inside its
// coroutine (see `Detached`).
template <class Stream, class Loop>
void start_connection(Loop& loop, int fd) noexcept {
  try {
    run_connection_root<Stream>(loop, fd);
  } catch (...) {
    ::close(fd);
    io::log_connection_failure(std::current_exception());
  }
}

}  // namespace conn
