// What the two engines' event loops keep alike. On the loop thread
// (`LoopCore`): the list of live connections, so that a stopping loop can end
// them; the coroutines that yielded, resumed in the next pass; and the timers
// of delayed closes. Towards the accept thread (`LoopBase`): the sockets it
// hands over, the wake-up, the stop, and how busy the loop is.
#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "server/io/hand_off_queue.hpp"
#include "server/io/head_memory.hpp"
#include "server/io/loop.hpp"
#include "server/io/timer_queue.hpp"

namespace http {

// Something the loop can tear down when it stops: every live connection.
struct LiveLink {
  LiveLink* prev = nullptr;
  LiveLink* next = nullptr;
  std::coroutine_handle<> root;
};

class LoopCore {
 public:
  LoopCore(const LoopCore&) = delete;
  LoopCore& operator=(const LoopCore&) = delete;

  void link(LiveLink& l) {
    l.next = live_list_.next;
    l.prev = &live_list_;
    live_list_.next->prev = &l;
    live_list_.next = &l;
    live_.fetch_add(1, std::memory_order_relaxed);
  }
  void unlink(LiveLink& l) {
    l.prev->next = l.next;
    l.next->prev = l.prev;
    l.prev = l.next = nullptr;
    live_.fetch_sub(1, std::memory_order_relaxed);
  }

  struct SleepAwaiter {
    LoopCore& loop;
    std::chrono::milliseconds delay;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      loop.timers_.add(TimerQueue::Clock::now() + delay, h);
    }
    void await_resume() const noexcept {}
  };
  // Every delay is the same length, so the timer queue stays sorted.
  SleepAwaiter sleep(std::chrono::milliseconds delay) { return {*this, delay}; }

  struct YieldAwaiter {
    LoopCore& loop;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { loop.ready_.push_back(h); }
    void await_resume() const noexcept {}
  };
  // Lets the loop's other connections run before this coroutine carries on.
  YieldAwaiter yield() { return {*this}; }

  // What the heads of this loop's connections may take beyond their first
  // blocks; a waiter it lets through runs with the coroutines that yielded.
  HeadMemory& head_memory() { return head_memory_; }

 protected:
  explicit LoopCore(std::size_t head_memory)
      : head_memory_(head_memory, &LoopCore::run_next, this) {
    live_list_.prev = live_list_.next = &live_list_;
  }
  ~LoopCore() = default;

  // The end of every pass: the timers that are due, then the coroutines that
  // yielded before it (those yielding now wait for the next pass).
  void run_timers_and_ready() {
    timers_.run_due();
    resuming_.swap(ready_);
    for (auto h : resuming_) h.resume();
    resuming_.clear();
  }

  // Destroys every connection's root frame, which destroys the frames it
  // awaits and closes its stream, and forgets timers and yielded coroutines.
  void end_connections() {
    while (live_list_.next != &live_list_) {
      LiveLink* l = live_list_.next;
      unlink(*l);
      l->root.destroy();
    }
    timers_.clear();
    ready_.clear();
  }

  std::size_t live() const { return live_.load(std::memory_order_relaxed); }

  TimerQueue timers_;
  std::vector<std::coroutine_handle<>> ready_;

 private:
  static void run_next(void* loop, std::coroutine_handle<> h) {
    static_cast<LoopCore*>(loop)->ready_.push_back(h);
  }

  std::vector<std::coroutine_handle<>> resuming_;
  LiveLink live_list_;  // sentinel of a circular list
  std::atomic<std::size_t> live_{0};
  HeadMemory head_memory_;
};

// The base of an engine's loop `Self`: everything of `Loop` but `run`.
template <class Self>
class LoopBase : public Loop, public LoopCore {
 public:
  // `start` runs on the loop thread for each socket handed over.
  using StartFn = std::function<void(Self& loop, int fd)>;

  void stop() final { queue_.stop(); }
  void post(std::span<const int> fds) final { queue_.post(fds); }
  bool sleeping() const final { return queue_.sleeping(); }
  std::size_t load() const final { return live() + queue_.queued(); }

 protected:
  LoopBase(StartFn start, std::size_t head_memory)
      : LoopCore(head_memory), start_(std::move(start)) {}
  ~LoopBase() override = default;

  // Starts the sockets handed over since the last look; after a stop, closes
  // them and sets `stopping_`.
  void take_incoming() {
    if (queue_.take([this](int fd) { start_(static_cast<Self&>(*this), fd); })) stopping_ = true;
  }

  HandOffQueue queue_;
  bool stopping_ = false;

 private:
  StartFn start_;
};

}  // namespace http
