// The limits read from cgroup files, as rules over the files' texts: each case
// is a host given as its /proc/self/cgroup, /proc/self/mountinfo and limit
// files.
#include "server/process/cgroup_limits.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace tests {
namespace {

using Files = std::map<std::string, std::string>;

// A ReadFile over `files`, which must outlive it.
auto reader(const Files& files) {
  // The lambda keeps only a reference and looks the path up by its exact text. A path that is not
  // a key gives nullopt, as an absent file would, while a key with an empty text gives an empty
  // string, so cases can tell a missing file from an empty one.
  return [&files](const std::string& path) -> std::optional<std::string> {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
}

// These two serve as map keys. A case that leaves one out describes a host where that file cannot
// be read.
constexpr const char* kCgroup = "/proc/self/cgroup";
constexpr const char* kMountinfo = "/proc/self/mountinfo";

// The mounts of this kind of hybrid host: v1 controllers each under
// /sys/fs/cgroup/NAME, v2 at /sys/fs/cgroup/unified without controllers.
const std::string kHybridMounts =
    "25 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "34 32 0:31 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "41 32 0:38 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,name=systemd\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// Only the memory line has a path below the root, so a walk over the memory hierarchy visits
// /process_api/17d5, then /process_api, then /, while the cpu walk has a single directory. The
// line starting "0::" has an empty controller list, which marks the v2 hierarchy.
const std::string kHybridCgroups =
    "9:name=systemd:/\n"
    "4:memory:/process_api/17d5\n"
    "2:cpuacct:/\n"
    "1:cpu:/\n"
    "0::/\n";

// A v2-only host: the unified hierarchy at /sys/fs/cgroup, optional fields
// (shared:N) before the separator.
const std::string kV2Mounts =
    "25 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";

// 2^63 - 4096, the largest multiple of 4096 that fits a signed 64-bit integer. A v1 memory cgroup
// without a limit shows such a number rather than a word like "max", so it has to be recognised by
// its size.
constexpr const char* kUnlimited4k = "9223372036854771712\n";   // LONG_MAX in 4 KiB pages
// 2^63 - 65536. It differs from the 4 KiB value, so comparing with one fixed number would take it
// for a real limit; both lie above 2^62, the bound the cases use.
constexpr const char* kUnlimited64k = "9223372036854710272\n";  // in 64 KiB pages
// The 64-bit operand makes products such as 65536 * kMiB (2^36) come out in 64 bits instead of
// overflowing an int.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

struct MemoryCase {
  const char* name;
  Files files;
  // nullopt means that no directory on the path sets a usable limit. It is not the same as a limit
  // of 0, which is never expected here.
  std::optional<std::uint64_t> limit;
};

// The cgroup path, less the root of its mount, is appended to the mount point, and each directory
// from there up to the mount point is asked. With /process_api mounted at /mnt/mem, the cgroup
// /process_api/17d5/job gives /mnt/mem/17d5/job (unlimited), /mnt/mem/17d5 (2097152) and /mnt/mem
// (4194304), so the answer is 2 MiB.
TEST(CgroupMemoryLimit, SmallestOverTheCgroupPathOfEveryHierarchy) {
  const std::string mem = "/sys/fs/cgroup/memory";
  // The memory mount in kHybridMounts has root "/", so the whole cgroup path follows the mount
  // point. These three names are the levels of that walk, from the process's own cgroup up to the
  // mount point.
  const std::string own = mem + "/process_api/17d5/memory.limit_in_bytes";
  const std::string parent = mem + "/process_api/memory.limit_in_bytes";
  const std::string top = mem + "/memory.limit_in_bytes";
  // Several cases plant a small number in a file that must not be consulted, such as the "1" in
  // /mnt/memory.limit_in_bytes, one level above its mount point. Reading it would make it the
  // minimum and change the result. Levels without a file are simply skipped, and numbers count
  // with or without a final newline.
  const MemoryCase cases[] = {
      {"hybrid, v1 limit on the own cgroup",
       {{kCgroup, kHybridCgroups},
        {kMountinfo, kHybridMounts},
        {own, "67108864\n"},
        {parent, kUnlimited4k},
        {top, kUnlimited4k}},
       64 * kMiB},
      {"hybrid, every level unlimited",
       {{kCgroup, kHybridCgroups},
        {kMountinfo, kHybridMounts},
        {own, kUnlimited4k},
        {parent, kUnlimited4k},
        {top, kUnlimited4k}},
       std::nullopt},
      {"an ancestor's smaller limit wins",
       {{kCgroup, kHybridCgroups},
        {kMountinfo, kHybridMounts},
        {own, "67108864"},
        {parent, "33554432"},
        {top, kUnlimited4k}},
       32 * kMiB},
      {"the own cgroup's smaller limit wins",
       {{kCgroup, kHybridCgroups},
        {kMountinfo, kHybridMounts},
        {own, "16777216"},
        {parent, "33554432"}},
       16 * kMiB},
      {"unlimited in 64 KiB pages, and anything from 2^62 on",
       {{kCgroup, kHybridCgroups},
        {kMountinfo, kHybridMounts},
        {own, kUnlimited64k},
        {parent, "4611686018427387904"}},
       std::nullopt},
      {"just below 2^62 is a limit",
       {{kCgroup, kHybridCgroups}, {kMountinfo, kHybridMounts}, {own, "4611686018427387903"}},
       4611686018427387903u},
      {"hybrid, a v2 limit below the v1 one",
       {{kCgroup, "4:memory:/a\n0::/b\n"},
        {kMountinfo, kHybridMounts},
        {mem + "/a/memory.limit_in_bytes", "67108864"},
        {"/sys/fs/cgroup/unified/b/memory.max", "8388608\n"}},
       8 * kMiB},
      {"v2, max on the own cgroup, a limit above",
       {{kCgroup, "0::/user.slice/app.service\n"},
        {kMountinfo, kV2Mounts},
        {"/sys/fs/cgroup/user.slice/app.service/memory.max", "max\n"},
        {"/sys/fs/cgroup/user.slice/memory.max", "1073741824\n"}},
       1024 * kMiB},
      {"v2 container: its own cgroup is /",
       {{kCgroup, "0::/\n"},
        {kMountinfo, "600 500 0:40 / /sys/fs/cgroup ro,nosuid - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/memory.max", "67108864\n"}},
       64 * kMiB},
      {"v1 container without a cgroup namespace: the mount's root is its cgroup",
       {{kCgroup, "5:memory:/docker/abc\n"},
        {kMountinfo,
         "601 500 0:41 /docker/abc /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "67108864\n"},
        {"/sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "1"}},
       64 * kMiB},
      {"v1 mount of a sub-path: the path below it, up to the mount point",
       {{kCgroup, "4:memory:/process_api/17d5/job\n"},
        {kMountinfo, "36 32 0:33 /process_api /mnt/mem rw - cgroup cgroup rw,memory\n"},
        {"/mnt/mem/17d5/job/memory.limit_in_bytes", kUnlimited4k},
        {"/mnt/mem/17d5/memory.limit_in_bytes", "2097152"},
        {"/mnt/mem/memory.limit_in_bytes", "4194304"},
        {"/mnt/memory.limit_in_bytes", "1"}},
       2 * kMiB},
      {"a sub-path root is matched by whole components",
       {{kCgroup, "4:memory:/process_apix/1\n"},
        {kMountinfo, "36 32 0:33 /process_api /mnt/mem rw - cgroup cgroup rw,memory\n"},
        {"/mnt/mem/x/1/memory.limit_in_bytes", "1048576"},
        {"/mnt/mem/memory.limit_in_bytes", "1048576"}},
       std::nullopt},
      {"of two mounts, the one whose root holds the cgroup",
       {{kCgroup, "4:memory:/a/b\n"},
        {kMountinfo,
         "36 32 0:33 /other /mnt/other rw - cgroup cgroup rw,memory\n"
         "37 32 0:33 /a /mnt/a rw - cgroup cgroup rw,memory\n"},
        {"/mnt/other/memory.limit_in_bytes", "1048576"},
        {"/mnt/a/b/memory.limit_in_bytes", "3145728"}},
       3 * kMiB},
      {"a cgroup outside the namespace's root is none of these directories",
       {{kCgroup, "0::/../sibling\n"},
        {kMountinfo, kV2Mounts},
        {"/sys/fs/cgroup/memory.max", "1048576"},
        {"/sys/fs/cgroup/../sibling/memory.max", "1048576"}},
       std::nullopt},
      {"a mount point with an escaped space",
       {{kCgroup, "0::/a\n"},
        {kMountinfo, "30 25 0:26 / /cg\\040root rw - cgroup2 cgroup2 rw\n"},
        {"/cg root/a/memory.max", "1048576"}},
       1 * kMiB},
      {"a hierarchy mounted at /",
       {{kCgroup, "0::/a\n"},
        {kMountinfo, "30 25 0:26 / / rw - cgroup2 cgroup2 rw\n"},
        {"/a/memory.max", "1048576"},
        {"/memory.max", "2097152"}},
       1 * kMiB},
      {"the memory controller among others in one hierarchy",
       {{kCgroup, "3:cpu,memory:/x\n"},
        {kMountinfo, "36 32 0:33 / /cg/cm rw - cgroup cgroup rw,cpu,memory\n"},
        {"/cg/cm/x/memory.limit_in_bytes", "1048576"}},
       1 * kMiB},
      {"the named systemd hierarchy is not the memory one",
       {{kCgroup, "1:name=systemd:/\n"},
        {kMountinfo, "41 32 0:38 / /cg/systemd rw - cgroup cgroup rw,name=systemd\n"},
        {"/cg/systemd/memory.limit_in_bytes", "1048576"}},
       std::nullopt},
      {"garbage, zero, negative, empty and too big are no limits",
       {{kCgroup, "0::/a/b/c/d/e/f\n"},
        {kMountinfo, kV2Mounts},
        {"/sys/fs/cgroup/a/b/c/d/e/f/memory.max", "12k\n"},
        {"/sys/fs/cgroup/a/b/c/d/e/memory.max", "0\n"},
        {"/sys/fs/cgroup/a/b/c/d/memory.max", "-1\n"},
        {"/sys/fs/cgroup/a/b/c/memory.max", ""},
        {"/sys/fs/cgroup/a/b/memory.max", "99999999999999999999999\n"},
        {"/sys/fs/cgroup/a/memory.max", "1 2\n"}},
       std::nullopt},
      {"no /proc/self/cgroup", {{kMountinfo, kHybridMounts}, {own, "1048576"}}, std::nullopt},
      {"no /proc/self/mountinfo", {{kCgroup, kHybridCgroups}, {own, "1048576"}}, std::nullopt},
      {"garbage in both",
       {{kCgroup, "memory\n::\n4:memory\n"}, {kMountinfo, "36 32 0:33 / - cgroup\n\n- - -\n"}},
       std::nullopt},
      {"nothing at all", {}, std::nullopt},
  };
  // Iterating by reference matters: the reader borrows c.files, which lives in the array for the
  // whole test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the optionals as wholes also checks presence: nullopt equals only nullopt, so a
    // returned 0 would not pass for "no limit".
    EXPECT_EQ(process::cgroup_memory_limit(reader(c.files)), c.limit);
  }
}

// The result is the minimum of the inputs that really bound the process. A cgroup limit of 512
// MiB, an address space of 96 MiB, data of 128 MiB and 16 GiB of memory give 96 MiB. Zero and
// RLIM_INFINITY drop out of the comparison; were 0 kept, it would win every time.
TEST(MemoryLimit, SmallestOfTheCgroupTheAddressSpaceTheDataAndPhysicalMemory) {
  // 16 GiB, above every limit in the table except the cgroup row of 65536 MiB, which shows that a
  // cgroup may allow more than the machine has.
  constexpr std::uint64_t kPhysical = 16384 * kMiB;
  constexpr rlim_t kNone = RLIM_INFINITY;
  struct Case {
    std::optional<std::uint64_t> cgroup;
    rlim_t as;
    rlim_t data;
    // 0 stands for an unknown amount, not for a machine without memory; the other limits then
    // decide alone.
    std::uint64_t physical;
    // A plain integer, unlike the cgroup input: when nothing bounds the process the result is
    // UINT64_MAX, so callers can compare with it without testing for absence.
    std::uint64_t limit;
  };
  const Case cases[] = {
      {std::nullopt, kNone, kNone, kPhysical, kPhysical},
      {64 * kMiB, kNone, kNone, kPhysical, 64 * kMiB},
      {65536 * kMiB, kNone, kNone, kPhysical, kPhysical},  // above physical memory
      {std::nullopt, 256 * kMiB, kNone, kPhysical, 256 * kMiB},
      {std::nullopt, kNone, 128 * kMiB, kPhysical, 128 * kMiB},
      {64 * kMiB, 256 * kMiB, 128 * kMiB, kPhysical, 64 * kMiB},
      {512 * kMiB, 256 * kMiB, 128 * kMiB, kPhysical, 128 * kMiB},
      {512 * kMiB, 96 * kMiB, 128 * kMiB, kPhysical, 96 * kMiB},
      {std::nullopt, 0, 0, kPhysical, kPhysical},   // 0 is no limit a running process has
      {std::nullopt, kNone, kNone, 0, UINT64_MAX},  // nothing known
      {64 * kMiB, kNone, kNone, 0, 64 * kMiB},
      {0, kNone, kNone, kPhysical, kPhysical},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the trace is built from the inputs; an absent cgroup limit prints
    // as 0.
    SCOPED_TRACE(std::to_string(c.cgroup.value_or(0)) + " " + std::to_string(c.as) + " " +
                 std::to_string(c.data) + " " + std::to_string(c.physical));
    EXPECT_EQ(process::memory_limit(c.cgroup, c.as, c.data, c.physical), c.limit);
  }
}

struct CpuCase {
  const char* name;
  Files files;
  // The expected pair is the one written in the winning directory, not reduced or rescaled to a
  // common period.
  std::optional<process::CpuQuota> limit;
};

// A quota is CPU time per period, so the smallest is found by ratio. 300000 per 200000 is 1.5 CPUs
// and beats 100000 per 50000, which is 2, although its quota is the larger number. v1 spreads the
// pair over two files and writes -1 for no quota; v2 has both in cpu.max and writes "max".
TEST(CgroupCpuLimit, SmallestQuotaOverTheCgroupPathOfEveryHierarchy) {
  const std::string cpu = "/sys/fs/cgroup/cpu";
  // The mount point itself contains a comma, and the controllers are listed in the last field.
  // Matching "cpu" must therefore work on whole list entries, which also keeps the separate
  // cpuacct hierarchy of the hybrid host out.
  const std::string kV1CpuAcct =
      "29 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:10 - cgroup cgroup "
      "rw,cpu,cpuacct\n";
  // In the garbage case each level holds a different malformed or unlimited text, on the v2 side
  // and the v1 side alike, so accepting just one of them would produce a quota where nullopt is
  // expected. In the sub-path case, /mnt/cpu.cfs_quota_us lies above the mount point and would win
  // with 0.01 CPUs if the walk went too far.
  const CpuCase cases[] = {
      {"hybrid, no quota anywhere",
       {{kCgroup, kHybridCgroups},
        {kMountinfo, kHybridMounts},
        {cpu + "/cpu.cfs_quota_us", "-1\n"},
        {cpu + "/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"hybrid, a v1 quota of 2 CPUs on the own cgroup",
       {{kCgroup, "1:cpu:/job\n0::/\n"},
        {kMountinfo, kHybridMounts},
        {cpu + "/job/cpu.cfs_quota_us", "200000\n"},
        {cpu + "/job/cpu.cfs_period_us", "100000\n"},
        {cpu + "/cpu.cfs_quota_us", "-1\n"},
        {cpu + "/cpu.cfs_period_us", "100000\n"}},
       process::CpuQuota{200000, 100000}},
      {"v1, cpu and cpuacct in one hierarchy",
       {{kCgroup, "3:cpu,cpuacct:/a\n"},
        {kMountinfo, kV1CpuAcct},
        {"/sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_quota_us", "50000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"}},
       process::CpuQuota{50000, 100000}},
      {"an ancestor's smaller quota wins",
       {{kCgroup, "1:cpu:/a/b\n"},
        {kMountinfo, kHybridMounts},
        {cpu + "/a/b/cpu.cfs_quota_us", "400000"},
        {cpu + "/a/b/cpu.cfs_period_us", "100000"},
        {cpu + "/a/cpu.cfs_quota_us", "150000"},
        {cpu + "/a/cpu.cfs_period_us", "100000"}},
       process::CpuQuota{150000, 100000}},
      {"quotas compared over their own periods: 1.5 CPUs below 2",
       {{kCgroup, "1:cpu:/a/b\n"},
        {kMountinfo, kHybridMounts},
        {cpu + "/a/b/cpu.cfs_quota_us", "300000"},
        {cpu + "/a/b/cpu.cfs_period_us", "200000"},
        {cpu + "/a/cpu.cfs_quota_us", "100000"},
        {cpu + "/a/cpu.cfs_period_us", "50000"}},
       process::CpuQuota{300000, 200000}},
      {"v2, max on the own cgroup, a quota above",
       {{kCgroup, "0::/user.slice/app.service\n"},
        {kMountinfo, kV2Mounts},
        {"/sys/fs/cgroup/user.slice/app.service/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/user.slice/cpu.max", "150000 100000\n"}},
       process::CpuQuota{150000, 100000}},
      {"v2 container: its own cgroup is /",
       {{kCgroup, "0::/\n"},
        {kMountinfo, "600 500 0:40 / /sys/fs/cgroup ro,nosuid - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       process::CpuQuota{200000, 100000}},
      {"hybrid, the quota on the v2 side",
       {{kCgroup, "1:cpu:/\n0::/svc\n"},
        {kMountinfo, kHybridMounts},
        {cpu + "/cpu.cfs_quota_us", "-1"},
        {cpu + "/cpu.cfs_period_us", "100000"},
        {"/sys/fs/cgroup/unified/svc/cpu.max", "100000 100000\n"}},
       process::CpuQuota{100000, 100000}},
      {"hybrid, the smaller of both sides",
       {{kCgroup, "1:cpu:/a\n0::/svc\n"},
        {kMountinfo, kHybridMounts},
        {cpu + "/a/cpu.cfs_quota_us", "250000"},
        {cpu + "/a/cpu.cfs_period_us", "100000"},
        {"/sys/fs/cgroup/unified/svc/cpu.max", "300000 100000\n"}},
       process::CpuQuota{250000, 100000}},
      {"v1 mount of a sub-path: the path below it, up to the mount point",
       {{kCgroup, "1:cpu:/kubepods/pod1/c1\n"},
        {kMountinfo, "33 32 0:30 /kubepods /mnt/cpu rw - cgroup cgroup rw,cpu\n"},
        {"/mnt/cpu/pod1/c1/cpu.cfs_quota_us", "-1"},
        {"/mnt/cpu/pod1/c1/cpu.cfs_period_us", "100000"},
        {"/mnt/cpu/pod1/cpu.cfs_quota_us", "200000"},
        {"/mnt/cpu/pod1/cpu.cfs_period_us", "100000"},
        {"/mnt/cpu.cfs_quota_us", "1000"},
        {"/mnt/cpu.cfs_period_us", "100000"}},
       process::CpuQuota{200000, 100000}},
      {"the cpuacct hierarchy is not the cpu one",
       {{kCgroup, "2:cpuacct:/\n"},
        {kMountinfo, kHybridMounts},
        {"/sys/fs/cgroup/cpuacct/cpu.cfs_quota_us", "100000"},
        {"/sys/fs/cgroup/cpuacct/cpu.cfs_period_us", "100000"}},
       std::nullopt},
      {"a v1 quota without its period",
       {{kCgroup, "1:cpu:/a\n"},
        {kMountinfo, kHybridMounts},
        {cpu + "/a/cpu.cfs_quota_us", "100000"}},
       std::nullopt},
      {"garbage, zero, negative, empty and too big are no limits",
       {{kCgroup, "0::/a/b/c/d/e/f/g/h/i\n1:cpu:/a/b/c\n"},
        {kMountinfo, kHybridMounts},
        {"/sys/fs/cgroup/unified/a/b/c/d/e/f/g/h/i/cpu.max", "max\n"},
        {"/sys/fs/cgroup/unified/a/b/c/d/e/f/g/h/cpu.max", "0 100000\n"},
        {"/sys/fs/cgroup/unified/a/b/c/d/e/f/g/cpu.max", "100000 0\n"},
        {"/sys/fs/cgroup/unified/a/b/c/d/e/f/cpu.max", "100000\n"},
        {"/sys/fs/cgroup/unified/a/b/c/d/e/cpu.max", "100000 100000 1\n"},
        {"/sys/fs/cgroup/unified/a/b/c/d/cpu.max", "-200000 100000\n"},
        {"/sys/fs/cgroup/unified/a/b/c/cpu.max", "99999999999999999999 100000\n"},
        {"/sys/fs/cgroup/unified/a/b/cpu.max", ""},
        {"/sys/fs/cgroup/unified/a/cpu.max", "1.5 1\n"},
        {cpu + "/a/b/c/cpu.cfs_quota_us", "-1"},
        {cpu + "/a/b/c/cpu.cfs_period_us", "100000"},
        {cpu + "/a/b/cpu.cfs_quota_us", "abc"},
        {cpu + "/a/b/cpu.cfs_period_us", "100000"},
        {cpu + "/a/cpu.cfs_quota_us", "100000"},
        {cpu + "/a/cpu.cfs_period_us", "0"}},
       std::nullopt},
      {"no /proc/self/mountinfo",
       {{kCgroup, "0::/\n"}, {"/sys/fs/cgroup/cpu.max", "100000 100000"}},
       std::nullopt},
      {"nothing at all", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limit = process::cgroup_cpu_limit(reader(c.files));
    // Presence is compared first, so a quota found on one side only fails here, and the fields
    // below are read only when both sides have one.
    EXPECT_EQ(limit.has_value(), c.limit.has_value());
    if (limit && c.limit) {
      // Comparing the fields rather than the ratio also pins down which directory won, and needs
      // no equality operator on CpuQuota.
      EXPECT_EQ(limit->quota, c.limit->quota);
      EXPECT_EQ(limit->period, c.limit->period);
    }
  }
}

// The quota divided by the period is rounded up, then held between 1 and the number of CPUs.
// 200001 / 100000 rounds up to 3, and 1000 / 1000000 to 1; with a single CPU, a quota of 2 still
// gives 1.
TEST(CpusWithinQuota, WholeCpusTheQuotaCanKeepBusyAtLeastOne) {
  struct Case {
    std::size_t cpus;
    std::optional<process::CpuQuota> limit;
    std::size_t allowed;
  };
  // The UINT64_MAX rows guard the rounding against overflow. Computed as (quota + period - 1) /
  // period, the row with period 1000 would wrap to 998 / 1000 = 0 and end as 1 CPU instead of 4.
  const Case cases[] = {
      {15, std::nullopt, 15},  // no limit
      {1, std::nullopt, 1},
      {15, process::CpuQuota{200000, 100000}, 2},
      {2, process::CpuQuota{200000, 100000}, 2},
      {1, process::CpuQuota{200000, 100000}, 1},   // fewer CPUs than the quota
      {15, process::CpuQuota{150000, 100000}, 2},  // 1.5 CPUs
      {15, process::CpuQuota{200001, 100000}, 3},  // a whisker above 2
      {15, process::CpuQuota{100000, 100000}, 1},
      {15, process::CpuQuota{50000, 100000}, 1},  // below one CPU
      {15, process::CpuQuota{1000, 1000000}, 1},
      {15, process::CpuQuota{1, 1}, 1},
      {4, process::CpuQuota{UINT64_MAX, 1000}, 4},  // huge: the CPUs count
      {4, process::CpuQuota{UINT64_MAX, UINT64_MAX}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cpus) + " CPUs, " +
                 (c.limit ? std::to_string(c.limit->quota) + "/" + std::to_string(c.limit->period)
                          : "no limit"));
    EXPECT_EQ(process::cpus_within_quota(c.cpus, c.limit), c.allowed);
  }
}

// The real files and limits of this process.
TEST(MemoryLimit, ThisProcessIsHeldByItsOwnDataLimit) {
  // sysconf returns a long, so both factors are widened before multiplying. The product is an
  // upper bound for the limit, because physical memory is one of the values the minimum is taken
  // over.
  std::uint64_t physical = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                           static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  // Taken before the data limit is touched. It already includes any cgroup or resource limit the
  // test was started under, so the final check holds inside a container too.
  std::uint64_t before = process::read_memory_limit();
  EXPECT_GT(before, 0u);
  EXPECT_LE(before, physical);

  // A data limit 256 MiB above what the process holds now, so that nothing
  // it allocates meanwhile fails (a sanitizer's shadow memory counts as data
  // too, and then the limit is above physical memory and changes nothing).
  std::ifstream status("/proc/self/status");
  std::uint64_t data_kib = 0;
  for (std::string line; std::getline(status, line);) {
    // rfind with position 0 tests for a prefix without searching the rest of the line. substr(7)
    // drops "VmData:", and stoull skips the blanks before the number and stops at the unit after
    // it.
    if (line.rfind("VmData:", 0) == 0) data_kib = std::stoull(line.substr(7));
  }
  // A value of 0 means the line was not found; the limit computed below would then ignore what the
  // process already holds.
  ASSERT_GT(data_kib, 0u);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_DATA, &saved), 0);
  // VmData is in KiB, the limit in bytes: 10240 KiB in use gives 10 MiB + 256 MiB = 266 MiB.
  rlim_t lowered = data_kib * 1024 + 256 * kMiB;
  // setrlimit rejects a soft limit above the hard one, so the target is cut to the hard limit. The
  // next line keeps it from rising above the present soft limit, so the call can only lower or
  // keep it.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < lowered) lowered = saved.rlim_max;
  if (saved.rlim_cur != RLIM_INFINITY && saved.rlim_cur < lowered) lowered = saved.rlim_cur;
  // The copy keeps the hard limit as it was. An unprivileged process cannot raise a lowered hard
  // limit again, so changing it would make the restore below fail.
  rlimit lower = saved;
  lower.rlim_cur = lowered;
  ASSERT_EQ(setrlimit(RLIMIT_DATA, &lower), 0);
  // Only the reading happens under the lowered limit. The result is checked after the restore, so
  // a failed expectation cannot leave the limit in place for the tests that follow in this
  // process.
  std::uint64_t limited = process::read_memory_limit();
  ASSERT_EQ(setrlimit(RLIMIT_DATA, &saved), 0);
  // When another limit was already tighter than the new data limit, the reading must stay at
  // `before`; otherwise it must be exactly `lowered`.
  EXPECT_EQ(limited, std::min<std::uint64_t>(before, lowered));
}

TEST(MemoryInUse, StatmTextInBytes) {
  // Asked from the system because statm counts pages, whose size varies between machines. With
  // 4096-byte pages, 2650 pages are 10854400 bytes and 620 are 2539520.
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  std::uint64_t mapped = 0, resident = 0;
  ASSERT_TRUE(process::statm_bytes("2650 620 560 253 0 320 0\n", mapped, resident));
  EXPECT_EQ(mapped, 2650 * page);
  EXPECT_EQ(resident, 620 * page);
  // Both leading fields must be numbers: the texts have no field, one field, a bad second field
  // and a bad first one.
  for (const char* bad : {"", "12", "12 x 3", "a b"})
    EXPECT_FALSE(process::statm_bytes(bad, mapped, resident)) << bad;
  // The order here is resident, then mapped, the reverse of statm_bytes. Both are plain 64-bit
  // integers, so the compiler would accept a swap; the last comparison would expose it, since
  // resident pages are part of the mapped ones.
  process::memory_in_use(resident, mapped);
  EXPECT_GT(resident, 0u);
  EXPECT_GE(mapped, resident);
}

// An optional separates a file that cannot be read from one that is empty.
TEST(ReadWholeFile, GivesTheTextOrNothing) {
  // Files under /proc report a size of 0, so the text has to be read until the end of the file;
  // relying on the reported size would give an empty string, and the search for a colon would
  // fail.
  auto cgroups = process::read_whole_file("/proc/self/cgroup");
  ASSERT_TRUE(cgroups);
  EXPECT_NE(cgroups->find(':'), std::string::npos);
  EXPECT_FALSE(process::read_whole_file("/nonexistent/file"));
  // On Linux a directory can be opened for reading and only the read itself fails, so a successful
  // open is not enough to report success.
  EXPECT_FALSE(process::read_whole_file("/proc"));  // a directory
  // /dev/null reaches its end at once. That is a successful read of nothing, so the result holds
  // an empty string rather than nullopt.
  auto empty = process::read_whole_file("/dev/null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

}  // namespace
}  // namespace tests
