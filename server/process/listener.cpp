#include "server/process/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "server/io/log.hpp"
#include "server/io/socket.hpp"
#include "server/process/admission.hpp"

namespace process {

// ---- backlog --------------------------------------------------------------

int listen_backlog(std::optional<std::string_view> somaxconn, std::string_view release) {
  constexpr int kDefault = 128;
  if (!somaxconn) return kDefault;
  std::string_view line = *somaxconn;
  auto start = line.find_first_not_of(" \r\t\n");
  if (start == std::string_view::npos) return kDefault;
  line.remove_prefix(start);
  std::uint64_t n = 0;
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') {
    n = n * 10 + static_cast<std::uint64_t>(line[digits] - '0');
    if (n >= 16777215) return kDefault;
    ++digits;
  }
  if (digits == 0 || n == 0) return kDefault;
  if (n > 65535) {
    int major = 0, minor = 0;
    auto r = std::from_chars(release.data(), release.data() + release.size(), major);
    if (r.ptr < release.data() + release.size() && *r.ptr == '.') {
      std::from_chars(r.ptr + 1, release.data() + release.size(), minor);
    }
    if (major < 4 || (major == 4 && minor < 1)) n = 65535;
  }
  return static_cast<int>(n);
}

int host_listen_backlog() {
  // Plain read(2), not a file stream: streams would pull the whole iostream
  // and locale machinery into the static binary for this one line.
  std::optional<std::string> line;
  int fd = ::open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n > 0) {
      std::string_view text(buf, static_cast<std::size_t>(n));
      line = std::string(text.substr(0, text.find('\n')));
    }
  }
  utsname u{};
  uname(&u);
  return line ? listen_backlog(std::string_view(*line), u.release)
              : listen_backlog(std::nullopt, u.release);
}

// ---- listening socket -----------------------------------------------------

namespace {

struct Families {
  bool ipv4 = false;
  bool mapped = false;
};

// Found once per process, before the first listening socket.
Families probe_families() {
  static const Families families = [] {
    Families f;
    int s4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s4 >= 0) {
      f.ipv4 = true;
      ::close(s4);
    }
    int s6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s6 >= 0) {
      int off = 0;
      setsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
      f.mapped = ::bind(s6, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(s6);
    }
    return f;
  }();
  return families;
}

bool parse_port(std::string_view s, std::uint16_t& port) {
  unsigned v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

std::optional<std::string> open_listener(std::string_view address, Listener& out) {
  out.address = std::string(address);
  auto failure = [&](const char* call, int error) {
    return "listen tcp " + out.address + ": " + call + ": " + io::error_text(error);
  };

  auto colon = address.rfind(':');
  std::uint16_t port = 0;
  if (colon == std::string_view::npos || !parse_port(address.substr(colon + 1), port)) {
    return failure("address", EINVAL);
  }
  std::string_view host = address.substr(0, colon);
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family;
  if (host.empty()) {
    Families f = probe_families();
    family = (f.mapped || !f.ipv4) ? AF_INET6 : AF_INET;
  } else {
    family = host.starts_with('[') ? AF_INET6 : AF_INET;
  }
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (!host.empty()) {
      std::string h(host.substr(1, host.size() - 2));
      if (!host.ends_with(']') || inet_pton(AF_INET6, h.c_str(), &a->sin6_addr) != 1)
        return failure("address", EINVAL);
    }
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (!host.empty() && inet_pton(AF_INET, std::string(host).c_str(), &a->sin_addr) != 1)
      return failure("address", EINVAL);
    len = sizeof *a;
  }

  // Non-blocking: the accept loop waits in poll and then takes every queued
  // connection until accept4 says EAGAIN.
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure("socket", errno);
  if (family == AF_INET6) {
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // failure ignored
  }
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    int e = errno;
    ::close(fd);
    return failure("setsockopt", e);
  }
  io::configure_listening(fd);  // failures ignored: the first accepted socket is checked
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return failure("bind", e);
  }
  if (::listen(fd, host_listen_backlog()) != 0) {
    int e = errno;
    ::close(fd);
    return failure("listen", e);
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  out.fd = fd;
  out.bound = io::format_address(&bound);
  out.port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return std::nullopt;
}

// ---- accept loop ----------------------------------------------------------

std::string format_backoff(int ms) {
  return ms >= 1000 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

namespace {

// At most this many connections go to the loops in one hand-off, so that under
// a flood the first of them is served while the rest are still being taken.
constexpr std::size_t kAcceptBatch = 64;

// Blocks until the listening socket has a connection queued, or is shut down,
// or, with `admission`, the time comes to read the process's memory again.
// After a hand-off this thread first yields once. On a CPU it shares with a
// loop, that loop then serves the sockets just handed over before this
// thread sleeps, and the connections that come in meanwhile are taken
// together when it runs again. Blocking at once would let each new
// connection wake this thread, which then preempts the loop for that one
// connection; polling before blocking served no more, for more CPU per
// connection (bench scenario (c); the figures are in bench/README.md).
void wait_for_connection(int fd, bool after_hand_off, Admission* admission) {
  if (after_hand_off) sched_yield();
  pollfd p{fd, POLLIN, 0};
  // A failure here (EINTR, ENOMEM) only sends the loop back to accept4,
  // which says EAGAIN and comes back here.
  ::poll(&p, 1, admission != nullptr ? admission->wait_ms() : -1);
  if (admission != nullptr) admission->woke();
}

// The options of an accepted socket: copied from the listening socket, as the
// first one shows, or else set here. The copy spares a short connection four
// of its nine system calls (accept, four options, two reads, send, close).
void give_options(Listener& listener, int fd) {
  if (listener.accepted_options == AcceptedOptions::unchecked)
    listener.accepted_options =
        io::has_accepted_options(fd) ? AcceptedOptions::inherited : AcceptedOptions::per_socket;
  if (listener.accepted_options == AcceptedOptions::per_socket) io::configure_accepted(fd);
}

}  // namespace

AcceptFailure classify_accept_failure(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
      return AcceptFailure::retry;
    case EMFILE:
    case ENFILE:
    case ETIMEDOUT:
    // A reset before the connection was taken is the peer's doing and must
    // not end serving; nor must a moment's shortage of kernel memory, which
    // would lose every connection at once.
    case ECONNRESET:
    case ENOMEM:
    case ENOBUFS:
      return AcceptFailure::back_off;
    default:
      return AcceptFailure::fatal;
  }
}

std::optional<std::string> accept_loop(Listener& listener, HandOff hand_off,
                                       const std::atomic<bool>& stop, Admission* admission) {
  Backoff backoff;
  std::vector<int> taken;
  taken.reserve(kAcceptBatch);
  auto give = [&] {
    if (taken.empty()) return;
    hand_off(taken);
    taken.clear();
  };
  bool handed = false;  // connections were handed off since the last wait
  while (true) {
    if (admission != nullptr && !admission->admit()) {
      give();
      admission->hold(listener.fd, stop);
      if (stop.load(std::memory_order_acquire)) return std::nullopt;
      continue;
    }
    int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      backoff.ms = 0;
      if (admission != nullptr) admission->accepted();
      give_options(listener, fd);
      taken.push_back(fd);
      if (taken.size() == kAcceptBatch) give();
      handed = true;
      continue;
    }
    int e = errno;
    // Whatever was taken is served before this thread waits, sleeps or ends.
    give();
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (stop.load(std::memory_order_acquire)) return std::nullopt;
      wait_for_connection(listener.fd, handed, admission);
      handed = false;
      continue;
    }
    if (stop.load(std::memory_order_acquire)) return std::nullopt;
    AcceptFailure failure = classify_accept_failure(e);
    if (failure == AcceptFailure::retry) continue;
    if (failure == AcceptFailure::back_off) {
      int ms = backoff.next();
      try {
        io::server_log("http: Accept error: accept tcp " + listener.bound +
                       ": accept4: " + io::error_text(e) + "; retrying in " + format_backoff(ms));
      } catch (const std::bad_alloc&) {
        // No memory for the line: the back-off still holds, serving goes on.
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      continue;
    }
    return "accept tcp " + listener.bound + ": accept4: " + io::error_text(e);
  }
}

}  // namespace process
