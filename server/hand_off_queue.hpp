// The sockets the accept thread hands to one event loop, and the loop's
// sleep announcement that decides whether a hand-off must wake it. Both
// engines' loops keep one; only the wake-up itself is theirs.
//
// An awake loop looks at its queue before it next blocks, so only a sleeping
// one needs waking. The loop announces sleep before its last look at the
// queue, and `push` reads the announcement after queueing: one of the two
// always sees the other.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <span>
#include <vector>

#include "server/log.hpp"

namespace http {

class HandOffQueue {
 public:
  HandOffQueue() = default;
  HandOffQueue(const HandOffQueue&) = delete;
  HandOffQueue& operator=(const HandOffQueue&) = delete;
  ~HandOffQueue() {
    for (int fd : incoming_) ::close(fd);
  }

  // ---- any thread ----
  // Queues sockets; true when the loop sleeps and must be woken. Sockets the
  // queue has no memory for are closed: those connections fail, not the
  // thread that hands them over.
  bool push(std::span<const int> fds) {
    std::exception_ptr failure;
    {
      std::lock_guard lock(lock_);
      try {
        incoming_.insert(incoming_.end(), fds.begin(), fds.end());
        queued_.fetch_add(fds.size(), std::memory_order_seq_cst);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (failure) {
      for (int fd : fds) ::close(fd);
      log_connection_failure(failure);
      return false;
    }
    return sleeping_.load(std::memory_order_seq_cst);
  }
  // Asks the loop to stop at its next look; the caller then wakes it.
  void request_stop() {
    std::lock_guard lock(lock_);
    stop_requested_ = true;
    queued_.fetch_add(1, std::memory_order_seq_cst);  // makes the loop look
  }
  bool sleeping() const { return sleeping_.load(std::memory_order_relaxed); }
  std::size_t queued() const { return queued_.load(std::memory_order_relaxed); }

  // ---- the loop thread ----
  // Announces sleep; false when something is queued and the loop must not
  // block. `awake` ends the announcement either way.
  bool may_sleep() {
    sleeping_.store(true, std::memory_order_seq_cst);
    return queued_.load(std::memory_order_seq_cst) == 0;
  }
  void awake() { sleeping_.store(false, std::memory_order_relaxed); }

  // Starts each queued socket with `start(fd)`, or closes it once a stop was
  // asked for; true from then on.
  template <class Start>
  bool take(Start&& start) {
    bool stopping;
    {
      std::lock_guard lock(lock_);
      taking_.swap(incoming_);
      queued_.fetch_sub(taking_.size(), std::memory_order_relaxed);
      stopping = stop_requested_;
    }
    for (int fd : taking_) {
      if (stopping) {
        ::close(fd);
      } else {
        start(fd);
      }
    }
    taking_.clear();
    return stopping;
  }

 private:
  std::atomic<bool> sleeping_{false};
  std::atomic<std::size_t> queued_{0};
  std::mutex lock_;
  std::vector<int> incoming_;
  bool stop_requested_ = false;  // under lock_
  std::vector<int> taking_;      // the loop thread's
};

}  // namespace http
