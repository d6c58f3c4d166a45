// Admission by memory: how the accept loop keeps what connections cost
// within what the process may use, counting all that the limit counts (the
// process's own memory and, where the cgroup charges them, its sockets'
// buffers).
//
// The marks are the room left below the limit, each a sixteenth of it (the
// lowest at least a head's growth per loop, up to an eighth):
// - below `hold`, no connection is accepted: new ones wait in the kernel's
//   listen queue, as at the open-file limit, until the room is back to
//   `resume`; meanwhile, while peers wait there, idle keep-alive
//   connections close, those idle longest first, to make room for them;
// - below `keep`, the loops let their connections take nothing more (a
//   unit to serve a request, a head's growth): they wait, reading nothing,
//   so the bytes stay with the kernel and the peer's flow control holds
//   them back. Between `keep` and `hold`, connections already accepted
//   still start requests.
// Each loop's memory share is limited, at every reading, to what it holds
// then plus its part of the room above `keep`, so that between two readings
// the loops together cannot take more than that room.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/io/log.hpp"
#include "server/io/loop.hpp"
#include "server/process/memory_gauge.hpp"

namespace process {

struct MemoryMarks {
  std::uint64_t keep = 0;
  std::uint64_t hold = 0;
  std::uint64_t resume = 0;
};

// The marks under `limit` for `loops` loops, each of which may let one
// head's growth of `head_growth` bytes through whatever the room.
MemoryMarks memory_marks(std::uint64_t limit, std::size_t loops, std::uint64_t head_growth);

// What one reading asks of the loops while accepting is held back: how many
// idle connections to close, over all loops, for `waiting` peers in the
// listen queue and `room` left, to reach `resume`. An idle connection frees
// at least `idle_cost` bytes; each peer let in takes about three of them.
std::size_t idle_to_shed(std::size_t waiting, std::uint64_t room, const MemoryMarks& marks,
                         std::uint64_t idle_cost);

class Admission {
 public:
  // Reads the process's memory; its context is handed back.
  using Read = MemoryReading (*)(void* context);
  using Clock = std::chrono::steady_clock;

  using Loops = std::vector<std::unique_ptr<io::Loop>>;
  // `read`: the process's memory now; `loops`: those it limits, as many as
  // there are at each reading, which must outlive it; `head_growth`: as for
  // memory_marks; `bound`: the listening address, for the log line.
  Admission(Read read, void* read_context, const Loops& loops, std::uint64_t head_growth,
            std::string bound);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A loop's memory share ran short (MemoryShare::Short), on its thread: the
  // next wait of the accept loop is a short one. (No descriptor of its own:
  // the server's descriptors are for connections.)
  static void tell_short(void* admission);

  // Reads now and limits every loop; `waiting`: peers in the listen queue.
  void measure(std::size_t waiting = 0);
  // Reads when the last reading is old, or many connections came since;
  // true while connections may be accepted. For the accept loop, before
  // each accept, and `accepted` after each connection it takes.
  bool admit();
  void accepted() { ++accepted_; }
  // What the accept loop waits at most for a connection before it reads
  // again: briefly while memory is short, else a little longer; a limit
  // moved, or connections already accepted took room meanwhile.
  int wait_ms() const;
  // The accept loop's wait ended (a connection, or its time).
  void woke() { measure(); }
  // Waits, accepting nothing, until connections may be accepted again or
  // `stop`; closes idle connections meanwhile while peers wait, and logs at
  // most one line a second.
  void hold(int listen_fd, const std::atomic<bool>& stop);

  bool holding() const { return holding_; }
  const MemoryMarks& marks() const { return marks_; }
  const MemoryReading& last() const { return last_; }

  // How often a reading is taken while accepting (a moment, or a batch of
  // connections, each of which brings what the kernel queued for it), and
  // while held back.
  static constexpr std::chrono::milliseconds kReadEvery{1};
  static constexpr std::size_t kReadAfter = 64;
  static constexpr std::chrono::milliseconds kHoldTick{10};
  static constexpr std::chrono::milliseconds kQuietTick{100};
  // Bytes an idle connection frees when it closes, at least.
  static constexpr std::uint64_t kIdleCost = 4096;

 private:
  void log_held_back();

  Read read_;
  void* read_context_;
  const Loops& loops_;
  std::uint64_t head_growth_;
  std::string bound_;
  MemoryMarks marks_;
  MemoryReading last_;
  Clock::time_point read_at_{};
  std::size_t accepted_ = 0;  // since the last reading
  bool holding_ = false;
  std::atomic<bool> short_{false};  // a loop ran short since the last reading
  io::LineThrottle throttle_{std::chrono::seconds(1)};
  std::size_t shed_logged_ = 0;  // of the loops' idle_shed(), at the last line
};

}  // namespace process
