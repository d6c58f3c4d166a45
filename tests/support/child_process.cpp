/*
 * Forks a child whose standard error goes into a pipe, prepares its descriptors, signals, limits,
 * affinity and cgroups, and then execs the program. The parent collects the pipe's text in `err_`
 * through read_stderr(), on which the waiting methods rely. `err_fd_` is -1 once nothing more can
 * be read, and `status_` stays empty until the child has been reaped. Those two fields decide
 * whether a call still polls, waits or kills.
 */
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tests {

// unshare moves only the calling thread, so call this before starting other threads or children
// that should share the namespace.
std::string enter_private_network(bool& no_namespace) {
  no_namespace = false;
  if (unshare(CLONE_NEWNET) != 0) {
    no_namespace = true;
    return std::string("cannot create a private network namespace (unshare CLONE_NEWNET: ") +
           std::strerror(errno) + ")";
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  // The current flags are read first so that setting IFF_UP keeps the others.
  bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ioctl(s, SIOCSIFFLAGS, &lo) == 0;
  // Saved before close(), which may change errno.
  int e = errno;
  if (s >= 0) close(s);
  return up ? std::string()
            : "cannot bring up the loopback interface: " + std::string(std::strerror(e));
}

namespace {

// Runs in the forked child: only calls that are safe after fork.
[[noreturn]] void exec_child(const std::string& path, const ChildOptions& options,
                             char* const argv[], int err_write) {
  // dup2 leaves close-on-exec off on the copy, so standard error survives exec though the pipe was
  // made with O_CLOEXEC.
  dup2(err_write, STDERR_FILENO);
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
  }
  // Done after /dev/null is opened, which would otherwise take one of the freed numbers.
  for (int fd : options.closed_streams) close(fd);
  // Whatever the test process holds without close-on-exec would count against
  // the child's open-file limit.
  if (close_range(3, ~0U, 0) != 0) {
    // Fallback for a kernel without close_range: it covers descriptors 3 to 1023.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
  }
  sigset_t all;
  // The signal mask and ignored signals survive exec, so whatever the test process had set would
  // reach the program. Defaults come first, then the requested exceptions.
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  for (int sig : options.ignored_signals) signal(sig, SIG_IGN);
  if (options.open_files) {
    rlimit limit{*options.open_files, *options.open_files};
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (options.stack_size) {
    // Starts from the current limit to keep the hard one, which is raised only when it is below
    // the wanted size.
    rlimit limit{};
    getrlimit(RLIMIT_STACK, &limit);
    limit.rlim_cur = *options.stack_size;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < limit.rlim_cur)
      limit.rlim_max = limit.rlim_cur;
    setrlimit(RLIMIT_STACK, &limit);
  }
  if (options.address_space) {
    rlimit limit{*options.address_space, *options.address_space};
    setrlimit(RLIMIT_AS, &limit);
  }
  // `one_cpu` takes precedence over `cpus`.
  int cpus = options.one_cpu ? 1 : options.cpus;
  if (cpus > 0) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
      cpu_set_t first;
      CPU_ZERO(&first);
      // With CPUs 2, 3 and 6 allowed and `cpus` 2, this picks 2 and 3; if fewer are allowed than
      // asked for, it takes them all.
      for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &first);
        ++taken;
      }
      sched_setaffinity(0, sizeof first, &first);
    }
  }
  for (const auto& procs : options.cgroups) {
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    // Formatted by hand, since the printf family is not safe after fork. Digits fill the buffer
    // from its end: pid 407 stores 7, 0, 4, leaving `p` at "407" and a length of 3.
    for (pid_t pid = getpid(); pid > 0; pid /= 10) *--p = static_cast<char>('0' + pid % 10);
    int fd = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    bool joined = fd >= 0 && write(fd, p, static_cast<std::size_t>(end - p)) == end - p;
    if (fd >= 0) close(fd);
    if (!joined) {
      constexpr char kRefused[] = "cannot join the cgroup\n";
      (void)!write(STDERR_FILENO, kRefused, sizeof kRefused - 1);
      // _exit skips the exit handlers and stdio buffers copied from the test process.
      _exit(126);
    }
  }
  // putenv keeps the pointer, not a copy; the strings in `options` last until exec.
  for (const auto& entry : options.environment) putenv(const_cast<char*>(entry.c_str()));
  execv(path.c_str(), argv);
  _exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& path, const ChildOptions& options) {
  // Made before fork: the child may only make calls that are safe after it.
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : options.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (options.stderr_reader_gone) {
    // Closed before fork so that neither process holds a read end, and the child's first write
    // already finds no reader.
    close(fds[0]);
    fds[0] = -1;
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) exec_child(path, options, argv.data(), fds[1]);
  // While the parent held a write end, reading would never reach end of file.
  close(fds[1]);
  err_fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  // An unreaped child keeps its pid, so the kill cannot hit another process; after a reap it
  // could.
  if (!status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close_stderr();
}

void ChildProcess::signal(int sig) const {
  kill(pid_, sig);
}

void ChildProcess::close_stderr() {
  if (err_fd_ >= 0) close(err_fd_);
  err_fd_ = -1;
}

// True only when text was added. False covers timeout, end of file and error alike; the last two
// also close the pipe, which callers see in `err_fd_`.
bool ChildProcess::read_stderr(int timeout_ms) {
  if (err_fd_ < 0) return false;
  pollfd p{err_fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char buf[4096];
  ssize_t n = read(err_fd_, buf, sizeof buf);
  if (n <= 0) {
    close(err_fd_);
    err_fd_ = -1;
    return false;
  }
  err_.append(buf, static_cast<std::size_t>(n));
  return true;
}

const std::string& ChildProcess::wait_stderr(std::string_view needle,
                                             std::chrono::milliseconds timeout, std::size_t from) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole text from `from` is searched again after each read, so a needle split between two
  // reads is found. On timeout the text comes back without it, and the caller must check.
  while (err_.find(needle, std::min(from, err_.size())) == std::string::npos && err_fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    read_stderr(static_cast<int>(left.count()));
  }
  return err_;
}

const std::string& ChildProcess::drain_stderr() {
  while (read_stderr(0)) {
  }
  return err_;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    // Tried before the deadline check, so even a zero timeout notices a child that has ended.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    // Keeps the pipe drained while waiting, so the child never blocks on it.
    if (!read_stderr(10)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (status_) {
    // Collects what the child left in the pipe. This ends at end of file, or after a second of
    // silence if a descendant still holds the write end.
    while (read_stderr(1000)) {
    }
  }
  return status_;
}

// May reap the child; the status is kept for a later wait_exit().
bool ChildProcess::running() {
  return !wait_exit(std::chrono::milliseconds(0));
}

std::optional<long> ChildProcess::blocked_in() {
  if (!running()) return std::nullopt;
  // "NUMBER ARGS... SP PC" while in a system call, "running" or "-1 SP PC"
  // otherwise.
  std::ifstream f("/proc/" + std::to_string(pid_) + "/syscall");
  long number = -1;
  // "running" fails to parse and -1 is negative; 0 is a valid system call number.
  if (!(f >> number) || number < 0) return std::nullopt;
  return number;
}

std::string ChildProcess::descriptor_target(int fd) const {
  char target[256];
  std::string link = "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd);
  // readlink adds no terminator, so the length comes from `n`; longer targets are cut at 256
  // bytes.
  ssize_t n = readlink(link.c_str(), target, sizeof target);
  return n < 0 ? "<closed>" : std::string(target, static_cast<std::size_t>(n));
}

}  // namespace tests
