/*
 * Reserves one mapping for descriptors and buffers, registers it, then hands buffers to the kernel
 * in batches. Opening must come first, since it sets the pointers that providing buffers and
 * dropping pages rely on. The count provided so far is also the next new buffer's id.
 */
#include "server/io/uring/uring_buffer_ring.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace io {
namespace {

std::size_t page_round(std::size_t n) {
  std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 100 becomes 4096 and 16384 stays as it is.
  return (n + page - 1) / page * page;
}

}  // namespace

void* UringBufferRing::map(io_uring& ring, unsigned count, std::size_t size,
                           std::size_t& map_size) {
  std::size_t descriptors = page_round(count * sizeof(io_uring_buf));
  map_size = descriptors + count * size;
  void* map = mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<std::uint64_t>(map);
  reg.ring_entries = count;
  reg.bgid = kGroup;
  if (int rc = io_uring_register_buf_ring(&ring, &reg, 0); rc != 0) {
    munmap(map, map_size);
    // Set after `munmap`, which could overwrite errno; liburing returns the error as a negative
    // number instead.
    errno = -rc;
    return nullptr;
  }
  return map;
}

char* UringBufferRing::buffers_in(void* map, unsigned count) {
  return static_cast<char*>(map) + page_round(count * sizeof(io_uring_buf));
}

bool UringBufferRing::open(io_uring& ring, unsigned most) {
  most_ = std::min(most, kCount);
  map_ = map(ring, kCount, kSize, map_size_);
  if (map_ == nullptr) return false;
  ring_ = static_cast<io_uring_buf_ring*>(map_);
  base_ = buffers_in(map_, kCount);
  io_uring_buf_ring_init(ring_);
  provide(kStart);
  return true;
}

void UringBufferRing::close() {
  if (map_ != nullptr) munmap(map_, map_size_);
  map_ = nullptr;
}

void UringBufferRing::provide(unsigned count) {
  count = std::min(count, most_ - provided_);
  // With 64 provided and 64 more asked for, ids 64 to 127 go to offsets 0 to 63 past the tail, and
  // the kernel sees none until `publish` moves it.
  for (unsigned i = 0; i < count; ++i) give_back(provided_ + i, static_cast<int>(i));
  publish(count);
  provided_ += count;
}

void UringBufferRing::drop_pages() {
  madvise(base_, provided_ * kSize, MADV_DONTNEED);  // the ring keeps its size
}

}  // namespace io
