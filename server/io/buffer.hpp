// Byte buffers for connection input and output. Storage comes in 4 KiB blocks
// from a per-thread pool, and an idle connection gives its blocks back, so
// thousands of idle connections hold no buffer memory at all. Sanitizer builds
// and HELLO_POOLS=OFF builds keep no free blocks (see pooling.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "server/io/pooling.hpp"

namespace io {

class BlockPool {
 public:
  static constexpr std::size_t kBlockSize = 4096;
  // Free blocks kept for reuse; beyond this they go back to the allocator so a
  // burst of busy connections does not pin memory forever.
  static constexpr std::size_t kMaxFree = 256;

  static BlockPool& local();
  // Inline: a connection takes a block for each request it starts when idle.
  char* acquire() {
    if (kPooling && free_ != nullptr) {
      Free* f = free_;
      free_ = f->next;
      --count_;
      return reinterpret_cast<char*>(f);
    }
    return allocate();
  }
  void release(char* block) noexcept;
  ~BlockPool();

 private:
  // The free blocks form a list through their own first bytes: taking one
  // and giving one back touch nothing else, and never allocate.
  struct Free {
    Free* next;
  };
  static char* allocate();

  Free* free_ = nullptr;
  std::size_t count_ = 0;
};

// A growable buffer with a consumed prefix: bytes in [begin, end) are live.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    if (data_ != nullptr) release();  // most short-lived buffers never took a block
  }

  char* data() { return data_ + begin_; }
  const char* data() const { return data_ + begin_; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  std::string_view view() const { return {data_ + begin_, end_ - begin_}; }

  // Room after the live bytes, allocating the first block if needed.
  std::size_t room() {
    if (data_ == nullptr) acquire();
    return capacity_ - end_;
  }
  std::size_t capacity() const { return capacity_; }
  char* write_ptr() { return data_ + end_; }
  void commit(std::size_t n) { end_ += n; }

  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  void clear() { begin_ = end_ = 0; }
  // Moves the live bytes to the front.
  void compact();
  // Makes room for at least `n` more bytes, compacting or growing.
  void reserve(std::size_t n);
  // Moves the live bytes into storage of `capacity` bytes (rounded up to
  // pages) mapped for this buffer alone: pages count only once written, no
  // steps of doubling hold an old and a new copy at once, and all of it goes
  // back to the system when released. For a request head, whose bound is
  // known when it first outgrows its block. `capacity` must exceed `size()`.
  void grow_to(std::size_t capacity);
  // The capacity `grow_to(capacity)` really maps.
  static std::size_t mapped_size(std::size_t capacity);
  // Tests only: a mapping of `bytes` for which it returns true fails as the
  // kernel's refusal would, since mappings pass no allocator a test can fail.
  static bool (*refuse_mapping)(std::size_t bytes);

  void append(std::string_view s) {
    if (room() < s.size()) reserve(s.size());
    std::memcpy(data_ + end_, s.data(), s.size());
    end_ += s.size();
  }
  void push(char c) {
    if (room() < 1) reserve(1);
    data_[end_++] = c;
  }

  // Trades storage and contents with `other`.
  void swap(Buffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    std::swap(begin_, other.begin_);
    std::swap(end_, other.end_);
  }

  // Returns storage to the pool; only valid when empty.
  void release() noexcept;
  // Moves live bytes that fit in one block out of larger storage, which goes
  // back; false when they do not fit or the storage is one block already.
  bool shrink();

 private:
  void acquire() {
    data_ = BlockPool::local().acquire();
    capacity_ = BlockPool::kBlockSize;
    begin_ = end_ = 0;
  }
  void free_storage() noexcept;

  // Below 4 GiB, which no buffer comes near, so that the flag fits beside it.
  using Capacity = std::uint32_t;

  char* data_ = nullptr;
  std::size_t begin_ = 0, end_ = 0;
  Capacity capacity_ = 0;
  bool mapped_ = false;  // storage from `grow_to`
};

}  // namespace io
