#include "server/process/process.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <new>
#include <system_error>

#include "server/io/socket.hpp"

namespace process {
namespace {

void write_all(const char* s, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}

void write_str(const char* s) {
  write_all(s, std::strlen(s));
}

void write_number(long v) {
  char digits[24];
  int i = sizeof digits;
  bool negative = v < 0;
  unsigned long u = negative ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    digits[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (negative) digits[--i] = '-';
  write_all(digits + i, sizeof digits - static_cast<std::size_t>(i));
}

// Async-signal-safe apart from backtrace(), whose first call (which may load
// the unwinder) is made at start-up.
void dump_and_exit(int sig) {
  write_str(sig == SIGQUIT ? "SIGQUIT: quit" : "SIGABRT: abort");
  write_str("\nPID: ");
  write_number(static_cast<long>(getpid()));
  write_str("\nthread: ");
  write_number(static_cast<long>(gettid()));
  write_str("\n\nstack of the signalled thread:\n");
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  _exit(2);
}

void set_handler(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

// The kernel lets no signal left at its default action end the init of a PID
// namespace, so the server as PID 1 (a container without an init process)
// would shrug off SIGTERM. There the ending signals exit with the status a
// shell shows for death by that signal.
void end_as_init(int sig) {
  _exit(128 + sig);
}

bool ignored_at_start(int sig) {
  struct sigaction old {};
  sigaction(sig, nullptr, &old);
  return old.sa_handler == SIG_IGN;
}

}  // namespace

void open_standard_descriptors() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open by now, so the lowest free number is `fd`
    // itself. Without /dev/null (a bare chroot) the root directory holds the
    // place: reads and writes on an O_PATH descriptor fail, which drops what
    // is written just as a closed stream would.
    int held = ::open("/dev/null", O_RDWR);
    if (held < 0) held = ::open("/", O_PATH);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

void write_startup_line() {
  static constexpr char kLine[] = "listening on 0.0.0.0:8090\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
}

std::string exception_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return io::error_text(ENOMEM);
  } catch (const std::system_error& e) {
    const auto& category = e.code().category();
    if (category == std::generic_category() || category == std::system_category())
      return io::error_text(e.code().value());
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown exception";
}

void install_signal_dispositions() {
  void* warm[1];
  backtrace(warm, 1);

  void (*ending)(int) = getpid() == 1 ? end_as_init : SIG_DFL;
  set_handler(SIGTERM, ending);
  if (!ignored_at_start(SIGINT)) set_handler(SIGINT, ending);
  if (!ignored_at_start(SIGHUP)) set_handler(SIGHUP, ending);
  set_handler(SIGQUIT, dump_and_exit);
  set_handler(SIGABRT, dump_and_exit);
  for (int sig : {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) set_handler(sig, SIG_IGN);

  // A blocked signal would wait forever; these must act on delivery.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace process
