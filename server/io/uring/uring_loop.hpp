// One io_uring event loop per thread. Each connection's input arrives by one
// multishot receive into a ring of provided buffers, so an idle connection
// holds no receive buffer; its sends and its close are queued as submission
// entries and go to the kernel together with the wait, so a busy loop enters
// the kernel once per batch. Until the kernel holds an operation of a
// connection (its first request read with a plain call), its sends and its
// close are plain calls: a short connection costs no ring traffic at all.
// The loop also runs the 500 ms timers of delayed closes and starts the
// connections that the accept thread hands over, which wake it through an
// eventfd polled in the ring.
#pragma once

#include <liburing.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/io/loop_core.hpp"
#include "server/io/uring/uring_buffer_ring.hpp"
#include "server/io/uring/uring_conn.hpp"
#include "server/io/uring/uring_slabs.hpp"

namespace io {

class UringLoop final : public LoopBase<UringLoop> {
 public:
  // Takes no ring yet: `open` does, as `EpollLoop::open` takes its
  // descriptors, so a loop the kernel refuses is a failure to report.
  explicit UringLoop(StartFn start);
  ~UringLoop() override;
  UringLoop(const UringLoop&) = delete;
  UringLoop& operator=(const UringLoop&) = delete;

  // Sets up the ring, its wake-up descriptor and its provided buffers; on
  // failure returns the step and the error, e.g. "io_uring_setup: cannot
  // allocate memory", and holds nothing.
  std::optional<std::string> open();

  // Runs until `stop`; on return every connection it owned is closed.
  void run() override;

  // Probes the kernel: false when any step the loop takes is refused.
  static bool supported();
  // Whether this kernel ends a receive after a given total (see `arm_recv`).
  static bool receives_capped();
  // Tests only: loops made while set run as on a kernel that cannot.
  static bool uncapped_for_tests;
  // Tests only: loops made while nonzero provide at most this many receive
  // buffers, so that a burst of input runs them short.
  static unsigned buffers_for_tests;

  // ---- for UringStream, on the loop thread ----
  // The record of an accepted socket that joins this loop.
  UringConn& add(int fd);
  // The connection lets go: sends still queued go out, then the descriptor
  // is closed; the record is reused once the kernel is done with it.
  void close(UringConn& c);
  void arm_recv(UringConn& c);
  // Gives the buffers back once nothing is held in them.
  void drop_io(UringConn& c);
  // What `UringStream::write` does, with its results: the engine's one send
  // policy (see uring_send.cpp).
  long write(UringConn& c, const char* p, std::size_t n);
  void shutdown_write(UringConn& c);
  // Input of this pass, handed straight from the provided buffers, in order.
  std::size_t take_fresh(UringConn& c, char* p, std::size_t n);

  // Tests only: called on the loop thread at the end of every pass.
  static void (*after_pass_hook)(const UringLoop& loop);
  // The memory the engine's own buffers hold for its connections (input
  // received while they were not reading, and their sends): walks every
  // record, so for tests only, on the loop thread.
  std::size_t held_bytes() const;

 private:
  // ---- the loop: the ring, the wait, the passes (uring_loop.cpp) ----
  // SINGLE_ISSUER and DEFER_TASKRUN: only the loop thread submits, and the
  // kernel runs completion work when that thread enters it, never by
  // interrupting it. (COOP_TASKRUN adds nothing once work is deferred.) The ring
  // starts disabled so that it can be made on the accept thread, where a
  // refusal can still fall back to epoll, and be enabled, binding it to its
  // issuer, on the loop thread. DEFER_TASKRUN came with Linux 6.1, after the
  // multishot receive (6.0), buffer rings (5.19), cancel-any (5.19) and the
  // multishot poll (5.13): a kernel that takes these flags has all of those.
  // `supported` tries the ring with these same flags.
  static constexpr unsigned kSetupFlags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN |
                                          IORING_SETUP_SUBMIT_ALL | IORING_SETUP_R_DISABLED |
                                          IORING_SETUP_CQSIZE;
  // user_data: a record's address with the operation in the low bits.
  enum Op : std::uint64_t { kIgnore = 0, kRecv = 1, kSend = 2, kClose = 3, kWake = 4 };
  static constexpr std::uint64_t kOpMask = 7;
  static_assert(alignof(UringConn) >= 8);
  static std::uint64_t tag(UringConn& c, Op op) { return reinterpret_cast<std::uint64_t>(&c) | op; }

  io_uring_sqe* sqe();
  void wait();
  // A completion copied out of the ring, so the ring's slots go back at once.
  // (io_uring_cqe itself ends in a flexible array and makes no array.)
  struct Completion {
    std::uint64_t user_data;
    std::int32_t res;
    std::uint32_t flags;
  };
  void dispatch(const Completion& cqe);
  // Takes every completion the ring holds, in batches of `capacity` through
  // the caller's arrays, then hands the pass's provided buffers over.
  void reap(io_uring_cqe** cqes, Completion* batch, unsigned capacity);
  void arm_wake();
  // After a burst has left (LoopCore::burst_left).
  void give_memory_back();
  void free_ring();
  void tear_down();

  // ---- the records and their buffers (uring_records.cpp) ----
  UringIo& io(UringConn& c);
  // Counts in the loop's memory share what the connection's buffers hold
  // now, after they grew.
  void count_io(UringConn& c);
  // Drops every byte held for the connection, and the buffers with them; not
  // while a send is in flight.
  void discard_io(UringConn& c);
  void release(UringConn& c);

  // ---- the receive path and the pass's hand-over of input (uring_recv.cpp) ----
  void on_recv(UringConn& c, const Completion& cqe);
  // Chains a provided buffer's input to the connection's for this pass;
  // false when it cannot, and the buffer goes back at once.
  bool add_fresh(UringConn& c, unsigned bid, std::size_t size);
  // Resumes the readers of this pass's input, keeps what they leave, and
  // gives every provided buffer back to the kernel.
  void hand_over_fresh();
  // Arms the receive again of every reader that ENOBUFS left without one.
  void arm_starved();
  std::size_t fresh_left(const UringConn& c) const;
  // Keeps received bytes the reader has not taken; without memory for them
  // the connection's input fails instead.
  void keep_input(UringConn& c, const char* p, std::size_t n) noexcept;
  // Asks the kernel to end the receive, whose own last completion says when
  // it has; `cancel_recv_once` for an armed receive not being cancelled yet.
  void cancel_recv(UringConn& c);
  void cancel_recv_once(UringConn& c);

  // ---- the send path (uring_send.cpp) ----
  // For a close that finds nothing of the connection in the kernel: the
  // bytes held for its next send go by one plain send. False when the
  // socket did not take them all, and the rest has to go by the ring.
  bool send_held_direct(UringConn& c);
  void send_soon(UringConn& c);
  void submit_sends();
  void on_send(UringConn& c, int res);

  // ---- the close states (uring_close.cpp) ----
  // Counts `n` bytes the engine took from the socket that the connection
  // never read and lets go of: against the drain, and beyond it, a reset.
  void count_unread(UringConn& c, std::size_t n);
  void finish_close(UringConn& c);
  // Ends a connection with plain calls; false when it has to go by the ring.
  bool close_direct(UringConn& c);
  void prepare_close(UringConn& c);
  void queue_close(UringConn& c);
  void on_close(UringConn& c, int res);

  io_uring ring_{};
  bool ring_ok_ = false;
  bool recv_capped_ = false;  // receives end after kUringInputLimit bytes

  UringBufferRing buffers_;

  // The input received in this pass: each provided buffer a completion
  // filled, what of it is left, and the next of its connection's chain. The
  // buffers stay out of the kernel's ring until the pass has reaped every
  // completion, then go back all at once: a reader handed its input only
  // then takes all that arrived for it up to its room, whatever else came
  // between, as one read on epoll takes all the socket holds. A buffer is in
  // at most one entry, so there are never more entries than buffers.
  struct Fresh {
    std::uint16_t bid;
    std::uint16_t at;  // what was taken of it
    std::uint16_t size;
    std::uint16_t next;
  };
  static_assert(UringBufferRing::kCount < UringConn::kNoFresh);
  Fresh fresh_[UringBufferRing::kCount];
  unsigned fresh_count_ = 0;
  // The connections with input in `fresh_`, in the order it came.
  std::vector<UringConn*> fresh_conns_;
  // Some connection was marked `starved` since the last hand-over: the
  // records are looked through only in a pass that needs it.
  bool any_starved_ = false;

  UringSlabs<UringConn> conns_;
  UringSlabs<UringIo> ios_;
  std::vector<UringConn*> sends_due_;
};

}  // namespace io
