// The sockets the accept thread hands to one event loop, its notes about
// the process's memory, the loop's sleep announcement that decides whether a
// hand-off must wake it, and the wake-up itself: an eventfd that the loop watches, each engine its
// own way (epoll edge-triggered, io_uring by a multishot poll). Every write to it is a new event,
// so the loop never reads the counter back.
//
// An awake loop looks at its queue before it next blocks, so only a sleeping
// one needs waking. The loop announces sleep before its last look at the
// queue, and `push` reads the announcement after queueing: one of the two
// always sees the other.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/io/log.hpp"
#include "server/io/socket.hpp"

namespace io {

class HandOffQueue {
 public:
  HandOffQueue() = default;
  HandOffQueue(const HandOffQueue&) = delete;
  HandOffQueue& operator=(const HandOffQueue&) = delete;
  ~HandOffQueue() {
    for (int fd : incoming_) ::close(fd);
    close_wake_up();
  }

  // ---- set-up, before the loop runs ----
  // Creates the wake-up descriptor; on failure returns the call and the error.
  std::optional<std::string> open_wake_up() {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) return "eventfd: " + error_text(errno);
    return std::nullopt;
  }
  void close_wake_up() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
  }
  int wake_fd() const { return wake_fd_; }

  // ---- any thread ----
  // Queues sockets, waking the loop if it sleeps. Sockets the queue has no
  // memory for are closed: those connections fail, not the thread that hands
  // them over.
  void post(std::span<const int> fds) {
    if (push(fds)) wake();
  }
  // Asks the loop to stop at its next look, and wakes it.
  void stop() {
    request_stop();
    wake();
  }
  // Leaves the loop a note to act on at its next look: the limit of its
  // memory share moved, and up to `shed` idle connections are to close.
  // A note counts as queued, so the loop's one look at the count sees it.
  void note(std::size_t shed) {
    if (shed != 0) shed_.fetch_add(shed, std::memory_order_relaxed);
    notes_.fetch_add(1, std::memory_order_relaxed);
    queued_.fetch_add(1, std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_seq_cst)) wake();
  }
  bool sleeping() const { return sleeping_.load(std::memory_order_relaxed); }
  std::size_t queued() const { return queued_.load(std::memory_order_relaxed); }
  bool noted() const { return notes_.load(std::memory_order_relaxed) != 0; }

  // ---- the loop thread ----
  // Announces sleep; false when something is queued and the loop must not
  // block. `awake` ends the announcement either way.
  bool may_sleep() {
    sleeping_.store(true, std::memory_order_seq_cst);
    return queued_.load(std::memory_order_seq_cst) == 0;
  }
  void awake() { sleeping_.store(false, std::memory_order_relaxed); }

  // Takes the notes: the idle connections to close. The count goes first, so
  // a note left meanwhile is seen at the next look, never lost.
  std::size_t take_note() {
    std::size_t notes = notes_.exchange(0, std::memory_order_acq_rel);
    queued_.fetch_sub(notes, std::memory_order_relaxed);
    return shed_.exchange(0, std::memory_order_acq_rel);
  }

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
  // True when the loop sleeps and must be woken.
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
  void request_stop() {
    std::lock_guard lock(lock_);
    stop_requested_ = true;
    queued_.fetch_add(1, std::memory_order_seq_cst);  // makes the loop look
  }
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  int wake_fd_ = -1;
  std::atomic<bool> sleeping_{false};
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> notes_{0};
  std::atomic<std::size_t> shed_{0};
  std::mutex lock_;
  std::vector<int> incoming_;
  bool stop_requested_ = false;  // under lock_
  std::vector<int> taking_;      // the loop thread's
};

}  // namespace io
