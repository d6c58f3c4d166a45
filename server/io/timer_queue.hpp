// The coroutines a loop resumes at a given moment (the pause of a delayed
// close), kept in due order whatever their delays.
#pragma once

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <deque>

namespace http {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // Equal times keep the order added. The server's delays are all one length,
  // so a new timer almost always goes last, which is a plain append.
  void add(Clock::time_point due, std::coroutine_handle<> handle) {
    Timer t{due, handle};
    if (timers_.empty() || !(due < timers_.back().due)) {
      timers_.push_back(t);
      return;
    }
    auto at = std::upper_bound(timers_.begin(), timers_.end(), due,
                               [](auto d, const Timer& other) { return d < other.due; });
    timers_.insert(at, t);
  }
  bool empty() const { return timers_.empty(); }
  // The earliest due time; only when not empty.
  Clock::time_point next_due() const { return timers_.front().due; }
  // Resumes, in order, every coroutine due by now.
  void run_due() {
    if (timers_.empty()) return;  // most passes: no clock read
    auto now = Clock::now();
    while (!timers_.empty() && timers_.front().due <= now) {
      auto h = timers_.front().handle;
      timers_.pop_front();
      h.resume();
    }
  }
  // Forgets every timer; the loop destroys their coroutines itself.
  void clear() { timers_.clear(); }

 private:
  struct Timer {
    Clock::time_point due;
    std::coroutine_handle<> handle;
  };
  std::deque<Timer> timers_;
};

}  // namespace http
