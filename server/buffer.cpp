/*
 * Keeps fixed-size memory blocks on a per-thread free list and builds a growable byte buffer on
 * them. Unread bytes sit between begin_ and end_; making room tries the free tail first, then
 * slides the bytes down, then allocates more. Capacity decides where memory goes back: exactly
 * kBlockSize means the pool, anything else operator delete.
 */
#include "server/buffer.hpp"

#include <new>

#include "server/pooling.hpp"

namespace http {

BlockPool& BlockPool::local() {
  thread_local BlockPool pool;
  return pool;
}

char* BlockPool::acquire() {
  if (kPooling && !free_.empty()) {
    char* b = free_.back();
    free_.pop_back();
    return b;
  }
  // operator new, as for coroutine frames (frame_pool.cpp): a replaced one
  // sees every block.
  return static_cast<char*>(::operator new(kBlockSize));
}

void BlockPool::release(char* block) noexcept {
  // A full list, or a push_back that throws, falls through to operator delete, so no block is
  // lost.
  if (kPooling && free_.size() < kMaxFree) {
    try {
      free_.push_back(block);
      return;
    } catch (...) {
    }
  }
  ::operator delete(block);
}

BlockPool::~BlockPool() {
  for (char* b : free_) ::operator delete(b);
}

void Buffer::acquire() {
  data_ = BlockPool::local().acquire();
  capacity_ = BlockPool::kBlockSize;
  begin_ = end_ = 0;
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
  // begin_ is 0 by now, so end_ is the live byte count. At least one doubling follows, so a grown
  // capacity never equals kBlockSize.
  std::size_t want = capacity_;
  while (want - end_ < n) want *= 2;
  // Throws before anything changes: the buffer stays as it was.
  auto* grown = static_cast<char*>(::operator new(want));
  std::memcpy(grown, data_, end_);
  if (capacity_ == BlockPool::kBlockSize) {
    BlockPool::local().release(data_);
  } else {
    ::operator delete(data_);
  }
  data_ = grown;
  capacity_ = want;
}

void Buffer::release() noexcept {
  if (data_ == nullptr) return;
  if (capacity_ == BlockPool::kBlockSize) {
    BlockPool::local().release(data_);
  } else {
    ::operator delete(data_);
  }
  data_ = nullptr;
  capacity_ = begin_ = end_ = 0;
}

}  // namespace http
