// The limits the process's cgroups and resource limits put on it: the CPU
// bandwidth it may use, which sizes the event loops, and the memory it may
// use. The rules read files through a ReadFile, so that they are pure over the
// files' texts; the read_ functions give them the real files. A source that is
// missing, unreadable, empty or not a number means "no limit from that
// source", never a failure.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/io/function_ref.hpp"

namespace process {

// A file's whole text; nothing when it is missing or unreadable.
using ReadFile = io::FunctionRef<std::optional<std::string>(const std::string& path)>;

// The memory limit of the process's cgroup: the smallest over its own cgroup
// and every ancestor up to the root of each hierarchy it can see, cgroup v2
// (memory.max) and v1 (memory.limit_in_bytes). The hierarchies and the
// process's place in them come from /proc/self/mountinfo and
// /proc/self/cgroup, both read through `read`. "max", v1's "unlimited" (a
// value of 2^62 bytes or more), zero and anything that is not a number set no
// limit. Nothing: no limit.
std::optional<std::uint64_t> cgroup_memory_limit(ReadFile read);

// The memory the process may use, in bytes: the smallest of the cgroup limit,
// the soft RLIMIT_AS and RLIMIT_DATA where set (neither RLIM_INFINITY nor 0)
// and `physical` memory (0: unknown). Never 0; UINT64_MAX when nothing at all
// is known.
std::uint64_t memory_limit(std::optional<std::uint64_t> cgroup, rlim_t as, rlim_t data,
                           std::uint64_t physical);

// cgroup_memory_limit over the real files, RLIMIT_AS, RLIMIT_DATA and the
// physical memory, through memory_limit.
std::uint64_t read_memory_limit();

// How the memory that one cgroup limit counts is read: the file holding the
// limit, and the files whose values add up to what counts against it. v2:
// memory.max, and memory.current (which charges the sockets' buffers too).
// v1: memory.limit_in_bytes, and memory.usage_in_bytes with
// memory.kmem.tcp.usage_in_bytes, the sockets' buffers, which v1 counts
// apart (0 unless its TCP accounting is on); a file that is missing is left
// out.
struct MemoryCounter {
  std::string limit;
  std::vector<std::string> used;
};

// One counter for the process's own cgroup and for each ancestor whose
// limit is a number, found as cgroup_memory_limit finds the limits; `read`
// tells which files exist.
std::vector<MemoryCounter> cgroup_memory_counters(ReadFile read);

// A number from a cgroup memory file's text ("max", v1's "unlimited" and
// anything else: nothing).
std::optional<std::uint64_t> memory_number(std::string_view text);

// A CPU bandwidth limit: `quota` of every `period` (both in microseconds and
// positive), so quota / period CPUs.
struct CpuQuota {
  std::uint64_t quota;
  std::uint64_t period;
  bool operator==(const CpuQuota&) const = default;
};

// The CPU bandwidth limit of the process's cgroup: the smallest quota / period
// over its own cgroup and every ancestor, cgroup v2 (cpu.max: "max PERIOD" or
// "QUOTA PERIOD") and v1 (cpu.cfs_quota_us, -1 for none, with
// cpu.cfs_period_us), found as cgroup_memory_limit finds the memory limit.
// Nothing: no limit.
std::optional<CpuQuota> cgroup_cpu_limit(ReadFile read);

// How many of `cpus` the process can keep busy under `limit`: at most
// ceil(quota / period), at least 1; `cpus` when there is no limit.
std::size_t cpus_within_quota(std::size_t cpus, std::optional<CpuQuota> limit);

// cgroup_cpu_limit over the real files.
std::optional<CpuQuota> read_cgroup_cpu_limit();

// The least of the soft RLIMIT_AS and RLIMIT_DATA where set (neither
// RLIM_INFINITY nor 0); 0 when neither is.
std::uint64_t address_space_limit();

// Mapped and resident bytes from the text of /proc/self/statm; false when
// the text is not one.
bool statm_bytes(std::string_view text, std::uint64_t& mapped, std::uint64_t& resident);
// The same of this process now; zeros when it cannot be read.
void memory_in_use(std::uint64_t& resident, std::uint64_t& mapped);

// The real file at `path`, for a ReadFile.
std::optional<std::string> read_whole_file(const std::string& path);

}  // namespace process
