// The root coroutine of one connection, the same over either engine. It
// starts at once and frees its own frame when the connection ends.
#pragma once

#include <coroutine>

#include "server/conn.hpp"
#include "server/loop_core.hpp"
#include "server/router.hpp"
#include "server/task.hpp"

namespace http {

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
// of its own). The loop and the router outlive every connection; the
// parameters are taken by value or refer to those two.
template <class Stream, class Loop>
Detached run_connection_root(Loop& loop, int fd, const Router& router) {
  Stream io(loop, fd);
  LiveLink link;
  link.root = co_await detail::ThisCoroutine{};
  loop.link(link);
  struct Unlink {
    Loop& loop;
    LiveLink& link;
    ~Unlink() {
      if (link.prev != nullptr) loop.unlink(link);
    }
  } unlink{loop, link};
  Connection<Stream> conn(io, router, &loop.head_memory());
  co_await conn.run();
}

}  // namespace http
