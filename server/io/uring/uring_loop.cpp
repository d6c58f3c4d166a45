#include "server/io/uring/uring_loop.hpp"

#include <malloc.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "server/io/socket.hpp"

namespace io {
namespace {

// The rings are resident memory of every loop, so they are kept modest: a
// full submission queue is submitted early (`sqe`), and completions beyond
// the completion queue wait in the kernel's overflow list, none lost.
constexpr unsigned kEntries = 256;
// A multishot receive posts a completion per arrival: room for more
// completions than submissions.
constexpr unsigned kCqEntries = 2048;

}  // namespace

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
  if (!buffers_.open(ring_, buffers_for_tests != 0 ? buffers_for_tests : UringBufferRing::kCount)) {
    int e = errno;
    free_ring();
    return "io_uring buffer ring: " + error_text(e);
  }
  recv_capped_ = receives_capped() && !uncapped_for_tests;
  return std::nullopt;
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

void UringLoop::give_memory_back() {
  // After a burst, memory its connections freed stays resident though idle:
  // the pages of the provided buffers it touched, and what the allocator
  // keeps in its per-thread heaps, which it gives back only from their top
  // (load case nonreading bounds what a burst of peers that never read
  // leaves behind). Done only once most of a burst has left the loop, so it
  // stays rare.
  //
  // The kernel fills a provided buffer only while this thread is inside it
  // (deferred task work), and every filled one is handed on and returned by
  // the end of the pass; with every completion reaped, none holds a byte
  // still wanted, and its pages may go: a buffer touched again faults in
  // fresh.
  if (io_uring_cq_ready(&ring_) == 0 && !io_uring_cq_has_overflow(&ring_)) buffers_.drop_pages();
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void UringLoop::arm_wake() {
  if (stopping_) return;
  io_uring_sqe* s = sqe();
  // One completion per write to the descriptor, as epoll's edge: nothing is
  // armed again per wake-up.
  io_uring_prep_poll_multishot(s, queue_.wake_fd(), POLLIN);
  s->user_data = kWake;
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
      on_close(*c, cqe.res);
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
// a busy loop never sleeps, and an idle one sleeps at once. Polling after
// activity would cost CPU for every request at a fixed rate, and gains no
// keep-alive throughput the benchmark can tell from noise (bench scenarios
// (a) and (f); the figures are in bench/README.md).
void UringLoop::wait() {
  using clock = std::chrono::steady_clock;
  submit_sends();
  if (!ready_.empty() || io_uring_cq_ready(&ring_) > 0 || stopping_ || note_held()) {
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
    take_note_before_wait();
    wait();
    if (incoming()) take_incoming();
    reap(cqes, batch, kBatch);
    // Before idle connections close on a note, the completions that came
    // while the pass ran: one may be the input of a connection that still
    // looks idle, which the engine has taken from its socket.
    if (note_held() && io_uring_cq_ready(&ring_) > 0) reap(cqes, batch, kBatch);
    act_on_note();
    run_timers_and_ready();
    if (burst_left()) give_memory_back();
    if (after_pass_hook != nullptr) after_pass_hook(*this);
  }
  tear_down();
}

void UringLoop::reap(io_uring_cqe** cqes, Completion* batch, unsigned capacity) {
  // Copied out and handed back first: a resumed connection may submit, and
  // completions posted meanwhile wait for the next reaping. At most a
  // completion queue's worth at a time: what a completion submits on a full
  // submission queue may complete at once, and the buffers the pass's input
  // holds go back only with the hand-over, so the pass has to end.
  for (unsigned reaped = 0; reaped < kCqEntries;) {
    unsigned n = io_uring_peek_batch_cqe(&ring_, cqes, capacity);
    if (n == 0) break;
    for (unsigned i = 0; i < n; ++i) batch[i] = {cqes[i]->user_data, cqes[i]->res, cqes[i]->flags};
    io_uring_cq_advance(&ring_, n);
    for (unsigned i = 0; i < n; ++i) dispatch(batch[i]);
    if (n < capacity) break;
    reaped += n;
  }
  hand_over_fresh();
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

void (*UringLoop::after_pass_hook)(const UringLoop& loop) = nullptr;

}  // namespace io
