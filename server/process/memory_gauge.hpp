// The process's memory against the limits it is under, read often enough for
// the accept loop to decide by it: every counter file stays open and is read
// with one pread each.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "server/process/cgroup_limits.hpp"

namespace process {

// Memory that a limit counts: what may be used and what is used now.
struct MemoryReading {
  std::uint64_t limit = UINT64_MAX;
  std::uint64_t used = 0;
  std::uint64_t room() const { return used < limit ? limit - used : 0; }
};

class MemoryGauge {
 public:
  // The limits of this process: those of its cgroups (cgroup_memory_counters,
  // sockets' buffers included where the cgroup charges them), RLIMIT_AS and
  // RLIMIT_DATA against the address space it maps, and, under no cgroup
  // limit, the physical memory against its resident set.
  static MemoryGauge of_this_process();
  // Of `counters` alone.
  explicit MemoryGauge(const std::vector<MemoryCounter>& counters);
  ~MemoryGauge();
  MemoryGauge(MemoryGauge&& other) noexcept;
  MemoryGauge& operator=(MemoryGauge&&) = delete;
  MemoryGauge(const MemoryGauge&) = delete;

  // The limit with the least room left, read now; no limit when none could
  // be read.
  MemoryReading read();

 private:
  MemoryGauge() = default;
  struct Counter {
    int limit_fd = -1;
    std::vector<int> used_fds;
    std::uint64_t limit = 0;
  };
  // Limits move seldom (a pod resized in place): read again once a second.
  static constexpr std::chrono::seconds kLimitAge{1};

  std::vector<Counter> counters_;
  std::chrono::steady_clock::time_point limits_read_{};
  int statm_fd_ = -1;
  std::uint64_t address_space_ = 0;  // RLIMIT_AS or RLIMIT_DATA, the smaller; 0: none
  std::uint64_t physical_ = 0;       // only under no cgroup limit; 0: not counted
};

}  // namespace process
