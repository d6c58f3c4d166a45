/*
 * Recycles fixed-size blocks through a per-thread free list and moves a buffer's live bytes
 * between three kinds of storage: a pool block, a larger heap array or a private mapping.
 * `reserve` and `grow_to` enlarge it, and `shrink` returns to one block. `free_storage` tells the
 * kinds apart by `mapped_` and `capacity_`, so it must run before `capacity_` is set for the new
 * storage.
 */
#include "server/io/buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "server/io/pooling.hpp"

namespace io {

BlockPool& BlockPool::local() {
  thread_local BlockPool pool;
  return pool;
}

char* BlockPool::allocate() {
  // operator new, as for coroutine frames (frame_pool.cpp): a replaced one
  // sees every block.
  return static_cast<char*>(::operator new(kBlockSize));
}

void BlockPool::release(char* block) noexcept {
  if (kPooling && count_ < kMaxFree) {
    auto* f = new (block) Free{free_};
    free_ = f;
    ++count_;
    return;
  }
  ::operator delete(block);
}

BlockPool::~BlockPool() {
  while (free_ != nullptr) {
    // The link lives inside the block, so it is read before the delete.
    Free* next = free_->next;
    ::operator delete(free_);
    free_ = next;
  }
}

void Buffer::compact() {
  if (begin_ == 0) return;
  std::memmove(data_, data_ + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
}

void Buffer::reserve(std::size_t n) {
  if (data_ == nullptr) acquire();
  if (capacity_ - end_ >= n) return;
  compact();
  if (capacity_ - end_ >= n) return;
  // With capacity 4096, 3000 live bytes and n = 6000, 8192 leaves only 5192, so this ends at
  // 16384.
  std::size_t want = capacity_;
  while (want - end_ < n) want *= 2;
  if (want > UINT32_MAX) throw std::bad_alloc();
  // Throws before anything changes: the buffer stays as it was.
  auto* grown = static_cast<char*>(::operator new(want));
  std::memcpy(grown, data_, end_);
  free_storage();
  data_ = grown;
  capacity_ = static_cast<Capacity>(want);
}

bool (*Buffer::refuse_mapping)(std::size_t bytes) = nullptr;

std::size_t Buffer::mapped_size(std::size_t capacity) {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, 5000 gives 9095 / 4096 = 2 pages, or 8192.
  return (capacity + page - 1) / page * page;
}

void Buffer::grow_to(std::size_t capacity) {
  if (data_ == nullptr) acquire();
  compact();
  std::size_t want = mapped_size(capacity);
  if (want <= capacity_) return;
  if (want > UINT32_MAX) throw std::bad_alloc();
  if (refuse_mapping != nullptr && refuse_mapping(want)) throw std::bad_alloc();
  void* grown = nullptr;
  if (mapped_) {
    // The kernel keeps the contents, so nothing is copied; on failure the old mapping stays.
    grown = ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) throw std::bad_alloc();
  } else {
    grown = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    std::memcpy(grown, data_, end_);
    free_storage();
  }
  data_ = static_cast<char*>(grown);
  capacity_ = static_cast<Capacity>(want);
  mapped_ = true;
}

bool Buffer::shrink() {
  if (capacity_ <= BlockPool::kBlockSize || size() > BlockPool::kBlockSize) return false;
  // Taken before the old storage goes, so a throw here leaves the buffer unchanged.
  char* block = BlockPool::local().acquire();
  std::size_t n = size();
  std::memcpy(block, data_ + begin_, n);
  free_storage();
  data_ = block;
  capacity_ = BlockPool::kBlockSize;
  begin_ = 0;
  end_ = n;
  return true;
}

void Buffer::free_storage() noexcept {
  if (mapped_) {
    ::munmap(data_, capacity_);
    mapped_ = false;
  } else if (capacity_ == BlockPool::kBlockSize) {
    // Heap growth at least doubles a block, so this capacity means a pool block.
    BlockPool::local().release(data_);
  } else {
    ::operator delete(data_);
  }
}

void Buffer::release() noexcept {
  if (data_ == nullptr) return;
  free_storage();
  data_ = nullptr;
  begin_ = end_ = 0;
  capacity_ = 0;
}

}  // namespace io
