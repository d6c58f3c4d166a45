// A program run as a child process with its standard error captured, for
// tests of the real binary. The child inherits descriptors 0, 1 and 2 only,
// so that it has every other one under its open-file limit to itself. The
// child never outlives its owner.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tests {

struct ChildOptions {
  std::vector<std::string> arguments;    // after the program's own name
  std::vector<std::string> environment;  // "NAME=value" added to the inherited ones
  std::vector<int> ignored_signals;      // SIG_IGN at exec; every other one is SIG_DFL
  std::optional<rlim_t> open_files;      // RLIMIT_NOFILE (soft and hard)
  std::optional<rlim_t> stack_size;      // RLIMIT_STACK (soft): also each new thread's stack
  std::optional<rlim_t> address_space;   // RLIMIT_AS (soft and hard)
  bool one_cpu = false;                  // affinity to the first allowed CPU
  int cpus = 0;                          // affinity to the first `cpus` allowed CPUs (0: all)
  bool stderr_reader_gone = false;       // standard error a pipe nobody reads
  std::vector<int> closed_streams;       // of descriptors 0, 1 and 2, those closed at exec
  // cgroup.procs files the child writes its own pid to before exec, so that
  // the program starts in those cgroups; one that refuses it ends the child
  // with status 126 and a line on standard error.
  std::vector<std::string> cgroups;
};

// Moves this process into a network namespace of its own, its loopback up,
// so that port 8090 is private to the test and the children it starts. An
// empty result on success; otherwise why not, with `no_namespace` set when
// the namespace itself could not be made (a test then skips) rather than its
// loopback brought up (a failure).
std::string enter_private_network(bool& no_namespace);

class ChildProcess {
 public:
  ChildProcess(const std::string& path, const ChildOptions& options = {});
  ~ChildProcess();  // kills and reaps the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;

  // Standard error so far, reading until it holds `needle` at or after
  // `from`, the child closes it, or `timeout`.
  const std::string& wait_stderr(std::string_view needle, std::chrono::milliseconds timeout,
                                 std::size_t from = 0);
  // Reads whatever standard error holds right now.
  const std::string& drain_stderr();
  const std::string& stderr_text() const { return err_; }
  // Stops reading standard error: the child's next write to it meets EPIPE.
  void close_stderr();

  // The wait status once the child has ended, or nothing after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();

  // The system call the child's first thread is blocked in, or nothing when
  // it is in none (or has ended).
  std::optional<long> blocked_in();
  // What the child's descriptor `fd` refers to, e.g. "/dev/null".
  std::string descriptor_target(int fd) const;

 private:
  bool read_stderr(int timeout_ms);
  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::string err_;
  std::optional<int> status_;
};

}  // namespace tests
