/*
 * Runs the server on a background thread and talks to it over blocking TCP sockets. A TestServer
 * listens in its constructor, which settles the port, and serves until its destructor stops and
 * joins the thread. A Client connects to such a port, and its reads share one end-of-stream flag:
 * once that is set, later reads return no bytes. Descriptor counting works apart from both, by
 * reading links under /proc.
 */
#include "tests/support/loopback.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tests {

const std::vector<process::Engine>& test_engines() {
  static const std::vector<process::Engine> listed = [] {
    std::vector<process::Engine> all;
    for (const process::EngineEntry& e : process::engines()) all.push_back(e.engine);
    return all;
  }();
  return listed;
}

std::string engine_test_name(const ::testing::TestParamInfo<process::Engine>& info) {
  return std::string(process::engine_name(info.param));
}

TestServer::TestServer(const http::Router& router, std::size_t loops, std::string_view address,
                       process::Engine engine, std::optional<std::size_t> head_memory)
    : server_(router, head_memory), engine_(process::choose_engine(engine)) {
  // Listening comes before the thread starts, so a failure is thrown with no thread left to join.
  if (auto failure = server_.listen(address)) throw std::runtime_error(*failure);
  port_ = server_.port();
  thread_ = std::thread([this, loops] { server_.serve(loops, engine_); });
}

// Returns -1 when the directory cannot be opened, so 0 means that nothing matched.
int count_descriptors(std::string_view target, int pid) {
  std::string dir = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int count = 0;
  while (dirent* e = readdir(d)) {
    char link[256];
    std::string path = dir + "/" + e->d_name;
    ssize_t n = readlink(path.c_str(), link, sizeof link);
    // readlink writes no terminator, so the length comes from n. Entries that are not links, such
    // as "." and "..", make it fail and are passed over.
    if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == target) ++count;
  }
  closedir(d);
  return count;
}

TestServer::~TestServer() {
  // The stop must come first, since join waits for serve to return.
  server_.stop();
  thread_.join();
}

Client::Client(std::uint16_t port, std::string_view host) {
  bool v6 = host.find(':') != std::string_view::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, std::string(host).c_str(), &a.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, std::string(host).c_str(), &a.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // A failed socket call ends up here too, because connect on -1 fails.
  if (rc != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    // The kernel may take only part: if 4 of 10 bytes go out, the loop continues with the last 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Client::shutdown_write() {
  ::shutdown(fd_, SHUT_WR);
}

// Does one poll and at most one recv. False means a timeout, a failed poll or the end, so callers
// look at eof_ to tell them apart.
bool Client::read_some(std::chrono::milliseconds timeout, std::string& into) {
  if (eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (r <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n > 0) {
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && errno == ECONNRESET) reset_ = true;
  // Any recv error counts as the end, not just a reset.
  eof_ = true;
  return false;
}

std::string Client::read_at_least(std::size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < n && !eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // This also keeps a negative time from poll, which would then wait without limit.
    if (left.count() <= 0) break;
    if (!read_some(left, out) && !eof_) break;
  }
  return out;
}

std::string Client::read_until_close(std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // The result can be ignored: the next pass checks both eof_ and the time left.
    read_some(left, out);
  }
  return out;
}

std::string Client::wait_close(std::chrono::milliseconds timeout) {
  return read_until_close(timeout);
}

std::string exchange_once(std::uint16_t port, std::string_view request) {
  Client c(port);
  c.send(request);
  c.shutdown_write();
  return c.read_until_close();
}

}  // namespace tests
