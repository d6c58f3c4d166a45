/*
 * Turns the CPU, open-file and memory limits into a number of event loops and into memory bounds
 * for each. The loop count must be settled first, since the memory bounds are divided by it.
 * Reading the limits is kept apart from the arithmetic in loop_count and head_memory_for, which
 * work on their arguments alone.
 */
#include "server/process/sizing.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "server/conn/head_reader.hpp"
#include "server/io/buffer.hpp"
#include "server/process/admission.hpp"
#include "server/process/cgroup_limits.hpp"

namespace process {

std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails where the kernel's CPU mask is larger than cpu_set_t; the hardware count below then
  // stands in, and may itself be 0 when unknown.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

std::size_t loop_count(std::size_t cpus, rlim_t soft_limit) {
  constexpr rlim_t kListening = 1;
  constexpr rlim_t kPerLoop = 2;  // epoll and eventfd
  std::size_t loops = std::max<std::size_t>(cpus, 1);
  if (soft_limit == RLIM_INFINITY) return loops;
  rlim_t share = soft_limit / 4;
  // The test keeps the unsigned subtraction from wrapping. A limit of 64 gives a share of 16 and
  // fits (16 - 1) / 2 = 7 loops; a limit of 8 fits 0, raised to 1 below.
  rlim_t fit = share > kListening ? (share - kListening) / kPerLoop : 0;
  if (fit < loops) loops = std::max<std::size_t>(static_cast<std::size_t>(fit), 1);
  return loops;
}

std::size_t head_memory_for(std::uint64_t memory, std::uint64_t resident,
                            std::uint64_t address_space, std::uint64_t mapped, std::size_t loops) {
  std::uint64_t left = memory > resident ? memory - resident : 0;
  if (address_space != 0) {
    std::uint64_t taken = mapped + loops * kLoopAddressSpace;
    left = std::min(left, address_space > taken ? address_space - taken : 0);
  }
  left /= kHeadShareDivisor;
  return static_cast<std::size_t>(std::min<std::uint64_t>(left, SIZE_MAX));
}

rlim_t open_file_soft_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
  return limit.rlim_cur;
}

std::size_t loops_for_this_process() {
  return loop_count(cpus_within_quota(usable_cpus(), read_cgroup_cpu_limit()),
                    open_file_soft_limit());
}

io::ShareBounds share_bounds_for(std::size_t loops, std::optional<std::size_t> head_memory) {
  std::uint64_t memory = read_memory_limit();
  std::size_t growth = 0;
  if (head_memory) {
    growth = *head_memory;
  } else {
    std::uint64_t resident = 0, mapped = 0;
    memory_in_use(resident, mapped);
    growth = head_memory_for(memory, resident, address_space_limit(), mapped, loops);
  }
  io::ShareBounds bounds;
  // Divides by `loops`, so it must not be 0; the remainder goes to no loop.
  bounds.growth = growth / loops;
  bounds.unit_room = static_cast<std::size_t>(
      std::min<std::uint64_t>(memory_marks(memory, loops, 0).keep / loops, SIZE_MAX));
  return bounds;
}

}  // namespace process
