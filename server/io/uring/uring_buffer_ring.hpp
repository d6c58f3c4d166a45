// The provided buffers of an io_uring loop's receives: one mapping, the ring
// of buffer descriptors the kernel takes them from in front, the buffers
// behind it. The kernel picks one for each arrival a receive completes, and
// the loop gives it back once the input in it has been handed on.
#pragma once

#include <liburing.h>

#include <cstddef>

namespace io {

class UringBufferRing {
 public:
  // Every completed receive is handed on and its buffer returned in the same
  // pass, so the ring only has to cover the receives that complete during one
  // entry into the kernel. The loop starts with a few and adds more when a
  // pass runs short (ENOBUFS), up to the ring's size; the mapping is reserved
  // whole but only buffers in use become resident. Small buffers keep that
  // cost low: a request usually fits in one.
  static constexpr unsigned kCount = 1024;
  static constexpr unsigned kStart = 64;
  static constexpr std::size_t kSize = 1024;
  static constexpr int kGroup = 0;

  // Maps the ring, registers it with `ring` and provides the first kStart
  // buffers, never more than `most` in all; false with errno set when the
  // kernel refuses.
  bool open(io_uring& ring, unsigned most = kCount);
  // Unmaps it, once the ring it is registered with has gone.
  void close();

  char* buffer(unsigned bid) const { return base_ + bid * kSize; }
  // Adds `count` more buffers for the kernel, up to the most it may have.
  void provide(unsigned count);
  // Returns a buffer to the ring, `offset` places past its tail; `publish`
  // then hands the kernel that many.
  void give_back(unsigned bid, int offset) {
    io_uring_buf_ring_add(ring_, buffer(bid), kSize, static_cast<unsigned short>(bid),
                          io_uring_buf_ring_mask(kCount), offset);
  }
  void publish(unsigned count) { io_uring_buf_ring_advance(ring_, static_cast<int>(count)); }
  // Lets the pages of every buffer provided go, to fault in fresh when the
  // kernel fills one again: only while none holds a byte still wanted.
  void drop_pages();

  // Maps a ring of `count` buffers of `size` bytes and registers it with
  // `ring` as group kGroup. Returns the mapping, or nullptr with errno set
  // when the kernel refuses; `buffers_in` finds the first buffer in it.
  static void* map(io_uring& ring, unsigned count, std::size_t size, std::size_t& map_size);
  static char* buffers_in(void* map, unsigned count);

 private:
  io_uring_buf_ring* ring_ = nullptr;
  char* base_ = nullptr;
  void* map_ = nullptr;
  std::size_t map_size_ = 0;
  unsigned provided_ = 0;  // so far; more are added when a pass runs short
  unsigned most_ = kCount;
};

}  // namespace io
