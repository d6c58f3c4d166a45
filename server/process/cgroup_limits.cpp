#include "server/process/cgroup_limits.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <string_view>
#include <vector>

namespace process {
namespace {

// v1 writes "unlimited" as the largest page count times the page size, which
// is LONG_MAX rounded down to a page (9223372036854771712 with 4 KiB pages,
// other values with other page sizes). Every such value is at least 2^62, and
// no machine has 4 EiB: from there on a value is no limit.
constexpr std::uint64_t kUnlimitedMemory = std::uint64_t{1} << 62;

std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(by, start);
    if (end == std::string_view::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal digits only, within 64 bits; "-1", "max", "" and "12k" are not.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto octal = [](char c) { return c >= '0' && c <= '7'; };
      if (octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
        out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// A path's components, without empty ones: "/a//b/" is {"a", "b"}.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  for (auto part : split(path, '/')) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

bool has_token(std::string_view list, std::string_view token) {
  for (auto t : split(list, ',')) {
    if (t == token) return true;
  }
  return false;
}

// One hierarchy the process is in: v2 (controller empty) or the v1 one that
// holds `controller`.
struct Hierarchy {
  bool v2;
  std::string_view controller;
};

// The process's path in `h`, from /proc/self/cgroup ("ID:CONTROLLERS:PATH"
// lines; v2's is "0::PATH").
std::optional<std::string> cgroup_path(std::string_view text, const Hierarchy& h) {
  for (auto line : split(text, '\n')) {
    std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view id = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    bool match = h.v2 ? id == "0" && controllers.empty() : has_token(controllers, h.controller);
    if (match) return std::string(path);
  }
  return std::nullopt;
}

// The directories of the process's cgroup in `h` and of each ancestor the
// mount shows, own cgroup first. A mount shows the hierarchy from its root
// field down: a v1 mount's root may be a sub-path ("/process_api"), and a
// container's own cgroup is its mount's root. A path outside every mount's
// root (one through "..", as a cgroup namespace shows a cgroup beyond its
// own) gives nothing: no directory seen here is that cgroup.
std::vector<std::string> cgroup_dirs(ReadFile read, const Hierarchy& h) {
  std::vector<std::string> dirs;
  auto cgroups = read("/proc/self/cgroup");
  auto mounts = read("/proc/self/mountinfo");
  if (!cgroups || !mounts) return dirs;
  auto path = cgroup_path(*cgroups, h);
  if (!path) return dirs;
  auto own = components(*path);
  for (auto part : own) {
    if (part == "..") return dirs;
  }
  // "ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS"
  for (auto line : split(*mounts, '\n')) {
    auto fields = split(line, ' ');
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 3 >= fields.size()) continue;
    std::string_view type = fields[dash + 1];
    std::string_view super = fields[dash + 3];
    bool match = h.v2 ? type == "cgroup2" : type == "cgroup" && has_token(super, h.controller);
    if (!match) continue;
    std::string root_text = unescape(fields[3]);
    auto root = components(root_text);
    if (root.size() > own.size()) continue;
    bool under = true;
    for (std::size_t i = 0; i < root.size(); ++i) under = under && root[i] == own[i];
    if (!under) continue;
    std::string dir = unescape(fields[4]);
    while (!dir.empty() && dir.back() == '/') dir.pop_back();  // "/" too: its files are "/NAME"
    dirs.push_back(dir);
    for (std::size_t i = root.size(); i < own.size(); ++i) {
      dir += '/';
      dir += own[i];
      dirs.push_back(dir);
    }
    std::reverse(dirs.begin(), dirs.end());  // own cgroup first
    return dirs;
  }
  return dirs;
}

constexpr Hierarchy kV2{true, {}};

std::optional<std::uint64_t> memory_value(ReadFile read, const std::string& file) {
  auto text = read(file);
  if (!text) return std::nullopt;
  return memory_number(*text);
}

// "QUOTA PERIOD" of cpu.max, or v1's two files; "max", -1, zero and anything
// else that is not a positive number are no limit.
std::optional<CpuQuota> quota_of(std::optional<std::uint64_t> quota,
                                 std::optional<std::uint64_t> period) {
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  return CpuQuota{*quota, *period};
}

std::optional<CpuQuota> v2_quota(ReadFile read, const std::string& dir) {
  auto text = read(dir + "/cpu.max");
  if (!text) return std::nullopt;
  auto fields = split(trim(*text), ' ');
  if (fields.size() != 2) return std::nullopt;
  return quota_of(number(fields[0]), number(fields[1]));
}

std::optional<CpuQuota> v1_quota(ReadFile read, const std::string& dir) {
  auto quota = read(dir + "/cpu.cfs_quota_us");
  if (!quota) return std::nullopt;
  auto period = read(dir + "/cpu.cfs_period_us");
  if (!period) return std::nullopt;
  return quota_of(number(trim(*quota)), number(trim(*period)));
}

// a.quota / a.period < b.quota / b.period, exactly: the products of two 64-bit
// values fit in 128 bits.
bool fewer_cpus(const CpuQuota& a, const CpuQuota& b) {
  __extension__ using Wide = unsigned __int128;
  return Wide{a.quota} * b.period < Wide{b.quota} * a.period;
}

}  // namespace

std::optional<std::uint64_t> cgroup_memory_limit(ReadFile read) {
  std::optional<std::uint64_t> least;
  auto take = [&](std::optional<std::uint64_t> n) {
    if (n && (!least || *n < *least)) least = n;
  };
  for (const auto& dir : cgroup_dirs(read, kV2)) take(memory_value(read, dir + "/memory.max"));
  for (const auto& dir : cgroup_dirs(read, {false, "memory"}))
    take(memory_value(read, dir + "/memory.limit_in_bytes"));
  return least;
}

std::optional<std::uint64_t> memory_number(std::string_view text) {
  auto n = number(trim(text));
  if (!n || *n == 0 || *n >= kUnlimitedMemory) return std::nullopt;
  return n;
}

std::vector<MemoryCounter> cgroup_memory_counters(ReadFile read) {
  std::vector<MemoryCounter> counters;
  for (const auto& dir : cgroup_dirs(read, kV2)) {
    if (memory_value(read, dir + "/memory.max"))
      counters.push_back({dir + "/memory.max", {dir + "/memory.current"}});
  }
  for (const auto& dir : cgroup_dirs(read, {false, "memory"})) {
    if (!memory_value(read, dir + "/memory.limit_in_bytes")) continue;
    MemoryCounter c{dir + "/memory.limit_in_bytes", {dir + "/memory.usage_in_bytes"}};
    if (read(dir + "/memory.kmem.tcp.usage_in_bytes"))
      c.used.push_back(dir + "/memory.kmem.tcp.usage_in_bytes");
    counters.push_back(std::move(c));
  }
  return counters;
}

std::uint64_t memory_limit(std::optional<std::uint64_t> cgroup, rlim_t as, rlim_t data,
                           std::uint64_t physical) {
  // Physical memory bounds the others too: a cgroup limit above it cannot be
  // reached (swap aside, which a server must not count on).
  std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
  auto take = [&](std::uint64_t n) {
    if (n != 0 && n < least) least = n;
  };
  if (cgroup) take(*cgroup);
  if (as != RLIM_INFINITY) take(static_cast<std::uint64_t>(as));
  if (data != RLIM_INFINITY) take(static_cast<std::uint64_t>(data));
  take(physical);
  return least;
}

std::uint64_t read_memory_limit() {
  rlimit as{RLIM_INFINITY, RLIM_INFINITY};
  rlimit data{RLIM_INFINITY, RLIM_INFINITY};
  if (getrlimit(RLIMIT_AS, &as) != 0) as.rlim_cur = RLIM_INFINITY;
  if (getrlimit(RLIMIT_DATA, &data) != 0) data.rlim_cur = RLIM_INFINITY;
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  std::uint64_t physical = 0;
  if (pages > 0 && page_size > 0 &&
      static_cast<std::uint64_t>(pages) <=
          std::numeric_limits<std::uint64_t>::max() / static_cast<std::uint64_t>(page_size)) {
    physical = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  }
  return memory_limit(cgroup_memory_limit(read_whole_file), as.rlim_cur, data.rlim_cur, physical);
}

std::optional<CpuQuota> cgroup_cpu_limit(ReadFile read) {
  std::optional<CpuQuota> least;
  auto take = [&](std::optional<CpuQuota> q) {
    if (q && (!least || fewer_cpus(*q, *least))) least = q;
  };
  for (const auto& dir : cgroup_dirs(read, kV2)) take(v2_quota(read, dir));
  for (const auto& dir : cgroup_dirs(read, {false, "cpu"})) take(v1_quota(read, dir));
  return least;
}

std::size_t cpus_within_quota(std::size_t cpus, std::optional<CpuQuota> limit) {
  if (!limit) return cpus;
  // A loop that the quota cannot keep busy only adds throttled threads: a
  // fraction of a CPU still needs a whole loop.
  std::uint64_t whole = limit->quota / limit->period + (limit->quota % limit->period != 0);
  if (whole < cpus) cpus = static_cast<std::size_t>(whole);
  return cpus > 0 ? cpus : 1;
}

std::optional<CpuQuota> read_cgroup_cpu_limit() {
  return cgroup_cpu_limit(read_whole_file);
}

std::uint64_t address_space_limit() {
  std::uint64_t limit = 0;
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit l{};
    if (getrlimit(resource, &l) != 0 || l.rlim_cur == RLIM_INFINITY || l.rlim_cur == 0) continue;
    if (limit == 0 || l.rlim_cur < limit) limit = l.rlim_cur;
  }
  return limit;
}

bool statm_bytes(std::string_view text, std::uint64_t& mapped, std::uint64_t& resident) {
  // Read at every look at the memory, by the accept loop: no allocation.
  text = trim(text);
  std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return false;
  std::string_view rest = text.substr(space + 1);
  auto size = number(text.substr(0, space)), rss = number(rest.substr(0, rest.find(' ')));
  if (!size || !rss) return false;
  auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  mapped = *size * page;
  resident = *rss * page;
  return true;
}

void memory_in_use(std::uint64_t& resident, std::uint64_t& mapped) {
  resident = mapped = 0;
  auto text = read_whole_file("/proc/self/statm");
  if (!text || !statm_bytes(*text, mapped, resident)) resident = mapped = 0;
}

std::optional<std::string> read_whole_file(const std::string& path) {
  // Far above any mountinfo; a file beyond it is not one of these.
  constexpr std::size_t kMost = std::size_t{16} << 20;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  try {
    std::string s;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || s.size() + static_cast<std::size_t>(n) > kMost) break;
      if (n == 0) {
        text = std::move(s);
        break;
      }
      s.append(chunk, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    text.reset();
  }
  ::close(fd);
  return text;
}

}  // namespace process
