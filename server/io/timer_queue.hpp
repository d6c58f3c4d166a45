// The coroutines a loop resumes at a given moment (the pause of a delayed
// close), kept in due order whatever their delays.
#pragma once

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <vector>

namespace io {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // Equal times keep the order added. The server's delays are all one length,
  // so a new timer almost always goes last, which is a plain append.
  void add(Clock::time_point due, std::coroutine_handle<> handle) {
    Timer t{due, handle};
    if (empty() || !(due < timers_.back().due)) {
      timers_.push_back(t);
      return;
    }
    auto at = std::upper_bound(timers_.begin() + static_cast<std::ptrdiff_t>(first_), timers_.end(),
                               due, [](auto d, const Timer& other) { return d < other.due; });
    timers_.insert(at, t);
  }
  bool empty() const { return first_ == timers_.size(); }
  // The earliest due time; only when not empty.
  Clock::time_point next_due() const { return timers_[first_].due; }
  // Resumes, in order, every coroutine due by now.
  void run_due() {
    if (empty()) return;  // most passes: no clock read
    auto now = Clock::now();
    // By index: a resumed coroutine may add a timer, which may move them.
    while (!empty() && timers_[first_].due <= now) {
      auto h = timers_[first_++].handle;
      h.resume();
    }
    forget_run();
  }
  // Forgets every timer; the loop destroys their coroutines itself.
  void clear() {
    timers_.clear();
    first_ = 0;
  }

 private:
  struct Timer {
    Clock::time_point due;
    std::coroutine_handle<> handle;
  };
  // The timers already run leave the front once they are all of it, or once
  // they are most of it: the vector keeps its capacity, so a loop whose
  // closes come and go steadily allocates nothing.
  void forget_run() {
    if (empty()) {
      clear();
    } else if (first_ >= 64 && first_ * 2 >= timers_.size()) {
      timers_.erase(timers_.begin(), timers_.begin() + static_cast<std::ptrdiff_t>(first_));
      first_ = 0;
    }
  }
  std::vector<Timer> timers_;  // in due order from first_
  std::size_t first_ = 0;
};

}  // namespace io
