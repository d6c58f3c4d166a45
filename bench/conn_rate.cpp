// A fixed rate of short connections, for the server's CPU time per connection
// (wrk opens connections as fast as it can, so its figures move with
// whatever else the machine runs).
//
//   conn_rate HOST PORT RATE SECONDS
//
// Starts RATE connections per second, spread evenly in time, for SECONDS.
// Each sends one GET /hello with "Connection: close", reads until the server
// closes and checks that the reply is a 200 with the greeting. One thread,
// non-blocking sockets in epoll. Prints
// "conn_rate_ok STARTED ANSWERED FAILED SECONDS"; exits non-zero when any
// failed or the run took more than twice as long as asked.
//
// Loopback only: HOST must be in 127.0.0.0/8. Every wait has a timeout.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kRequest[] = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

struct Conn {
  bool sent = false;
  std::string got;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: conn_rate HOST PORT RATE SECONDS\n");
    return 2;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1 ||
      (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
    std::fprintf(stderr, "conn_rate: HOST must be a 127.x.y.z address\n");
    return 2;
  }
  double rate = std::atof(argv[3]);
  double seconds = std::atof(argv[4]);
  long total = static_cast<long>(rate * seconds);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::unordered_map<int, Conn> conns;
  long started = 0, answered = 0, failed = 0;
  auto t0 = Clock::now();
  auto deadline = t0 + std::chrono::duration<double>(seconds * 2 + 5);
  auto due = [&](long i) {
    return t0 +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
  };
  auto finish = [&](int fd, bool ok) {
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns.erase(fd);
    ok ? ++answered : ++failed;
  };
  epoll_event events[256];
  while ((started < total || !conns.empty()) && Clock::now() < deadline) {
    auto now = Clock::now();
    while (started < total && due(started) <= now) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++started;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
          errno != EINPROGRESS) {
        ::close(fd);
        ++failed;
        continue;
      }
      conns[fd] = Conn{};
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
      ev.data.fd = fd;
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    int timeout = 10;
    if (started < total) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(due(started) - Clock::now());
      timeout = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    int n = epoll_wait(ep, events, 256, timeout);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      Conn& c = it->second;
      if (!c.sent && (events[i].events & EPOLLOUT)) {
        if (::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) != sizeof kRequest - 1) {
          finish(fd, false);
          continue;
        }
        c.sent = true;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
      }
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        char buf[4096];
        while (true) {
          ssize_t r = ::recv(fd, buf, sizeof buf, 0);
          if (r > 0) {
            c.got.append(buf, static_cast<std::size_t>(r));
            continue;
          }
          if (r < 0 && (errno == EAGAIN || errno == EINTR)) break;
          bool ok = r == 0 && c.got.compare(0, 15, "HTTP/1.1 200 OK") == 0 &&
                    c.got.find("\r\n\r\nhello from GO!!!\n") != std::string::npos;
          finish(fd, ok);
          break;
        }
      }
    }
  }
  failed += static_cast<long>(conns.size());
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("conn_rate_ok %ld %ld %ld %.3f\n", started, answered, failed, took);
  return failed == 0 && took < seconds * 2 ? 0 : 1;
}
