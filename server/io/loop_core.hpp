// What the two engines' event loops keep alike. On the loop thread
// (`LoopCore`): the list of live connections, so that a stopping loop can end
// them and a loop short of memory can close the idle ones; the coroutines
// that yielded, resumed in the next pass; the timers of delayed closes; and
// the memory its connections share. Towards the accept thread (`LoopBase`):
// the sockets it hands over, the wake-up, the stop, the notes of the
// process's memory, and how busy the loop is.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "server/io/hand_off_queue.hpp"
#include "server/io/loop.hpp"
#include "server/io/memory_share.hpp"
#include "server/io/socket_calls.hpp"
#include "server/io/timer_queue.hpp"

namespace io {

// A live connection as its loop sees it: something to tear down when the
// loop stops, and to close when the loop is short of memory and it is idle.
struct LiveLink {
  LiveLink* prev = nullptr;
  LiveLink* next = nullptr;
  std::coroutine_handle<> root;
  // Where the stream parks the coroutine that waits on it.
  std::coroutine_handle<>* waiter = nullptr;
  // While it waits, idle, for the first byte of its next request: when that
  // wait began, counted in idle waits begun on the loop; 0 otherwise.
  std::uint64_t idle_since = 0;
  // The loop ended the idle wait to have the connection close.
  bool shed = false;
  // When the connection joined the loop, in tenths of a second of the
  // coarse monotonic clock, modulo 2^16: a connection younger than
  // `kShedAge` is not shed.
  std::uint16_t joined = 0;
  // The connection's socket, which the loop looks at before it sheds it.
  int fd = -1;
};

// What the loop's connections share, made above this layer (the loop knows
// of it only its memory share) and owned by the loop, so that it lives
// exactly as long as the loop.
class LoopShared {
 public:
  virtual ~LoopShared() = default;
};

class LoopCore {
 public:
  LoopCore(const LoopCore&) = delete;
  LoopCore& operator=(const LoopCore&) = delete;

  void link(LiveLink& l) {
    l.joined = tenths_now();
    l.next = live_list_.next;
    l.prev = &live_list_;
    live_list_.next->prev = &l;
    live_list_.next = &l;
    std::size_t now = live_.load(std::memory_order_relaxed) + 1;
    live_.store(now, std::memory_order_relaxed);  // one writer, the loop's thread
    if (now > burst_peak_) burst_peak_ = now;
  }
  void unlink(LiveLink& l) {
    l.prev->next = l.next;
    l.next->prev = l.prev;
    l.prev = l.next = nullptr;
    std::size_t now = live_.load(std::memory_order_relaxed) - 1;
    live_.store(now, std::memory_order_relaxed);
    if (burst_peak_ >= kBurst && now <= burst_peak_ / 4) {
      burst_left_ = true;
      burst_peak_ = now;
    }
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

  // What this loop's connections may hold beyond what idle ones hold: the
  // one of what they share once that is attached, else one of its own
  // without bounds. A waiter it lets through runs with the coroutines that
  // yielded (`defer`).
  MemoryShare& memory() { return *memory_; }
  const MemoryShare& memory() const { return *memory_; }
  // Takes what the loop's connections share, and `memory`, within it, as the
  // loop's memory share. Before the loop runs.
  void attach(std::unique_ptr<LoopShared> shared, MemoryShare& memory) {
    shared_ = std::move(shared);
    memory_ = &memory;
  }
  LoopShared& shared() { return *shared_; }
  // Runs `h` soon on the loop's thread, with the coroutines that yielded: a
  // MemoryShare's way to let a waiter through, `loop` being this.
  static void defer(void* loop, std::coroutine_handle<> h) {
    static_cast<LoopCore*>(loop)->ready_.push_back(h);
  }

  // The idle wait of a connection, on its link (null: a stream the loop does
  // not list): begun when it parks, ended when it resumes, which says
  // whether the loop ended it to have the connection close.
  void begin_idle(LiveLink* l) {
    if (l != nullptr) l->idle_since = ++idle_begun_;
  }
  static bool end_idle(LiveLink* l) {
    if (l == nullptr) return false;
    l->idle_since = 0;
    return l->shed;
  }

  // Ends the idle waits of up to `count` connections, those idle longest
  // first, which then close (see `LiveLink::shed`); returns how many. Only
  // between passes, where no engine event of the pass is still to come.
  // A connection that joined the loop less than `kShedAge` ago stays: it is
  // one of the fresh clients the shedding makes room for, and may not have
  // had the time to send its request.
  std::size_t shed_idle(std::size_t count);
  static constexpr std::uint16_t kShedAge = 10;  // tenths of a second
  // Connections shed so far, for the process's log.
  std::size_t shed_total() const { return shed_total_.load(std::memory_order_relaxed); }

 protected:
  LoopCore() : own_memory_(ShareBounds{}, &LoopCore::defer, this) {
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
  static std::uint16_t tenths_now();

  // True, once, when most of a burst of connections has left the loop: the
  // memory they freed then stays resident, kept by the allocator, though
  // nothing uses it, and counts against the process's limit, which would
  // keep new connections waiting. Rare enough to give it back then.
  bool burst_left() { return std::exchange(burst_left_, false); }
  // Connections at once on a loop that count as a burst.
  static constexpr std::size_t kBurst = 64;

  TimerQueue timers_;
  std::vector<std::coroutine_handle<>> ready_;

 private:
  std::vector<std::coroutine_handle<>> resuming_;
  LiveLink live_list_;  // sentinel of a circular list
  std::atomic<std::size_t> live_{0};
  std::atomic<std::size_t> shed_total_{0};
  std::size_t burst_peak_ = 0;  // most connections at once since the last burst left
  bool burst_left_ = false;
  std::uint64_t idle_begun_ = 0;
  MemoryShare own_memory_;
  MemoryShare* memory_ = &own_memory_;
  // Goes with the core, after everything of the engine's and of LoopBase.
  std::unique_ptr<LoopShared> shared_;
};

inline std::uint16_t LoopCore::tenths_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::uint16_t>(ts.tv_sec * 10 + ts.tv_nsec / 100000000);
}

inline std::size_t LoopCore::shed_idle(std::size_t count) {
  // The `count` idle longest, kept as a heap whose top is the one idle least
  // long among them.
  constexpr std::size_t kMost = 256;
  if (count > kMost) count = kMost;
  LiveLink* picked[kMost];
  std::size_t n = 0;
  auto older = [](const LiveLink* a, const LiveLink* b) { return a->idle_since < b->idle_since; };
  std::uint16_t now = tenths_now();
  for (LiveLink* l = live_list_.next; l != &live_list_ && count > 0; l = l->next) {
    if (l->idle_since == 0 || l->waiter == nullptr || !*l->waiter) continue;
    if (static_cast<std::uint16_t>(now - l->joined) < kShedAge) continue;
    if (n < count) {
      picked[n++] = l;
      std::push_heap(picked, picked + n, older);
    } else if (older(l, picked[0])) {
      std::pop_heap(picked, picked + n, older);
      picked[n - 1] = l;
      std::push_heap(picked, picked + n, older);
    }
  }
  std::size_t shed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    LiveLink& l = *picked[i];
    // Input that came after the pass's wait has not woken the connection
    // yet: it is no longer idle, and its request is not to meet the close.
    // Looked at only for the ones picked, so a round costs at most `count`
    // looks, however many connections are idle.
    if (l.fd >= 0 && input_waits(l.fd)) continue;
    try {
      ready_.push_back(*l.waiter);
    } catch (...) {
      break;  // no room to run it: it stays idle, and open
    }
    *l.waiter = {};
    l.idle_since = 0;
    l.shed = true;
    ++shed;
  }
  shed_total_.fetch_add(shed, std::memory_order_relaxed);
  return shed;
}

// The base of an engine's loop `Self`: everything of `Loop` but `run`.
template <class Self>
class LoopBase : public Loop, public LoopCore {
 public:
  // `start` runs on the loop thread for each socket handed over. A plain
  // function: what a connection needs beyond its socket, the loop hands it.
  using StartFn = void (*)(Self& loop, int fd);

  void stop() final { queue_.stop(); }
  void post(std::span<const int> fds) final { queue_.post(fds); }
  bool sleeping() const final { return queue_.sleeping(); }
  std::size_t load() const final { return live() + queue_.queued(); }
  std::size_t connections() const final { return live(); }
  std::size_t memory_held() const final { return memory().held_now(); }
  // Woken only when the new limit may let a waiter through, or for idle
  // connections to close: the process reads its memory every millisecond
  // while it accepts.
  void limit_memory(std::size_t bytes, std::size_t shed) final {
    memory().set_limit(bytes);
    if (shed != 0 || memory().has_waiters()) queue_.note(shed);
  }
  std::size_t idle_shed() const final { return shed_total(); }

 protected:
  explicit LoopBase(StartFn start) : start_(start) {}
  ~LoopBase() override = default;

  // Whether the accept thread handed over sockets or left a note.
  bool incoming() const { return queue_.queued() != 0; }
  // Starts the sockets handed over since the last look; after a stop, closes
  // them and sets `stopping_`. Before the pass's events.
  void take_incoming() {
    if (queue_.take([this](int fd) { start_(static_cast<Self&>(*this), fd); })) stopping_ = true;
  }
  // Takes the note the accept thread left before this pass's wait, to act on
  // once the pass's events are in (`act_on_note`); while one is held the
  // wait does not block. Input that came before the note is then among the
  // wait's events, so a connection whose request came before the ask to
  // shed has left its idle wait by the time idle connections are closed.
  void take_note_before_wait() {
    if (!queue_.noted()) return;
    note_held_ = true;
    note_shed_ += queue_.take_note();
  }
  bool note_held() const { return note_held_; }
  // Acts on the note taken: lets through the waiters that a moved limit has
  // room for, and closes the idle connections asked for; both run with the
  // coroutines that yielded.
  void act_on_note() {
    if (!note_held_) return;
    note_held_ = false;
    memory().regrant();
    if (std::size_t shed = std::exchange(note_shed_, 0); shed != 0) shed_idle(shed);
  }

  HandOffQueue queue_;
  bool stopping_ = false;

 private:
  StartFn start_;
  bool note_held_ = false;
  std::size_t note_shed_ = 0;
};

}  // namespace io
