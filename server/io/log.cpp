/*
 * Builds time-stamped lines and writes them to standard error, with reports of failed connections
 * and handlers layered on top. Both reports turn an exception_ptr into text by rethrowing it, then
 * pass the finished line to server_log, whose lock keeps lines from different threads apart.
 * Connection failures first pass a throttle shared by the whole process.
 */
#include "server/io/log.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <utility>

namespace io {
namespace {
std::mutex log_lock;
constexpr std::size_t kMaxPanicTrace = 64 << 10;
}  // namespace

void init_server_log() {
  // Reads TZ (empty meaning UTC) or /etc/localtime now; the C library falls
  // back to UTC when neither can be loaded, and localtime_r reuses the zone.
  tzset();
}

void server_log(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // A short line is built on the stack: the lines that come when memory runs
  // short must not need the heap themselves.
  std::size_t size = static_cast<std::size_t>(n) + message.size() + 1;
  char small[512];
  std::string large;
  char* line = small;
  if (size > sizeof small) {
    large.resize(size);
    line = large.data();
  }
  std::memcpy(line, stamp, static_cast<std::size_t>(n));
  std::memcpy(line + n, message.data(), message.size());
  if (message.ends_with('\n')) {
    --size;
  } else {
    // The stamp takes 20 bytes, so "abc" gives size 24 and the line feed lands at index 23;
    // "abc\n" gives 25, cut to 24 because it brings its own.
    line[size - 1] = '\n';
  }

  std::lock_guard lock(log_lock);
  std::size_t off = 0;
  // A short write resumes at off with the lock still held, so no other thread's line lands in the
  // middle.
  while (off < size) {
    ssize_t w = ::write(STDERR_FILENO, line + off, size - off);
    if (w > 0) {
      off += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EPIPE) {
      // EPIPE comes back only when SIGPIPE did not kill the process, being ignored, blocked or
      // handled; both disposition and mask are reset so that raise ends it.
      std::signal(SIGPIPE, SIG_DFL);
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      std::raise(SIGPIPE);
    }
    return;
  }
}

// Held-back calls leave last_ alone, so a steady stream cannot postpone the next line. With a
// one-second interval, calls at 0, 0.3, 0.9 and 1.2 s return 0, nothing, nothing and 2.
std::optional<std::uint64_t> LineThrottle::admit(Clock::time_point now) {
  if (last_ && now - *last_ < interval_) {
    ++held_;
    return std::nullopt;
  }
  last_ = now;
  return std::exchange(held_, 0);
}

void log_connection_failure(std::exception_ptr failure) noexcept {
  static std::mutex lock;
  static LineThrottle throttle(std::chrono::seconds(1));
  std::optional<std::uint64_t> held;
  {
    std::lock_guard guard(lock);
    held = throttle.admit(LineThrottle::Clock::now());
  }
  if (!held) return;
  const char* what = "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    what = "cannot allocate memory";
  } catch (const std::exception& e) {
    // The pointer outlives the catch block because failure still holds the exception.
    what = e.what();
  } catch (...) {
  }
  // At most 25 + 300 + 2 + 20 + 25 = 372 characters, which also keeps server_log on its stack
  // buffer.
  char line[400];
  if (*held == 0) {
    std::snprintf(line, sizeof line, "http: connection closed: %.300s", what);
  } else {
    std::snprintf(line, sizeof line,
                  "http: connection closed: %.300s; %llu more since the last line", what,
                  static_cast<unsigned long long>(*held));
  }
  server_log(line);
}

std::string type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : type.name();
  // The demangler allocates its result with malloc; free accepts the null left by a failure.
  std::free(name);
  return out;
}

void log_panic(std::string_view peer, std::string_view method, std::string_view target,
               std::exception_ptr failure) {
  std::string what = "unknown exception";
  std::string type = "unknown";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
    type = type_name(typeid(e));
  } catch (...) {
  }
  std::string trace = "handler for ";
  trace.append(method).append(" ").append(target).append(" threw ").append(type);
  trace.push_back('\n');
  // The cut may drop the final line feed, which server_log then puts back.
  if (trace.size() > kMaxPanicTrace) trace.resize(kMaxPanicTrace);
  std::string line = "http: panic serving ";
  line.append(peer).append(": ").append(what).append("\n").append(trace);
  server_log(line);
}

}  // namespace io
