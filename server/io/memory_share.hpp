// The memory one event loop's connections may hold beyond what an idle
// connection holds, counted in bytes on the loop's thread. Three kinds of
// holding go into one count:
//
// - A unit: what a connection holds while it serves a request (its input
//   and output blocks, the frame of the request being read). Taken when its
//   first byte is to be read, given back when it is idle again.
// - Growth: a request head beyond its first block, taken whole (all that its
//   read limit lets in) when the head first outgrows its block.
// - Forced: memory a holder cannot wait for, because it already has it:
//   output held while a peer does not read, an engine's own buffers.
//
// A limit bounds the whole count. The process moves it as its measure of
// the memory it may still use changes (`set_limit`, from any thread; the
// loop then calls `regrant`), so that what connections already accepted
// start holding can never take the process past what it may use: a unit or
// growth that does not fit waits, reading nothing, and its bytes stay with
// the kernel, where the peer's flow control holds them back. Growth has a
// bound of its own as well, and must leave room for units, so that big heads
// never keep small requests waiting.
//
// Waiters go first come first served within their kind, units before
// growth. Deadlock: a waiter for a unit holds nothing; a waiter for growth
// holds only its unit, and growth is let through whenever nobody holds any,
// even beyond both bounds and before waiting units, so holders of growth
// always finish or stall on their peer, never on each other, and units
// waiting behind them get what they give back.
//
// Used on the loop's thread only, but for `set_limit` and `held_now`: no
// lock, and a waiter is resumed through the loop's own list of coroutines to
// run next (`defer`), never from inside the connection that gave memory back.
#pragma once

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <cstdint>

namespace io {

// How a memory share is bounded beside its limit.
struct ShareBounds {
  std::size_t growth = SIZE_MAX;  // what heads beyond their first block may hold
  std::size_t unit_room = 0;      // what growth leaves below the limit for units
  // Told when a unit first has to wait (MemoryShare::on_short).
  void (*tell_short)(void* context) = nullptr;
  void* short_context = nullptr;
};

class MemoryShare {
 public:
  // Runs `h` soon on the loop's thread, not from within the caller.
  using Defer = void (*)(void* context, std::coroutine_handle<> h);
  // Told, on the loop's thread, when a unit first has to wait: the process
  // then looks at its memory again sooner.
  using Short = void (*)(void* context);

  enum class Kind : std::uint8_t { unit, growth };

  // `growth`: the most that growth may hold; `unit_room`: what growth must
  // leave below the limit for units.
  MemoryShare(std::size_t growth, std::size_t unit_room, Defer defer, void* context)
      : growth_capacity_(growth), unit_room_(unit_room), defer_(defer), context_(context) {}
  MemoryShare(const ShareBounds& bounds, Defer defer, void* context)
      : MemoryShare(bounds.growth, bounds.unit_room, defer, context) {
    on_short(bounds.tell_short, bounds.short_context);
  }
  MemoryShare(const MemoryShare&) = delete;
  MemoryShare& operator=(const MemoryShare&) = delete;

  std::size_t growth_capacity() const { return growth_capacity_; }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t held_growth() const { return growth_; }
  std::size_t limit() const { return limit_.load(std::memory_order_relaxed); }
  std::size_t waiting() const { return units_.count + growths_.count; }

  // ---- any thread ----
  // What is held now, for the process's measure of its memory.
  std::size_t held_now() const { return held_.load(std::memory_order_relaxed); }
  void set_limit(std::size_t bytes) { limit_.store(bytes, std::memory_order_relaxed); }
  // Whether anybody waits, so that a moved limit needs `regrant`.
  bool has_waiters() const { return has_waiters_.load(std::memory_order_relaxed); }

  // ---- the loop's thread ----
  void on_short(Short tell, void* context) {
    short_ = tell;
    short_context_ = context;
  }
  // Lets through the waiters that fit a limit moved up.
  void regrant() { grant(); }

  // Taken without waiting when nobody of its kind waits before it and it
  // fits (growth: or nobody holds any growth). A unit is taken for every
  // request a connection starts when idle: a few loads and a store.
  bool try_take(Kind kind, std::size_t bytes) {
    if (kind == Kind::unit) {
      std::size_t held = held_.load(std::memory_order_relaxed) + bytes;
      if (units_.head != nullptr || held > limit_.load(std::memory_order_relaxed)) return false;
      held_.store(held, std::memory_order_relaxed);
      return true;
    }
    if (growths_.head != nullptr || !growth_may_go(bytes)) return false;
    growth_ += bytes;
    add(bytes);
    return true;
  }
  // Taken whether it fits or not.
  void force_take(std::size_t bytes) { add(bytes); }
  void force_take_growth(std::size_t bytes) {
    growth_ += bytes;
    add(bytes);
  }

  void give_back(std::size_t bytes) {
    add(-bytes);
    if (units_.head != nullptr || growths_.head != nullptr) grant();
  }
  void give_back_growth(std::size_t bytes) {
    growth_ -= bytes;
    give_back(bytes);
  }

  // Waits until `bytes` of `kind` are taken for the awaiting coroutine.
  // Destroyed while queued (the loop ending every connection), it gives its
  // place up; granted but destroyed before it ran, it gives the bytes back.
  class Wait {
   public:
    Wait(MemoryShare& share, Kind kind, std::size_t bytes)
        : share_(share), bytes_(bytes), kind_(kind) {}
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    ~Wait() {
      if (queued_) share_.unlink(*this);
      if (granted_ && !resumed_) {
        if (kind_ == Kind::growth) {
          share_.give_back_growth(bytes_);
        } else {
          share_.give_back(bytes_);
        }
      }
    }
    bool await_ready() { return share_.try_take(kind_, bytes_); }
    void await_suspend(std::coroutine_handle<> h) {
      handle_ = h;
      share_.enqueue(*this);
    }
    void await_resume() { resumed_ = true; }

   private:
    friend class MemoryShare;
    MemoryShare& share_;
    std::size_t bytes_;
    std::coroutine_handle<> handle_;
    Wait* next_ = nullptr;
    Wait* prev_ = nullptr;
    Kind kind_;
    bool queued_ = false;
    bool granted_ = false;
    bool resumed_ = false;
  };
  Wait take(Kind kind, std::size_t bytes) { return Wait(*this, kind, bytes); }

 private:
  struct Queue {
    Wait* head = nullptr;
    Wait* tail = nullptr;
    std::size_t count = 0;
  };

  // One writer, the loop's thread: a plain load and store, no locked
  // instruction, and the process reads a value at most a moment old.
  void add(std::size_t delta) {
    held_.store(held_.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  }
  bool unit_fits(std::size_t bytes) const {
    std::size_t held = held_.load(std::memory_order_relaxed);
    std::size_t limit = limit_.load(std::memory_order_relaxed);
    return held <= limit && bytes <= limit - held;
  }
  // Growth goes when nobody holds any, whatever else waits (see the top);
  // otherwise only within its bound, with room left for units, and while
  // no unit waits.
  bool growth_may_go(std::size_t bytes) const {
    if (growth_ == 0) return true;
    if (units_.head != nullptr) return false;
    if (growth_ > growth_capacity_ || bytes > growth_capacity_ - growth_) return false;
    return unit_fits(bytes + unit_room_);
  }
  Queue& queue_of(Kind kind) { return kind == Kind::unit ? units_ : growths_; }
  void note_waiters() {
    has_waiters_.store(units_.count + growths_.count != 0, std::memory_order_relaxed);
  }

  void enqueue(Wait& w) {
    Queue& q = queue_of(w.kind_);
    w.prev_ = q.tail;
    w.next_ = nullptr;
    if (q.tail != nullptr) {
      q.tail->next_ = &w;
    } else {
      q.head = &w;
    }
    q.tail = &w;
    ++q.count;
    w.queued_ = true;
    has_waiters_.store(true, std::memory_order_relaxed);
    if (w.kind_ == Kind::unit && q.count == 1 && short_ != nullptr) short_(short_context_);
  }
  void unlink(Wait& w) {
    Queue& q = queue_of(w.kind_);
    if (w.prev_ != nullptr) {
      w.prev_->next_ = w.next_;
    } else {
      q.head = w.next_;
    }
    if (w.next_ != nullptr) {
      w.next_->prev_ = w.prev_;
    } else {
      q.tail = w.prev_;
    }
    --q.count;
    w.queued_ = false;
    note_waiters();
    // The one that gave its place up may have held back those behind it.
    grant();
  }
  // Pops the front waiter of `q`, counted as taken, and runs it soon.
  void let_through(Queue& q) {
    Wait& w = *q.head;
    q.head = w.next_;
    if (q.head != nullptr) {
      q.head->prev_ = nullptr;
    } else {
      q.tail = nullptr;
    }
    --q.count;
    w.queued_ = false;
    w.granted_ = true;
    note_waiters();
    if (w.kind_ == Kind::growth) growth_ += w.bytes_;
    add(w.bytes_);
    defer_(context_, w.handle_);
  }
  // First come first served: the front waiter goes when it may; nobody
  // overtakes it. Units first: they are small and soon given back.
  void grant() {
    while (units_.head != nullptr && unit_fits(units_.head->bytes_)) let_through(units_);
    while (growths_.head != nullptr && growth_may_go(growths_.head->bytes_)) let_through(growths_);
  }

  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> limit_{SIZE_MAX};
  std::atomic<bool> has_waiters_{false};
  std::size_t growth_ = 0;
  std::size_t growth_capacity_;
  std::size_t unit_room_;
  Queue units_;
  Queue growths_;
  Defer defer_;
  void* context_;
  Short short_ = nullptr;
  void* short_context_ = nullptr;
};

}  // namespace io
