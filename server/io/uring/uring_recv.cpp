// The receive path: the multishot receive, armed and cancelled, its
// completions, and the pass's hand-over of what they brought to the readers.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "server/io/uring/uring_loop.hpp"

namespace io {

void UringLoop::arm_recv(UringConn& c) {
  io_uring_sqe* s = sqe();
  io_uring_prep_recv_multishot(s, c.fd, nullptr, 0, 0);
  s->flags |= IOSQE_BUFFER_SELECT;
  s->buf_group = UringBufferRing::kGroup;
  // Ended by the kernel after the input limit: a connection that stops
  // reading meanwhile holds no more than that, however much has arrived.
  // `on_recv` and the next read arm it again. Without the cap, the cancel in
  // `hand_over_fresh` stops it, one pass's arrivals late.
  if (recv_capped_) s->file_index = kUringInputLimit;
  s->user_data = tag(c, kRecv);
  ++c.ops;
  c.recv_armed = c.ring_input = true;
}

void UringLoop::cancel_recv(UringConn& c) {
  io_uring_sqe* s = sqe();
  io_uring_prep_cancel64(s, tag(c, kRecv), 0);
  s->flags |= IOSQE_CQE_SKIP_SUCCESS;
  s->user_data = kIgnore;
}

void UringLoop::cancel_recv_once(UringConn& c) {
  if (!c.recv_armed || c.cancel_queued) return;
  c.cancel_queued = true;
  cancel_recv(c);
}

void UringLoop::on_recv(UringConn& c, const Completion& cqe) {
  if ((cqe.flags & IORING_CQE_F_MORE) == 0) {
    c.recv_armed = false;
    --c.ops;
  }
  int res = cqe.res;
  if (res > 0) {
    unsigned bid = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
    std::size_t size = static_cast<std::size_t>(res);
    // A buffer the kernel did not fill: the socket held no more just then.
    c.found_empty = size < UringBufferRing::kSize;
    bool held = false;
    if (c.let_go()) {
      // Taken from the socket after the connection let go, and before the
      // cancel of `close` reached the kernel. Once the close itself is
      // queued its descriptor may be gone, and nothing is done with it.
      if (c.close_state != CloseState::close_queued) count_unread(c, size);
    } else if (!c.input_failed) {
      // Handed over at the end of the pass, when its buffer goes back.
      held = add_fresh(c, bid, size);
    }
    if (!held) {
      buffers_.give_back(bid, 0);
      buffers_.publish(1);
    }
  } else if (res == 0) {
    c.input_ended = true;
  } else if (res == -ENOBUFS) {
    buffers_.provide(UringBufferRing::kStart);
  } else if (res != -ECANCELED) {
    c.input_failed = true;
  }
  if (!c.recv_armed) c.cancel_queued = false;
  // A reader with input of this pass is resumed with it at the end of the
  // pass, and sees then how the input ended. Otherwise: ENOBUFS (more
  // arrived in one pass than the ring holds), a cancel for piled-up input,
  // or the kernel ending the receive for its own reasons: a reader that
  // waits gets the receive again; otherwise its next read arms it.
  if (c.let_go() || !c.reading() || c.fresh_first != UringConn::kNoFresh) return;
  if (c.input_ended || c.input_failed) {
    c.take_waiter().resume();
  } else if (res == -ENOBUFS) {
    // Not now: the buffers come back only at the end of the pass, and a
    // receive armed before then may be issued at once, on a full submission
    // queue, and end the same way, over and over within the pass.
    c.starved = true;
    any_starved_ = true;
  } else if (!c.recv_armed) {
    arm_recv(c);
  }
}

void UringLoop::arm_starved() {
  any_starved_ = false;
  conns_.for_each([this](UringConn& c) {
    if (!c.starved) return;
    c.starved = false;
    if (c.let_go() || !c.reading() || c.recv_armed || c.input_ended || c.input_failed) return;
    arm_recv(c);
  });
}

bool UringLoop::add_fresh(UringConn& c, unsigned bid, std::size_t size) {
  if (fresh_count_ == UringBufferRing::kCount)
    return false;  // never: a buffer is in one entry at most
  if (c.fresh_first == UringConn::kNoFresh) {
    try {
      fresh_conns_.push_back(&c);
    } catch (...) {
      // No room to list it: its input fails, as when it cannot be kept.
      c.input_failed = true;
      cancel_recv_once(c);
      return false;
    }
  }
  auto i = static_cast<std::uint16_t>(fresh_count_++);
  fresh_[i] = {static_cast<std::uint16_t>(bid), 0, static_cast<std::uint16_t>(size),
               UringConn::kNoFresh};
  if (c.fresh_first == UringConn::kNoFresh) {
    c.fresh_first = i;
  } else {
    fresh_[c.fresh_last].next = i;
  }
  c.fresh_last = i;
  return true;
}

std::size_t UringLoop::take_fresh(UringConn& c, char* p, std::size_t n) {
  std::size_t k = 0;
  while (k < n && c.fresh_first != UringConn::kNoFresh) {
    Fresh& f = fresh_[c.fresh_first];
    std::size_t take = std::min<std::size_t>(n - k, f.size);
    std::memcpy(p + k, buffers_.buffer(f.bid) + f.at, take);
    f.at = static_cast<std::uint16_t>(f.at + take);
    f.size = static_cast<std::uint16_t>(f.size - take);
    k += take;
    if (f.size == 0) c.fresh_first = f.next;
  }
  if (c.fresh_first == UringConn::kNoFresh) c.fresh_last = UringConn::kNoFresh;
  return k;
}

std::size_t UringLoop::fresh_left(const UringConn& c) const {
  std::size_t left = 0;
  for (unsigned i = c.fresh_first; i != UringConn::kNoFresh; i = fresh_[i].next)
    left += fresh_[i].size;
  return left;
}

void UringLoop::hand_over_fresh() {
  // By index: a resumed reader adds no connection, but may end its own.
  for (std::size_t i = 0; i < fresh_conns_.size(); ++i) {
    UringConn& c = *fresh_conns_[i];
    if (c.fresh_first != UringConn::kNoFresh && c.reading()) c.take_waiter().resume();
  }
  // What the readers left, and all of it for connections not reading, is
  // kept for their next reads. A connection that let go dropped its share,
  // counted unread, and a record given back (its `io` the free list's link
  // now) has none.
  for (UringConn* c : fresh_conns_) {
    if (c->fresh_first == UringConn::kNoFresh) continue;
    for (unsigned i = c->fresh_first; i != UringConn::kNoFresh && !c->input_failed;
         i = fresh_[i].next) {
      const Fresh& f = fresh_[i];
      if (f.size > 0) keep_input(*c, buffers_.buffer(f.bid) + f.at, f.size);
    }
    c->fresh_first = c->fresh_last = UringConn::kNoFresh;
    if (c->has_input() && c->io->input.size() >= kUringInputLimit) cancel_recv_once(*c);
  }
  fresh_conns_.clear();
  for (unsigned i = 0; i < fresh_count_; ++i)
    buffers_.give_back(fresh_[i].bid, static_cast<int>(i));
  buffers_.publish(fresh_count_);
  fresh_count_ = 0;
  if (any_starved_) arm_starved();
}

void UringLoop::keep_input(UringConn& c, const char* p, std::size_t n) noexcept {
  try {
    io(c).input.append({p, n});
    count_io(c);
    return;
  } catch (...) {
  }
  // No memory to keep input in: the connection's input fails here, as if the
  // socket had, and whatever comes after is dropped, so the reader never sees
  // a gap. Its next read says so and it closes the usual way.
  c.input_failed = true;
  cancel_recv_once(c);
}

}  // namespace io
