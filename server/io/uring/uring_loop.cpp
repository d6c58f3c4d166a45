#include "server/io/uring/uring_loop.hpp"

#include <malloc.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "server/io/socket.hpp"
#include "server/io/socket_calls.hpp"
#include "server/io/uring/uring_buffer_ring.hpp"

namespace http {
namespace {

// SINGLE_ISSUER and DEFER_TASKRUN: only the loop thread submits, and the
// kernel runs completion work when that thread enters it, never by
// interrupting it. (COOP_TASKRUN adds nothing once work is deferred.) The ring
// starts disabled so that it can be made on the accept thread, where a
// refusal can still fall back to epoll, and be enabled, binding it to its
// issuer, on the loop thread. DEFER_TASKRUN came with Linux 6.1, after the
// multishot receive (6.0), buffer rings (5.19), cancel-any (5.19) and the
// multishot poll (5.13): a kernel that takes these flags has all of those.
constexpr unsigned kSetupFlags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN |
                                 IORING_SETUP_SUBMIT_ALL | IORING_SETUP_R_DISABLED |
                                 IORING_SETUP_CQSIZE;
// The rings are resident memory of every loop, so they are kept modest: a
// full submission queue is submitted early (`sqe`), and completions beyond
// the completion queue wait in the kernel's overflow list, none lost.
constexpr unsigned kEntries = 256;
// A multishot receive posts a completion per arrival: room for more
// completions than submissions.
constexpr unsigned kCqEntries = 2048;

// user_data: a record's address with the operation in the low bits.
enum Op : std::uint64_t { kIgnore = 0, kRecv = 1, kSend = 2, kClose = 3, kWake = 4 };
constexpr std::uint64_t kOpMask = 7;
static_assert(alignof(UringConn) >= 8);

std::uint64_t tag(UringConn& c, Op op) {
  return reinterpret_cast<std::uint64_t>(&c) | op;
}

// Whether the kernel ends a multishot receive once it has taken a given total
// (the total in the entry's `optlen`, shared with `file_index`; Linux 6.16 and
// later): armed so, a receive takes at most that much, plus one buffer, into
// user space before the loop arms it again. Older kernels refuse the field.
bool receive_total_capped() {
  io_uring ring{};
  if (io_uring_queue_init(4, &ring, 0) != 0) return false;
  int pair[2] = {-1, -1};
  std::size_t map_size = 0;
  void* map = UringBufferRing::map(ring, 2, 64, map_size);
  bool ok = map != nullptr && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0 &&
            ::write(pair[1], "ab", 2) == 2;
  if (ok) {
    auto* br = static_cast<io_uring_buf_ring*>(map);
    char* base = UringBufferRing::buffers_in(map, 2);
    io_uring_buf_ring_init(br);
    for (int i = 0; i < 2; ++i)
      io_uring_buf_ring_add(br, base + i * 64, 64, static_cast<unsigned short>(i),
                            io_uring_buf_ring_mask(2), i);
    io_uring_buf_ring_advance(br, 2);
    io_uring_sqe* s = io_uring_get_sqe(&ring);
    io_uring_prep_recv_multishot(s, pair[0], nullptr, 0, 0);
    s->flags |= IOSQE_BUFFER_SELECT;
    s->buf_group = UringBufferRing::kGroup;
    s->file_index = 1;  // a total of one byte: ended by the first completion
    io_uring_cqe* cqe = nullptr;
    // Refused: -EINVAL. Capped: the two bytes, and no more to come. A kernel
    // that ignored the field would keep the receive armed.
    ok = io_uring_submit_and_wait(&ring, 1) == 1 && io_uring_peek_cqe(&ring, &cqe) == 0 &&
         cqe->res > 0 && (cqe->flags & IORING_CQE_F_MORE) == 0;
  }
  io_uring_queue_exit(&ring);
  if (map != nullptr) munmap(map, map_size);
  for (int fd : pair) {
    if (fd >= 0) ::close(fd);
  }
  return ok;
}

}  // namespace

bool UringLoop::supported() {
  io_uring ring{};
  io_uring_params params{};
  params.flags = kSetupFlags;
  params.cq_entries = 16;
  if (io_uring_queue_init_params(8, &ring, &params) != 0) return false;
  bool ok = (params.features & IORING_FEAT_EXT_ARG) != 0;  // the wait's timeout
  if (io_uring_probe* probe = io_uring_get_probe_ring(&ring)) {
    for (int op : {IORING_OP_RECV, IORING_OP_SEND, IORING_OP_CLOSE, IORING_OP_POLL_ADD,
                   IORING_OP_ASYNC_CANCEL}) {
      ok = ok && io_uring_opcode_supported(probe, op);
    }
    io_uring_free_probe(probe);
  } else {
    ok = false;
  }
  std::size_t map_size = 0;
  void* map = ok ? UringBufferRing::map(ring, 8, 64, map_size) : nullptr;
  ok = ok && map != nullptr;
  // And one submission with its completion, on this thread's own ring: a
  // sandbox may let rings be made and still refuse to enter them.
  ok = ok && io_uring_register(ring.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0) == 0;
  if (ok) {
    io_uring_sqe* s = io_uring_get_sqe(&ring);
    io_uring_prep_nop(s);
    io_uring_cqe* cqe = nullptr;
    ok = io_uring_submit_and_wait(&ring, 1) == 1 && io_uring_peek_cqe(&ring, &cqe) == 0 &&
         cqe->res == 0;
  }
  io_uring_queue_exit(&ring);
  if (map != nullptr) munmap(map, map_size);
  return ok;
}

UringLoop::UringLoop(StartFn start) : LoopBase(start) {
  sends_due_.reserve(256);
  fresh_conns_.reserve(256);
}

std::optional<std::string> UringLoop::open() {
  io_uring_params params{};
  params.flags = kSetupFlags;
  params.cq_entries = kCqEntries;
  int rc = io_uring_queue_init_params(kEntries, &ring_, &params);
  if (rc != 0) return "io_uring_setup: " + error_text(-rc);
  ring_ok_ = true;
  if (auto failure = queue_.open_wake_up()) {
    free_ring();
    return failure;
  }
  if (!buffers_.open(ring_)) {
    int e = errno;
    free_ring();
    return "io_uring buffer ring: " + error_text(e);
  }
  recv_capped_ = receives_capped() && !uncapped_for_tests;
  return std::nullopt;
}

void UringLoop::give_memory_back() {
  // After a burst, memory its connections freed stays resident though idle:
  // the pages of the provided buffers it touched, and what the allocator
  // keeps in its per-thread heaps, which it gives back only from their top
  // (1,000 peers that never read left about 38 KiB each behind, the epoll
  // engine 6-13). Done only once most of a burst has left the loop, so it
  // stays rare.
  //
  // The kernel fills a provided buffer only while this thread is inside it
  // (deferred task work), and every filled one is handed on and returned by
  // the end of the pass; with every completion reaped, none holds a byte
  // still wanted, and its pages may go: a buffer touched again faults in
  // fresh.
  if (io_uring_cq_ready(&ring_) == 0 && !io_uring_cq_has_overflow(&ring_))
    buffers_.drop_pages();
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

UringLoop::~UringLoop() {
  free_ring();
}

void UringLoop::free_ring() {
  if (ring_ok_) io_uring_queue_exit(&ring_);
  ring_ok_ = false;
  buffers_.close();
  queue_.close_wake_up();
}

io_uring_sqe* UringLoop::sqe() {
  io_uring_sqe* s = io_uring_get_sqe(&ring_);
  while (s == nullptr) {
    // A full queue goes in now; the completions wait for the next pass.
    io_uring_submit(&ring_);
    s = io_uring_get_sqe(&ring_);
  }
  return s;
}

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
  c.recv_armed = c.drained = c.input_ended = c.input_failed = false;
  c.cancel_queued = c.input_shut = c.reset_on_close = false;
  c.fresh_first = c.fresh_last = UringConn::kNoFresh;
  c.drain_max = 0;
  c.waiter = {};
  c.waits_output = false;
  conns_.put(c);
}

void UringLoop::arm_recv(UringConn& c) {
  io_uring_sqe* s = sqe();
  io_uring_prep_recv_multishot(s, c.fd, nullptr, 0, 0);
  s->flags |= IOSQE_BUFFER_SELECT;
  s->buf_group = UringBufferRing::kGroup;
  // Ended by the kernel after the input limit: a connection that stops
  // reading meanwhile holds no more than that, however much has arrived.
  // `on_recv` and the next read arm it again. Without the cap, the cancel in
  // `on_recv` stops it, one pass's arrivals late.
  if (recv_capped_) s->file_index = kUringInputLimit;
  s->user_data = tag(c, kRecv);
  ++c.ops;
  c.recv_armed = true;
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

bool UringLoop::add_fresh(UringConn& c, unsigned bid, std::size_t size) {
  if (fresh_count_ == UringBufferRing::kCount) return false;  // never: a buffer is in one entry at most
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
  for (unsigned i = 0; i < fresh_count_; ++i) buffers_.give_back(fresh_[i].bid, static_cast<int>(i));
  buffers_.publish(fresh_count_);
  fresh_count_ = 0;
}

void UringLoop::send_soon(UringConn& c) {
  if (c.send_state == SendState::due) return;  // listed once for all its writes
  sends_due_.push_back(&c);                    // first: should it throw, the record is as it was
  c.send_state = SendState::due;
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
  if (c.io != nullptr && !c.io->sending.empty()) {
    Buffer& out = c.io->sending;
    long r = send_without_blocking(c.fd, out.data(), out.size());
    if (r >= 0 && static_cast<std::size_t>(r) < out.size()) {
      out.consume(static_cast<std::size_t>(r));
      return false;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    // Sent whole, or the socket failed and nothing more can go out.
    out.clear();
  }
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

bool UringLoop::receives_capped() {
  static const bool capped = receive_total_capped();
  return capped;
}

bool UringLoop::uncapped_for_tests = false;
void (*UringLoop::after_pass_hook)(const UringLoop& loop) = nullptr;

std::size_t UringLoop::held_bytes() const {
  std::size_t held = 0;
  conns_.for_each([&held](const UringConn& c) {
    // Records on the free list have no descriptor; their `io` is the link.
    if (c.fd < 0 || c.io == nullptr) return;
    held += c.io->input.capacity() + c.io->sending.capacity() + c.io->queued.capacity();
  });
  return held;
}

void UringLoop::arm_wake() {
  if (stopping_) return;
  io_uring_sqe* s = sqe();
  // One completion per write to the descriptor, as epoll's edge: nothing is
  // armed again per wake-up.
  io_uring_prep_poll_multishot(s, queue_.wake_fd(), POLLIN);
  s->user_data = kWake;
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
    c.drained = size < UringBufferRing::kSize;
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
  } else if (!c.recv_armed) {
    arm_recv(c);
  }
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

void UringLoop::dispatch(const Completion& cqe) {
  std::uint64_t data = cqe.user_data;
  if (data == kWake) {
    // The queue itself is looked at once per pass; the poll stays armed
    // unless the kernel ended it.
    if ((cqe.flags & IORING_CQE_F_MORE) == 0) arm_wake();
    return;
  }
  auto op = static_cast<Op>(data & kOpMask);
  auto* c = reinterpret_cast<UringConn*>(data & ~kOpMask);
  if (c == nullptr) return;
  switch (op) {
    case kRecv:
      on_recv(*c, cqe);
      break;
    case kSend:
      on_send(*c, cqe.res);
      break;
    case kClose:
      --c->ops;
      // Cancelled with the send it was linked to: the descriptor is still open.
      if (cqe.res == -ECANCELED) ::close(c->fd);
      break;
    default:
      return;
  }
  // No completion can name a record after its last operation ended.
  if (c->close_state == CloseState::close_queued && c->ops == 0) release(*c);
}

// The sends queued in this pass go in with the wait. The loop does not poll
// before it blocks: an enter that waits for one completion first runs the
// ring's deferred work and returns at once when that completed anything, so
// a busy loop never sleeps, and an idle one sleeps at once. (Polling for 50 us
// after activity cost two to two and a half times the CPU per request at a
// fixed rate, and gained nothing measurable on keep-alive.)
void UringLoop::wait() {
  using clock = std::chrono::steady_clock;
  submit_sends();
  if (!ready_.empty() || io_uring_cq_ready(&ring_) > 0 || stopping_) {
    io_uring_submit_and_get_events(&ring_);
    return;
  }
  io_uring_cqe* cqe = nullptr;
  if (!queue_.may_sleep()) {
    io_uring_submit_and_get_events(&ring_);
  } else if (timers_.empty()) {
    io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, nullptr, nullptr);
  } else {
    auto left = timers_.next_due() - clock::now();
    auto ns = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    __kernel_timespec ts{};
    ts.tv_sec = ns / 1000000000;
    ts.tv_nsec = ns % 1000000000;
    io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &ts, nullptr);
  }
  queue_.awake();
}

void UringLoop::run() {
  // Binds the ring to this thread, its only issuer.
  if (io_uring_register(ring_.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0) != 0) return;
  // The registered ring descriptor spares every entry into the kernel the
  // look-up of the ring's file.
  io_uring_register_ring_fd(&ring_);
  arm_wake();
  constexpr unsigned kBatch = 256;
  io_uring_cqe* cqes[kBatch];
  Completion batch[kBatch];
  while (!stopping_) {
    wait();
    if (incoming()) take_incoming();
    // Copied out and handed back first: a resumed connection may submit,
    // and completions posted meanwhile wait for the next pass.
    while (unsigned n = io_uring_peek_batch_cqe(&ring_, cqes, kBatch)) {
      for (unsigned i = 0; i < n; ++i)
        batch[i] = {cqes[i]->user_data, cqes[i]->res, cqes[i]->flags};
      io_uring_cq_advance(&ring_, n);
      for (unsigned i = 0; i < n; ++i) dispatch(batch[i]);
      if (n < kBatch) break;
    }
    hand_over_fresh();
    run_timers_and_ready();
    if (burst_left()) give_memory_back();
    if (after_pass_hook != nullptr) after_pass_hook(*this);
  }
  tear_down();
}

void UringLoop::tear_down() {
  // Destroying a root frame closes its stream; the records stay until the
  // kernel is done with them.
  end_connections();
  // Every request still in the kernel is cancelled and its completion
  // reaped, so no send can read a record's buffer after the ring is gone.
  io_uring_sqe* s = sqe();
  io_uring_prep_cancel64(s, 0, IORING_ASYNC_CANCEL_ANY);
  s->user_data = kIgnore;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  io_uring_cqe* cqes[256];
  while (std::chrono::steady_clock::now() < deadline) {
    if (!conns_.any_of([](const UringConn& c) { return c.ops != 0; })) break;
    submit_sends();
    __kernel_timespec ts{0, 10000000};
    io_uring_cqe* cqe = nullptr;
    io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &ts, nullptr);
    unsigned n = io_uring_peek_batch_cqe(&ring_, cqes, 256);
    Completion batch[256];
    for (unsigned i = 0; i < n; ++i) batch[i] = {cqes[i]->user_data, cqes[i]->res, cqes[i]->flags};
    io_uring_cq_advance(&ring_, n);
    for (unsigned i = 0; i < n; ++i) dispatch(batch[i]);
    hand_over_fresh();
  }
  io_uring_unregister_ring_fd(&ring_);
}

}  // namespace http
