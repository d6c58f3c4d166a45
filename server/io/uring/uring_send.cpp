// The send path: a connection's output by the ring, the sends listed in a
// pass going in with its wait, and their completions.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "server/io/socket_calls.hpp"
#include "server/io/uring/uring_loop.hpp"
#include "server/io/uring/uring_stream.hpp"

namespace io {
namespace {

// One plain send that does not wait: the bytes the socket took, 0 when it
// takes none now, or -1 when it failed and nothing more can go out.
long send_direct(int fd, const char* p, std::size_t n) {
  long r = send_without_blocking(fd, p, n);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return r;
}

}  // namespace

long UringLoop::write(UringConn& c, const char* p, std::size_t n) {
  if (c.send_failed()) return UringStream::kError;
  // While the kernel holds nothing of the connection and nothing waits to be
  // sent, a plain send goes out at once and needs no buffer: the reply to a
  // request read with a plain call, as on a short connection. Once input
  // comes by the ring, sends go by the ring too, with the loop's batch: also
  // when the kernel's cap has just ended the receive. A plain send in the
  // middle of a pass wakes its peer apart from the batch, and one every few
  // KiB of input cost keep-alive connections a fifth of their throughput on
  // one core (bench/README.md).
  std::size_t sent = 0;
  if (c.ops == 0 && !c.ring_input && c.send_state == SendState::idle) {
    long r = send_direct(c.fd, p, n);
    if (r < 0) {
      c.send_state = SendState::failed;
      return UringStream::kError;
    }
    sent = static_cast<std::size_t>(r);
    if (sent == n) return static_cast<long>(n);
    // The rest follows by the ring, in order, as much as the limit takes.
  }
  // Bytes join the buffer of the next send until that send is submitted;
  // then they queue behind it. Both together stay within the limit (with
  // nothing waiting to be sent, as after a plain send, nothing is held).
  UringIo& out = io(c);
  std::size_t held = out.sending.size() + out.queued.size();
  if (held >= kUringSendQueueLimit) return UringStream::kAgain;
  std::size_t take = std::min(n - sent, kUringSendQueueLimit - held);
  bool behind = c.send_state == SendState::in_flight;
  (behind ? out.queued : out.sending).append({p + sent, take});
  count_io(c);
  if (!behind) send_soon(c);
  return static_cast<long>(sent + take);
}

bool UringLoop::send_held_direct(UringConn& c) {
  if (c.io == nullptr || c.io->sending.empty()) return true;
  Buffer& out = c.io->sending;
  long r = send_direct(c.fd, out.data(), out.size());
  if (r >= 0 && static_cast<std::size_t>(r) < out.size()) {
    out.consume(static_cast<std::size_t>(r));
    return false;
  }
  // Sent whole, or the socket failed and nothing more can go out.
  out.clear();
  return true;
}

void UringLoop::send_soon(UringConn& c) {
  if (c.send_state == SendState::due) return;  // listed once for all its writes
  sends_due_.push_back(&c);                    // first: should it throw, the record is as it was
  c.send_state = SendState::due;
}

void UringLoop::submit_sends() {
  for (UringConn* c : sends_due_) {
    // A record closed directly after it was listed is on the free list now,
    // its `io` overlaid by the link; listed twice, once before and once after
    // it was reused, it is looked at once. A record looked at is due no more.
    if (c->send_state != SendState::due) continue;
    c->send_state = SendState::idle;
    if (c->io == nullptr || c->io->sending.empty()) continue;
    // A connection that has let go closes in the same submission, linked
    // behind its last send: the close runs only once every byte has gone,
    // and a failed send cancels it (see the close's completion).
    bool linked = c->close_state == CloseState::close_linked;
    if (linked) {
      if (io_uring_sq_space_left(&ring_) < 3) io_uring_submit(&ring_);  // one chain, one submission
      prepare_close(*c);
    }
    io_uring_sqe* s = sqe();
    // MSG_WAITALL: the kernel carries a short send on by itself, so one
    // completion reports the whole buffer sent, or a failure.
    Buffer& out = c->io->sending;
    io_uring_prep_send(s, c->fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_WAITALL);
    s->user_data = tag(*c, kSend);
    ++c->ops;
    c->send_state = SendState::in_flight;
    if (linked) {
      s->flags |= IOSQE_IO_LINK;
      queue_close(*c);
    }
  }
  sends_due_.clear();
}

void UringLoop::on_send(UringConn& c, int res) {
  --c.ops;
  UringIo& out = *c.io;  // held while a send is in flight
  if (res < 0 || static_cast<std::size_t>(res) < out.sending.size()) {
    c.send_state = SendState::failed;
    out.queued.clear();
  } else {
    c.send_state = SendState::idle;
  }
  out.sending.clear();
  if (!out.queued.empty()) {
    // The queued bytes become the next send by trading buffers: nothing to
    // copy, nothing to allocate.
    out.sending.swap(out.queued);
    try {
      send_soon(c);
    } catch (...) {
      // No room to list the send: it fails, and the connection with it.
      c.send_state = SendState::failed;
      out.sending.clear();
    }
  }
  if (out.sending.empty()) {
    drop_io(c);
    if (c.shut_wanted()) {
      c.close_state =
          c.close_state == CloseState::shut_then_close ? CloseState::closing : CloseState::open;
      ::shutdown(c.fd, SHUT_WR);
    }
    if (c.let_go()) finish_close(c);
  }
  // A failed send ends a wait for input too: the receive need not learn of
  // the failure by itself (a reset's error goes to whichever call takes it
  // first, and the receive was seen to wait on past it), and no reply can
  // reach the peer anyway.
  if (c.writing() || (c.send_failed() && c.reading())) c.take_waiter().resume();
}

}  // namespace io
