// What an io_uring loop keeps for each of its connections: the record the
// kernel's operations name, the buffers it takes only now and then, and how
// far its output and its end have got; with the bounds on what the engine
// holds for one connection.
#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "server/io/buffer.hpp"

namespace io {

// Bytes of a connection's output the engine holds at once, in the send in
// flight and queued behind it; a write beyond says kAgain and the connection
// waits for that send. A peer that does not read then costs what it costs on
// epoll, whose sockets hold nothing: the transport's output buffer, plus this.
// A send's buffer stays the kernel's until the send completes, so for a peer
// that never reads this much stays held as long as it is connected. A reply
// is a few hundred bytes at most, so 8 KiB still carries dozens of pipelined
// replies per send. A peer that pipelines and never reads holds up to twice
// the limit in send buffers (they grow by doubling), so a larger limit soon
// puts it past what such a peer holds on epoll (load case nonreading).
inline constexpr std::size_t kUringSendQueueLimit = 8 << 10;

// Input a connection that is not reading may pile up before its receive is
// cancelled; the kernel's socket buffer then holds the rest, and the peer is
// flow-controlled as with epoll, whose connections take input only into the
// transport's read buffer: one block of that buffer's size.
inline constexpr std::size_t kUringInputLimit = 4 << 10;

// Buffers a connection needs only now and then: input that came while it was
// not reading, and its sends. Taken from the loop's pool while in use, so an
// idle connection holds none.
struct UringIo {
  Buffer input;    // received while nobody was reading
  Buffer sending;  // the bytes of the send in flight: the kernel reads them
  Buffer queued;   // written since, sent when that send completes
  // What the three hold, as counted in the loop's memory share: the engine's
  // buffers are memory its connections hold like any other.
  std::size_t counted = 0;
  UringIo* next_free = nullptr;
};

// How far a connection's output has got. Bytes wait in `UringIo::sending`
// while a send is due or in flight, and later writes in `queued` behind one
// in flight. A failed send is the end of the connection both ways: its reads
// fail too, and a reader waiting is woken to see it (a reset's error goes to
// whichever call takes it first; the receive need not learn of it).
enum class SendState : std::uint8_t {
  idle,       // nothing held: with no operation in the kernel a write may be a plain call
  due,        // listed in `sends_due_`, submitted with the next wait
  in_flight,  // in the kernel, which reads the buffer until the completion
  failed,     // final: every later read and write says kError
};

// How far a connection's end has got. Until `UringLoop::close` its stream holds
// it; from `closing` on the stream has let go, and what is left to do waits
// for the sends, so that every byte written goes out before the close.
enum class CloseState : std::uint8_t {
  open,
  shut_after_send,  // the sending side is shut down once the sends are done
  closing,          // the descriptor is closed once the sends are done
  shut_then_close,  // both, in that order (a delayed close whose send is slow)
  close_linked,     // the close goes in linked behind the send that is due
  close_queued,     // the close is in the kernel; the record goes back after
                    // the last completion of its last operation
};

// What the kernel may still touch for one connection: the send buffers that a
// send in flight points into, and the descriptor its receive and close name.
// The loop owns these records, not the connection's coroutine frame, so a
// frame may end at any moment: a record goes back to the free list only once
// the last completion of its last operation has been reaped.
struct UringConn {
  int fd = -1;
  // Bytes to read away just before the close. Input the engine took from the
  // socket and the connection never read counts against it: on epoll that
  // input would still be in the socket for the drain (see `count_unread`).
  std::uint32_t drain_max = 0;
  std::uint8_t ops : 6 = 0;  // operations whose last completion is still to come
  // A receive has been armed: the connection's input comes by the ring, and
  // so do its sends, also while no receive is in the kernel (between the end
  // of one by the kernel's cap and the next read).
  bool ring_input : 1 = false;
  // The receive ended for want of a provided buffer while the reader waited:
  // armed again once the pass's buffers have gone back (`arm_starved`).
  bool starved : 1 = false;
  SendState send_state = SendState::idle;
  CloseState close_state = CloseState::open;
  // The input side stays a set of flags: each is a fact of its own, and
  // several hold at once.
  //   found_empty: the last plain read or the last completion of the receive came
  //     back short, so the socket was found empty; what arrives since comes
  //     by a receive, which the next read arms rather than read again.
  //   recv_armed: the multishot receive is in the kernel. It ends (a
  //     completion without IORING_CQE_F_MORE) at end of stream, on a failure,
  //     ENOBUFS, a cancel or the kernel's cap, and is armed again by the next
  //     read, or at once for a reader that waits. While it is armed only the
  //     ring reads, so that a plain read cannot take bytes ahead of those in
  //     its completions still to be reaped; once it has ended, every
  //     completion it made has been, its input is kept or in the pass's
  //     chain, and a plain read behind that takes what comes next.
  //   cancel_queued: while armed, a cancel of it is on its way (for input
  //     piled up past kUringInputLimit, input there was no memory for, the
  //     half-close or the close); cleared when the receive ends, so none is
  //     sent twice.
  //   input_ended, input_failed: how the input ended, seen by the reader once
  //     the input kept for it is read. Both may hold (input that could not be
  //     kept, then end of stream): the failure wins.
  //   input_shut: the sending side is shut down for a delayed close, from
  //     when the stream asked: nothing more is taken from the socket, so that
  //     what the peer sends in the wait stays there and the close answers it
  //     with a reset, as on epoll.
  //   reset_on_close: the engine took input that the connection never read
  //     beyond what the drain would have read away, so on epoll the socket
  //     would hold unread input at the close: the close resets it instead.
  bool found_empty : 1 = false;
  bool recv_armed : 1 = false;
  bool cancel_queued : 1 = false;
  bool input_ended : 1 = false;
  bool input_failed : 1 = false;
  bool input_shut : 1 = false;
  bool reset_on_close : 1 = false;
  bool waits_output : 1 = false;  // the waiter waits for a send, not for input
  // This pass's input for the connection, in the loop's `fresh_`: the first
  // and the last of its chain, kNoFresh when there is none.
  static constexpr std::uint16_t kNoFresh = 0xffff;
  std::uint16_t fresh_first = kNoFresh;
  std::uint16_t fresh_last = kNoFresh;
  // A connection's coroutine waits for one thing at a time: input, or room
  // in the send queue.
  std::coroutine_handle<> waiter;
  union {
    UringIo* io = nullptr;  // while open
    UringConn* next_free;   // while on the free list
  };

  bool reading() const { return waiter && !waits_output; }
  bool writing() const { return waiter && waits_output; }
  std::coroutine_handle<> take_waiter() { return std::exchange(waiter, {}); }

  bool send_pending() const {
    return send_state == SendState::due || send_state == SendState::in_flight;
  }
  bool send_failed() const { return send_state == SendState::failed; }
  // The stream has let go: the record is the loop's alone.
  bool let_go() const { return close_state >= CloseState::closing; }
  bool shut_wanted() const {
    return close_state == CloseState::shut_after_send || close_state == CloseState::shut_then_close;
  }

  bool has_input() const { return io != nullptr && !io->input.empty(); }
  std::size_t queued_bytes() const { return io != nullptr ? io->queued.size() : 0; }
};

// What an idle connection costs the loop besides its frame.
static_assert(sizeof(UringConn) <= 32);

}  // namespace io
