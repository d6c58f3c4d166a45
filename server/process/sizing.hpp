// Sizing the server to its environment: how many event loops the CPUs and
// the open-file limit it may use take, and how much memory their
// connections may share out, by the limits the process is under.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "server/io/memory_share.hpp"

namespace process {

// CPUs in this process's affinity mask (so taskset and container limits
// count), at least 1.
std::size_t usable_cpus();

// How many event loops to run on `cpus` usable CPUs under the soft open-file
// limit `soft_limit` (RLIM_INFINITY: no limit). One per CPU, but only as many
// as keep the server's own descriptors (the listening socket and two per
// loop) within a quarter of the limit, so that most of it stays for
// connections; never fewer than one.
std::size_t loop_count(std::size_t cpus, rlim_t soft_limit);

// The share of the memory the process may use that request heads may take
// beyond each connection's first block: a half. The other half stays for what
// grows with connections whatever they send (each one's input block, frame
// and, charged to a cgroup, its kernel socket buffers), for the loops' stacks,
// rings and allocator arenas, and for the program itself.
inline constexpr std::uint64_t kHeadShareDivisor = 2;
// Address space each event loop takes besides what is in use before it
// starts: its thread's stack and its allocator arena's reservation.
inline constexpr std::uint64_t kLoopAddressSpace = (8 + 64) << 20;

// The head memory of the whole server: its share of what is left of
// `memory` (what the process may use) beside `resident` (in use now), and,
// under an address-space limit `address_space` (0: none), of what is left of
// it beside `mapped` (mapped now) and the address space of `loops` loops.
std::size_t head_memory_for(std::uint64_t memory, std::uint64_t resident,
                            std::uint64_t address_space, std::uint64_t mapped, std::size_t loops);

// The soft open-file limit (RLIM_INFINITY: none).
rlim_t open_file_soft_limit();

// The event loops this process runs: `loop_count` for the CPUs of its
// affinity mask within its cgroup's CPU quota, and its open-file limit. A
// quota below the mask would throttle every loop at each of its periods: no
// more loops than it can keep busy.
std::size_t loops_for_this_process();

// Each of `loops` loops' memory share bounds under the memory limit of this
// process: head growth its part of `head_memory` (all loops' together) or of
// `head_memory_for` this process, and room for units its part of the
// admission's lowest mark.
io::ShareBounds share_bounds_for(std::size_t loops, std::optional<std::size_t> head_memory);

}  // namespace process
