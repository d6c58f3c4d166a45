// The close states: a delayed close's half-close, a connection's end after
// its last send, by plain calls while the kernel holds nothing of it or else
// by the ring, and what the engine took from the socket and nobody read.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "server/io/socket.hpp"
#include "server/io/uring/uring_loop.hpp"

namespace io {

void UringLoop::shutdown_write(UringConn& c) {
  // From the half-close on nothing more of the peer's input is taken from
  // the socket. The cancel goes to the kernel with the next submission, and
  // the kernel takes an entry's submissions before it runs any deferred work,
  // where a receive copies input out of the socket; queued before the
  // shutdown itself, it is there before the peer can have seen the end of
  // the stream. A completion handed over after it carries only input copied
  // before, which the close counts as unread.
  c.input_shut = true;
  cancel_recv_once(c);
  if (c.send_pending()) {
    c.close_state = CloseState::shut_after_send;
  } else {
    ::shutdown(c.fd, SHUT_WR);
  }
}

void UringLoop::close(UringConn& c) {
  c.close_state = c.shut_wanted() ? CloseState::shut_then_close : CloseState::closing;
  c.waiter = {};
  // What the engine took ahead of the connection and the connection never
  // read would, on epoll, still be in the socket.
  std::size_t unread = 0;
  if (c.io != nullptr) {
    unread += c.io->input.size();
    c.io->input.clear();
  }
  unread += fresh_left(c);
  c.fresh_first = c.fresh_last = UringConn::kNoFresh;
  count_unread(c, unread);
  // Nor is more taken now: what arrives stays in the socket for the drain.
  cancel_recv_once(c);
  if (c.ops == 0 && close_direct(c)) return;
  if (!c.send_pending()) {
    finish_close(c);
  } else if (c.send_state == SendState::due && c.close_state == CloseState::closing) {
    c.close_state = CloseState::close_linked;
  }
  // Otherwise the send's completion closes: every byte written goes first.
}

bool UringLoop::close_direct(UringConn& c) {
  // The kernel holds nothing of this connection, so plain calls finish it
  // now: the last reply with one send, then the close, with no submission
  // or completion and no deferred work in the ring. A short connection whose
  // request was read with a plain call ends this way, as it would on epoll.
  // A reply the socket does not take whole goes on through the ring.
  if (!send_held_direct(c)) return false;
  if (c.shut_wanted()) ::shutdown(c.fd, SHUT_WR);
  prepare_close(c);  // the drain; no receive is armed
  ::close(c.fd);
  release(c);  // perhaps still listed in `sends_due_`: see `submit_sends`
  return true;
}

void UringLoop::finish_close(UringConn& c) {
  if (c.close_state == CloseState::close_queued) return;
  discard_io(c);  // no send is in flight
  prepare_close(c);
  queue_close(c);
}

void UringLoop::count_unread(UringConn& c, std::size_t n) {
  if (n <= c.drain_max) {
    c.drain_max -= static_cast<std::uint32_t>(n);
  } else {
    c.drain_max = 0;
    c.reset_on_close = true;
  }
}

void UringLoop::prepare_close(UringConn& c) {
  if (c.reset_on_close) {
    // The kernel resets a socket closed with unread input. The engine took
    // that input out of the socket, so a zero linger makes the close reset
    // it all the same.
    linger abort{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  } else if (c.drain_max > 0) {
    drain_input(c.fd, c.drain_max);
  }
  // The multishot receive holds the socket open; cancelled first, in the same
  // submission, so that the close really closes it.
  cancel_recv_once(c);
}

void UringLoop::queue_close(UringConn& c) {
  c.close_state = CloseState::close_queued;
  io_uring_sqe* s = sqe();
  io_uring_prep_close(s, c.fd);
  s->user_data = tag(c, kClose);
  ++c.ops;
}

void UringLoop::on_close(UringConn& c, int res) {
  --c.ops;
  // Cancelled with the send it was linked to: the descriptor is still open.
  if (res == -ECANCELED) ::close(c.fd);
}

}  // namespace io
