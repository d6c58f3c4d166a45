// The records of a loop's connections and the buffers they take now and
// then, on the loop's slabs; what the buffers hold is counted in the loop's
// memory share.
#include <utility>

#include "server/io/uring/uring_loop.hpp"

namespace io {

UringConn& UringLoop::add(int fd) {
  UringConn& c = conns_.take();
  c.io = nullptr;
  c.fd = fd;
  return c;
}

UringIo& UringLoop::io(UringConn& c) {
  if (c.io == nullptr) c.io = &ios_.take();
  return *c.io;
}

void UringLoop::drop_io(UringConn& c) {
  UringIo* io = c.io;
  if (io == nullptr || c.send_state == SendState::in_flight || !io->input.empty() ||
      !io->sending.empty() || !io->queued.empty())
    return;
  io->input.release();
  io->sending.release();
  io->queued.release();
  if (io->counted != 0) memory().give_back(std::exchange(io->counted, 0));
  ios_.put(*io);
  c.io = nullptr;
}

void UringLoop::count_io(UringConn& c) {
  UringIo* io = c.io;
  if (io == nullptr) return;
  std::size_t now = io->input.capacity() + io->sending.capacity() + io->queued.capacity();
  if (now > io->counted) memory().force_take(now - io->counted);
  io->counted = now;
}

void UringLoop::discard_io(UringConn& c) {
  if (c.io == nullptr) return;
  c.io->input.clear();
  c.io->sending.clear();
  c.io->queued.clear();
  drop_io(c);
}

void UringLoop::release(UringConn& c) {
  c.send_state = SendState::idle;  // whatever the kernel held, it is done with
  discard_io(c);
  c.fd = -1;
  c.ops = 0;
  c.close_state = CloseState::open;
  c.recv_armed = c.ring_input = c.found_empty = c.input_ended = c.input_failed = false;
  c.cancel_queued = c.input_shut = c.reset_on_close = c.starved = false;
  c.fresh_first = c.fresh_last = UringConn::kNoFresh;
  c.drain_max = 0;
  c.waiter = {};
  c.waits_output = false;
  conns_.put(c);
}

std::size_t UringLoop::held_bytes() const {
  std::size_t held = 0;
  conns_.for_each([&held](const UringConn& c) {
    // Records on the free list have no descriptor; their `io` is the link.
    if (c.fd < 0 || c.io == nullptr) return;
    held += c.io->input.capacity() + c.io->sending.capacity() + c.io->queued.capacity();
  });
  return held;
}

}  // namespace io
