// A cgroup of a test's own, for one controller: made below the test
// process's own cgroup (v2 where a writable v2 hierarchy delegates the
// controller there, else v1) and removed at the end. A child process joins it
// before exec (ChildOptions::cgroups), so that whatever it starts at start-up
// already runs under the cgroup's limits.
#pragma once

#include <string>
#include <string_view>

namespace tests {

class ChildCgroup {
 public:
  // `controller`: "cpu" or "memory".
  explicit ChildCgroup(std::string_view controller);
  // Removes the directory; every process in it must have ended (and been
  // reaped) by then.
  ~ChildCgroup();
  ChildCgroup(const ChildCgroup&) = delete;
  ChildCgroup& operator=(const ChildCgroup&) = delete;

  bool made() const { return !dir_.empty(); }
  // Why none could be made, in one line.
  const std::string& why() const { return why_; }
  bool v2() const { return v2_; }
  const std::string& dir() const { return dir_; }
  // The file a process writes its pid to in order to join.
  std::string procs() const { return dir_ + "/cgroup.procs"; }

  // Writes `text` to the cgroup's `file` (e.g. "cpu.max"); false with why()
  // saying so when the kernel refuses it.
  bool set(const std::string& file, const std::string& text);
  // Sets a CPU bandwidth limit of `quota` in every `period` microseconds.
  bool set_cpu_quota(long quota, long period);

 private:
  bool make_in(const std::string& parent, bool v2);

  std::string dir_;
  std::string why_;
  bool v2_ = false;
};

}  // namespace tests
