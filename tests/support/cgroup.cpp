/*
 * Finds where the cgroup of this process is mounted by matching /proc/self/cgroup against
 * /proc/self/mountinfo, then makes a directory below it or one of its ancestors. The constructor
 * tries v2 first and falls back to v1. A non-empty `dir_` is the mark of success: the limit
 * setters write files below it, and the destructor removes it. `why_` holds the latest failure, so
 * callers judge by made() and not by an empty why().
 */
#include "tests/support/cgroup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace tests {
namespace {

// A file that cannot be opened reads as empty text, which callers take as "nothing listed".
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Empty parts between separators are kept, but none follows a trailing one: "0::/x" by ':' gives
// "0", "" and "/x".
std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::stringstream s(text);
  for (std::string part; std::getline(s, part, by);) parts.push_back(part);
  return parts;
}

bool has_token(const std::string& list, std::string_view token, char by) {
  for (const auto& t : split(list, by)) {
    if (t == token) return true;
  }
  return false;
}

// The directory of this process's cgroup in the hierarchy (v2, or the v1 one
// of `controller`), then each ancestor up to the mount point; empty when it
// has none or the mount does not show it.
std::vector<std::string> own_dirs(bool v2, std::string_view controller) {
  std::string path;
  bool found = false;
  for (const auto& line : split(read_text("/proc/self/cgroup"), '\n')) {
    auto fields = split(line, ':');
    if (fields.size() < 3) continue;
    bool match = v2 ? fields[0] == "0" && fields[1].empty() : has_token(fields[1], controller, ',');
    if (match) {
      // Cut from the line, not taken from fields[2], because the path may itself hold colons:
      // "4:cpu,cpuacct:/a:b" skips 1 + 11 + 2 characters and leaves "/a:b".
      path = line.substr(fields[0].size() + fields[1].size() + 2);
      found = true;
      break;
    }
  }
  if (!found) return {};
  for (const auto& line : split(read_text("/proc/self/mountinfo"), '\n')) {
    auto fields = split(line, ' ');
    // Optional fields start at index 6 and vary in number up to a lone "-"; the filesystem type
    // follows it, and the superblock options, which name the v1 controllers, come third after it.
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 3 >= fields.size()) continue;
    bool match = v2 ? fields[dash + 1] == "cgroup2"
                    : fields[dash + 1] == "cgroup" && has_token(fields[dash + 3], controller, ',');
    if (!match) continue;
    // The mount may show only a subtree. With root "/a" and path "/a/b", the rest is "/b",
    // appended to the mount point; "/ab" leaves "b", which fails the slash check below.
    std::string root = fields[3] == "/" ? "" : fields[3];
    if (path.compare(0, root.size(), root) != 0) continue;
    std::string rest = path.substr(root.size());
    if (!rest.empty() && rest[0] != '/') continue;
    std::vector<std::string> dirs{fields[4]};
    for (const auto& part : split(rest, '/')) {
      if (part.empty()) continue;
      // The cgroup lies outside what this process can see, so no directory stands for it.
      if (part == "..") return {};
      dirs.push_back(dirs.back() + "/" + part);
    }
    // Built from the mount point down, returned deepest first: front() is the process's own
    // cgroup.
    return {dirs.rbegin(), dirs.rend()};
  }
  return {};
}

// The pid separates concurrent test processes, the counter several cgroups within one.
std::string child_name() {
  static std::atomic<int> count{0};
  return "hello-test-" + std::to_string(getpid()) + "-" + std::to_string(++count);
}

}  // namespace

ChildCgroup::ChildCgroup(std::string_view controller) {
  // v2: the deepest cgroup above this process that hands the controller to
  // its children; a cgroup with processes of its own hands none, so that is
  // often an ancestor.
  std::string v2_why =
      "no v2 cgroup of this process delegates the " + std::string(controller) + " controller";
  for (const auto& dir : own_dirs(true, controller)) {
    std::string delegated = read_text(dir + "/cgroup.subtree_control");
    // Otherwise the last controller listed would be compared as "memory\n" and never match.
    if (!delegated.empty() && delegated.back() == '\n') delegated.pop_back();
    if (!has_token(delegated, controller, ' ')) continue;
    if (make_in(dir, true)) return;
    // Copied now, because the v1 attempt may overwrite `why_`.
    v2_why = why_;
    break;
  }
  auto v1 = own_dirs(false, controller);
  if (v1.empty()) {
    why_ = "no cgroup can be made: " + v2_why + ", and no v1 hierarchy has it";
    return;
  }
  if (!make_in(v1.front(), false)) why_ = "no cgroup can be made: " + v2_why + "; v1: " + why_;
}

bool ChildCgroup::make_in(const std::string& parent, bool v2) {
  std::string dir = parent + "/" + child_name();
  if (mkdir(dir.c_str(), 0755) != 0) {
    why_ = "mkdir " + dir + ": " + std::strerror(errno);
    return false;
  }
  // Set only after mkdir succeeded, so the destructor never removes a directory made elsewhere.
  dir_ = dir;
  v2_ = v2;
  return true;
}

ChildCgroup::~ChildCgroup() {
  if (dir_.empty()) return;
  // A process reaped a moment ago may still be leaving the cgroup.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (rmdir(dir_.c_str()) == 0 || errno != EBUSY) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildCgroup::set(const std::string& file, const std::string& text) {
  std::string path = dir_ + "/" + file;
  std::ofstream out(path);
  // The flush makes the kernel's answer arrive before the check; a refused value would otherwise
  // go unnoticed until the stream is destroyed.
  out << text << std::flush;
  if (!out) {
    why_ = "cannot write " + text + " to " + path;
    return false;
  }
  return true;
}

bool ChildCgroup::set_cpu_quota(long quota, long period) {
  // v2 takes both numbers in one write: "50000 100000" allows half a CPU. v1 has a file for each,
  // and the quota is not tried if the period is refused.
  if (v2_) return set("cpu.max", std::to_string(quota) + " " + std::to_string(period));
  return set("cpu.cfs_period_us", std::to_string(period)) &&
         set("cpu.cfs_quota_us", std::to_string(quota));
}

}  // namespace tests
