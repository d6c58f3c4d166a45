/*
 * Keeps the files that tell a process's memory limits and use open, and reports on each reading
 * the limit with the least room left. Construction opens them, a move hands the descriptors over,
 * and destruction closes them. Use is read afresh every time, a cgroup limit again only once
 * kLimitAge has passed.
 */
#include "server/process/memory_gauge.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>

namespace process {
namespace {

// The text of a small file read from its start, without a stream.
bool read_at_start(int fd, char* buf, std::size_t size, std::string_view& text) {
  ssize_t n;
  do {
    // Reading at offset 0 leaves the descriptor's position alone, so the same open file can be
    // read again and again.
    n = ::pread(fd, buf, size - 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  text = {buf, static_cast<std::size_t>(n)};
  return true;
}

// A limit: nothing for "max", "unlimited" and what is not a number.
std::optional<std::uint64_t> read_limit(int fd) {
  char buf[64];
  std::string_view text;
  if (!read_at_start(fd, buf, sizeof buf, text)) return std::nullopt;
  return memory_number(text);
}

// A count of bytes in use, zero included; 0 when it cannot be read.
std::uint64_t read_count(int fd) {
  char buf[64];
  std::string_view text;
  if (!read_at_start(fd, buf, sizeof buf, text)) return 0;
  std::uint64_t n = 0;
  // Stops at the closing newline: "4096\n" gives 4096.
  for (char c : text) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

int open_read(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

MemoryGauge::MemoryGauge(const std::vector<MemoryCounter>& counters) {
  for (const auto& c : counters) {
    Counter open{};
    open.limit_fd = open_read(c.limit);
    if (open.limit_fd < 0) continue;
    for (const auto& used : c.used) {
      int fd = open_read(used);
      if (fd >= 0) open.used_fds.push_back(fd);
    }
    // With nothing to count, the limit would seem wholly unused. The descriptor is closed here
    // because the destructor closes only those in counters_.
    if (open.used_fds.empty()) {
      ::close(open.limit_fd);
      continue;
    }
    counters_.push_back(std::move(open));
  }
}

MemoryGauge MemoryGauge::of_this_process() {
  MemoryGauge gauge(cgroup_memory_counters(read_whole_file));
  gauge.address_space_ = address_space_limit();
  // Physical memory bounds the process here only when no cgroup counter could be opened; 262144
  // pages of 4096 bytes make 1 GiB.
  if (gauge.counters_.empty()) {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0)
      gauge.physical_ = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
  }
  if (gauge.address_space_ != 0 || gauge.physical_ != 0)
    gauge.statm_fd_ = open_read("/proc/self/statm");
  return gauge;
}

MemoryGauge::MemoryGauge(MemoryGauge&& other) noexcept
    : counters_(std::move(other.counters_)),
      limits_read_(other.limits_read_),
      statm_fd_(std::exchange(other.statm_fd_, -1)),
      address_space_(other.address_space_),
      physical_(other.physical_) {
  // The source must own no descriptor, or its destructor would close those now held here.
  other.counters_.clear();
}

MemoryGauge::~MemoryGauge() {
  for (auto& c : counters_) {
    ::close(c.limit_fd);
    for (int fd : c.used_fds) ::close(fd);
  }
  if (statm_fd_ >= 0) ::close(statm_fd_);
}

MemoryReading MemoryGauge::read() {
  MemoryReading least;
  bool any = false;
  auto take = [&](MemoryReading r) {
    // The first reading is taken whatever least holds; on a tie the earlier one stays.
    if (!any || r.room() < least.room()) least = r;
    any = true;
  };
  auto now = std::chrono::steady_clock::now();
  bool limits_due = now - limits_read_ >= kLimitAge;
  if (limits_due) limits_read_ = now;
  for (auto& c : counters_) {
    // A limit still at 0 is read whatever the age of the others.
    if (limits_due || c.limit == 0) {
      // A limit lifted meanwhile ("max") counts as none.
      c.limit = read_limit(c.limit_fd).value_or(UINT64_MAX);
    }
    MemoryReading r{c.limit, 0};
    for (int fd : c.used_fds) r.used += read_count(fd);
    take(r);
  }
  if (statm_fd_ >= 0) {
    char buf[128];
    std::string_view text;
    std::uint64_t mapped = 0, resident = 0;
    if (read_at_start(statm_fd_, buf, sizeof buf, text) && statm_bytes(text, mapped, resident)) {
      // Mapped pages use up address space even when untouched, but only resident ones take
      // physical memory, so each limit gets its own count.
      if (address_space_ != 0) take({address_space_, mapped});
      if (physical_ != 0) take({physical_, resident});
    }
  }
  return least;
}

}  // namespace process
