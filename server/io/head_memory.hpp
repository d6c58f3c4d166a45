// The memory that request heads may take beyond each connection's first
// block, shared by the connections of one event loop. A head that must grow
// past its block takes its whole possible growth at once, and waits, first
// come first served, while that does not fit; meanwhile it reads nothing, so
// its bytes stay in the kernel and the peer's flow control holds it back.
//
// Deadlock: a head never waits while holding some (its reservation covers
// all the growth its read limit allows), so holders always finish or stall
// on their peer, never on each other; and a head is let through whenever
// nobody holds any, even one larger than the whole share.
//
// One share per loop, used on the loop's thread only: no lock, and a waiter
// is resumed through the loop's own list of coroutines to run next (`defer`),
// never from inside the connection that gave memory back.
#pragma once

#include <coroutine>
#include <cstddef>

namespace http {

class HeadMemory {
 public:
  // Runs `h` soon on the loop's thread, not from within the caller.
  using Defer = void (*)(void* context, std::coroutine_handle<> h);

  HeadMemory(std::size_t bytes, Defer defer, void* context)
      : capacity_(bytes), defer_(defer), context_(context) {}
  HeadMemory(const HeadMemory&) = delete;
  HeadMemory& operator=(const HeadMemory&) = delete;

  std::size_t capacity() const { return capacity_; }
  std::size_t held() const { return held_; }
  std::size_t waiting() const { return waiting_; }

  // Taken without waiting when nobody waits before and it fits, or nobody
  // holds anything.
  bool try_take(std::size_t bytes) {
    if (head_ != nullptr || !fits(bytes)) return false;
    held_ += bytes;
    return true;
  }
  // Taken whether it fits or not: growth that the holder cannot wait for.
  void force_take(std::size_t bytes) { held_ += bytes; }

  void give_back(std::size_t bytes) {
    held_ -= bytes;
    grant();
  }

  // Waits until `bytes` are taken for the awaiting coroutine. Destroyed while
  // queued (the loop ending every connection), it gives its place up; granted
  // but destroyed before it ran, it gives the bytes back.
  class Wait {
   public:
    Wait(HeadMemory& budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    ~Wait() {
      if (queued_) budget_.unlink(*this);
      if (granted_ && !resumed_) budget_.give_back(bytes_);
    }
    bool await_ready() { return budget_.try_take(bytes_); }
    void await_suspend(std::coroutine_handle<> h) {
      handle_ = h;
      budget_.enqueue(*this);
    }
    void await_resume() { resumed_ = true; }

   private:
    friend class HeadMemory;
    HeadMemory& budget_;
    std::size_t bytes_;
    std::coroutine_handle<> handle_;
    Wait* next_ = nullptr;
    Wait* prev_ = nullptr;
    bool queued_ = false;
    bool granted_ = false;
    bool resumed_ = false;
  };
  Wait take(std::size_t bytes) { return Wait(*this, bytes); }

 private:
  bool fits(std::size_t bytes) const {
    return held_ == 0 || (held_ <= capacity_ && bytes <= capacity_ - held_);
  }

  void enqueue(Wait& w) {
    w.prev_ = tail_;
    w.next_ = nullptr;
    if (tail_ != nullptr) {
      tail_->next_ = &w;
    } else {
      head_ = &w;
    }
    tail_ = &w;
    w.queued_ = true;
    ++waiting_;
  }
  void unlink(Wait& w) {
    if (w.prev_ != nullptr) {
      w.prev_->next_ = w.next_;
    } else {
      head_ = w.next_;
    }
    if (w.next_ != nullptr) {
      w.next_->prev_ = w.prev_;
    } else {
      tail_ = w.prev_;
    }
    w.queued_ = false;
    --waiting_;
    // The one that gave its place up may have held back those behind it.
    grant();
  }
  // First come first served: the front waiter goes when it fits; nobody
  // overtakes it.
  void grant() {
    while (head_ != nullptr && fits(head_->bytes_)) {
      Wait& w = *head_;
      held_ += w.bytes_;
      head_ = w.next_;
      if (head_ != nullptr) {
        head_->prev_ = nullptr;
      } else {
        tail_ = nullptr;
      }
      w.queued_ = false;
      w.granted_ = true;
      --waiting_;
      defer_(context_, w.handle_);
    }
  }

  std::size_t capacity_;
  std::size_t held_ = 0;
  std::size_t waiting_ = 0;
  Wait* head_ = nullptr;
  Wait* tail_ = nullptr;
  Defer defer_;
  void* context_;
};

}  // namespace http
