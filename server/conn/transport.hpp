// A connection's buffered transport: the input buffer and its head budget, the
// output buffer that gathers responses into few writes, what the two hold of
// the loop's memory share, the waits on the stream, and the two ways to
// close. It knows nothing of HTTP; the connection rules (`Connection`) ask it
// for bytes and flushes and never touch the stream themselves. What it needs
// of the stream is the `Stream` of stream.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/io/buffer.hpp"
#include "server/io/memory_share.hpp"
#include "server/io/stream.hpp"
#include "server/io/task.hpp"

namespace conn {

// Queued input read away before an immediate close, so the kernel does not
// answer the close with a reset that could destroy the reply in flight.
inline constexpr std::size_t kDrainBeforeClose = 64 << 10;
inline constexpr std::chrono::milliseconds kLingerDelay{500};
// Reads that found data at once, after which a connection lets the others run.
inline constexpr std::uint32_t kReadsBeforeYield = 16;
// The frame of the coroutine that reads and answers one request, at most
// (the request, its head parser and the reply's state).
inline constexpr std::size_t kRequestFrameBytes = 1536;
// What a connection holds beyond an idle one's while it serves a request:
// its input block, its output block and that frame. Taken of the loop's
// memory share as one unit when its first byte is to be read, given back
// when it is idle again.
inline constexpr std::size_t kServingBytes = 2 * io::BlockPool::kBlockSize + kRequestFrameBytes;

template <io::Stream S>
class Transport {
 public:
  // `share`, when given, is the loop's memory share that this connection's
  // buffers are counted in and wait for; without it they never wait.
  explicit Transport(S& io, io::MemoryShare* share = nullptr) : io_(io), share_(share) {}
  ~Transport() {
    give_back_growth();
    give_back_forced();
    give_back_unit();
  }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // `read_now` found no room in the share for the connection to serve a
  // request: wait with `wait_room()`, reading nothing meanwhile.
  static constexpr long kNoRoom = (S::kAgain < S::kError ? S::kAgain : S::kError) - 1;

  io::Buffer& in() { return in_; }
  io::Buffer& out() { return out_; }
  S& stream() { return io_; }

  // While a head is read, at most `bytes` more may come from the stream.
  void limit_reads(std::size_t bytes) {
    budget_ = static_cast<std::uint32_t>(bytes);
    budget_on_ = true;
    head_grown_ = false;
  }
  void unlimit_reads() { budget_on_ = false; }
  bool budget_spent() const { return budget_on_ && budget_ == 0; }

  // Room for a head that fills its input buffer, whose reads are limited.
  // Past the first block the buffer grows once, to all that the read limit
  // still lets in, after taking that much of the head memory, waiting for it
  // while it is taken (reading nothing meanwhile). A buffer that outgrew its
  // block already holds some and never waits: it takes what more it needs.
  io::Task<void> grow_head();

  bool input_ended() const { return input_ended_; }
  bool write_failed() const { return write_failed_; }

  // Reads more input, flushing pending output first: a connection never
  // waits on its peer while output is unsent. Returns the byte count, 0 at
  // end of stream, -1 on a read or write error.
  io::Task<long> fill();
  // One read without waiting: the byte count, 0 at end of stream, -1 after a
  // read or write error, S::kAgain, or kNoRoom. Output must be flushed first.
  long read_now();

  // Waits until the loop's memory share has room for this connection to
  // serve a request, and takes it; after kNoRoom from `read_now`. A
  // coroutine of its own, so that the frames of the usual path stay small.
  io::Task<void> wait_room();
  // True when reads kept finding data and the connection should let the
  // loop's other connections run before it carries on.
  bool should_yield() {
    if (reads_without_wait_ < kReadsBeforeYield) return false;
    reads_without_wait_ = 0;
    return true;
  }
  // Writes what it can without waiting; true when nothing is left to wait for
  // (all written, or the write failed).
  bool try_flush();
  // Waits until `try_flush` succeeds; false when a write failed. Output
  // beyond the block its unit counts is held meanwhile, counted in the share.
  io::Task<bool> flush();

  // Flush, read away queued input, close: unread input is dropped.
  io::Task<void> close_now();
  // Flush, shut down the sending side, wait without reading, close.
  io::Task<void> close_delayed();

 private:
  // The unit, taken before the input's first block.
  bool take_unit_now() {
    if (share_ != nullptr && !share_->try_take(io::MemoryShare::Kind::unit, kServingBytes))
      return false;
    unit_ = true;
    return true;
  }
  void give_back_unit() noexcept {
    if (!unit_) return;
    unit_ = false;
    if (share_ != nullptr) share_->give_back(kServingBytes);
  }
  // Gives back the head's growth once the input fits in one block again.
  void give_back_growth() noexcept {
    if (growth_ == 0) return;
    share_->give_back_growth(growth_);
    growth_ = 0;
  }
  void give_back_forced() noexcept {
    if (forced_ == 0) return;
    share_->give_back(forced_);
    forced_ = 0;
  }
  // Both buffers empty: the connection holds nothing of the share. (Output
  // is flushed, or failed, before the input goes.)
  void release_input() noexcept {
    in_.release();
    give_back_growth();
    give_back_unit();
  }

  S& io_;
  io::MemoryShare* share_;
  io::Buffer in_;
  io::Buffer out_;
  // In 32 bits, which every count here fits (a head's read limit, twice it
  // for a grown buffer, a reply beyond its block): this object is in the
  // frame of every connection, idle ones too.
  std::uint32_t budget_ = 0;
  std::uint32_t growth_ = 0;  // of the share, for `in_` beyond its first block
  std::uint32_t forced_ = 0;  // of the share, for `out_` beyond its first block
  bool unit_ = false;         // of the share: serving a request
  bool budget_on_ = false;
  bool input_ended_ = false;  // end of stream or a read error
  bool read_failed_ = false;  // a read error: later reads fail too, they never end
  bool write_failed_ = false;
  bool head_grown_ = false;  // `in_` grew for the head being read
  std::uint32_t reads_without_wait_ = 0;
};

// The awaited coroutines below take no parameters: they live in `*this`,
// which the connection keeps for as long as it runs.

template <io::Stream S>
long Transport<S>::read_now() {
  if (write_failed_ || read_failed_) return -1;
  if (input_ended_) return 0;
  // A big head has gone: what is left goes back into one block.
  if (growth_ != 0 && !head_grown_ && in_.size() <= io::BlockPool::kBlockSize) {
    in_.shrink();
    give_back_growth();
  }
  if (!unit_ && !take_unit_now()) return kNoRoom;
  if (in_.room() == 0) in_.reserve(io::BlockPool::kBlockSize);
  std::size_t want = in_.room();
  if (budget_on_ && budget_ < want) want = budget_;
  long n = io_.read(in_.write_ptr(), want);
  if (n > 0) {
    in_.commit(static_cast<std::size_t>(n));
    if (budget_on_) budget_ -= static_cast<std::uint32_t>(n);
    ++reads_without_wait_;
    return n;
  }
  if (n == S::kAgain) {
    reads_without_wait_ = 0;
    if (in_.empty()) release_input();  // idle connections hold no buffer
    return n;
  }
  input_ended_ = true;
  read_failed_ = n != 0;
  return n == 0 ? 0 : -1;
}

template <io::Stream S>
io::Task<long> Transport<S>::fill() {
  if (!out_.empty() && !try_flush()) co_await flush();
  while (true) {
    long n = read_now();
    if (n == S::kAgain) {
      co_await io_.readable();
      continue;
    }
    if (n == kNoRoom) {
      co_await wait_room();
      continue;
    }
    // A peer that never lets a read come up empty would keep the loop to
    // itself; now and then the other connections get their turn.
    if (n > 0 && should_yield()) co_await io_.yield();
    co_return n;
  }
}

template <io::Stream S>
io::Task<void> Transport<S>::wait_room() {
  co_await share_->take(io::MemoryShare::Kind::unit, kServingBytes);
  unit_ = true;
}

template <io::Stream S>
io::Task<void> Transport<S>::grow_head() {
  in_.compact();
  if (in_.room() > 0) co_return;
  std::size_t want = io::Buffer::mapped_size(in_.size() + budget_);
  if (share_ != nullptr) {
    if (growth_ == 0) {
      co_await share_->take(io::MemoryShare::Kind::growth, want);
      growth_ = static_cast<std::uint32_t>(want);
    } else if (want > growth_) {
      // Only a head that began with more than a block of bytes buffered
      // behind a big one: at most twice a head's limit.
      share_->force_take_growth(want - growth_);
      growth_ = static_cast<std::uint32_t>(want);
    }
  }
  in_.grow_to(want);
  head_grown_ = true;
}

template <io::Stream S>
bool Transport<S>::try_flush() {
  while (!out_.empty() && !write_failed_) {
    long n = io_.write(out_.data(), out_.size());
    if (n > 0) {
      out_.consume(static_cast<std::size_t>(n));
    } else if (n == S::kAgain) {
      return false;
    } else {
      write_failed_ = true;
    }
  }
  out_.clear();
  out_.release();
  return true;
}

template <io::Stream S>
io::Task<bool> Transport<S>::flush() {
  if (try_flush()) co_return !write_failed_;
  // Held until the peer reads: a reply that outgrew the output block (a long
  // redirect, say) counts beyond the unit meanwhile.
  if (share_ != nullptr && out_.capacity() > io::BlockPool::kBlockSize) {
    forced_ = static_cast<std::uint32_t>(out_.capacity() - io::BlockPool::kBlockSize);
    share_->force_take(forced_);
  }
  while (!try_flush()) co_await io_.writable();
  give_back_forced();
  co_return !write_failed_;
}

template <io::Stream S>
io::Task<void> Transport<S>::close_now() {
  co_await flush();
  release_input();
  io_.drain(kDrainBeforeClose);
  io_.close();
}

template <io::Stream S>
io::Task<void> Transport<S>::close_delayed() {
  co_await flush();
  release_input();
  io_.shutdown_write();
  co_await io_.sleep(kLingerDelay);
  io_.close();
}

}  // namespace conn
