#include "server/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace http {
namespace {
std::mutex log_lock;
}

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
  std::string line;
  line.reserve(static_cast<std::size_t>(n) + message.size() + 1);
  line.append(stamp, static_cast<std::size_t>(n));
  line.append(message);
  if (!message.ends_with('\n')) line.push_back('\n');

  std::lock_guard lock(log_lock);
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t w = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (w > 0) {
      off += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EPIPE) {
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

}  // namespace http
