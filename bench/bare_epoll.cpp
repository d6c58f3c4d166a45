// Reference server for the bench: the ceiling of an epoll design. It does no
// HTTP work: it counts request ends and writes hello-server's GET /hello reply
// (Date frozen) once per request end.
//
//   bare_epoll PORT [close]
//
// One thread per CPU of the affinity mask, each with its own SO_REUSEPORT
// listener on 127.0.0.1:PORT and its own edge-triggered epoll set, so the
// threads share nothing. With "close" it closes each connection once its
// replies are written (the reply then says "Connection: close"), which is
// what a client that asks for a new connection per request waits for.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "bare_common.hpp"

namespace {

using bare::opt;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bare_epoll: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

struct Conn {
  unsigned match = 0;
  std::size_t owed = 0;  // reply bytes not yet written
  bool answered = false;
};

// Writes what is owed; false when the peer is gone.
bool flush(int fd, Conn& c) {
  while (c.owed > 0) {
    auto [phase, n] = bare::next_chunk(c.owed);
    ssize_t w = ::send(fd, opt.replies.data() + phase, n, MSG_NOSIGNAL);
    if (w < 0) return errno == EAGAIN || errno == EINTR;
    c.owed -= static_cast<std::size_t>(w);
  }
  return true;
}

int listen_socket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(opt.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  if (::listen(fd, 4096) != 0) die("listen");
  return fd;
}

void serve() {
  int lfd = listen_socket();
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{EPOLLIN, {.fd = lfd}};
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);
  std::vector<Conn> conns(1024);  // by descriptor
  std::vector<char> buf(64 * 1024);
  epoll_event events[256];
  int one = 1;
  for (;;) {
    int n = ::epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        for (int c; (c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          if (static_cast<std::size_t>(c) >= conns.size())
            conns.resize(static_cast<std::size_t>(c) * 2);
          conns[static_cast<std::size_t>(c)] = Conn{};
          // EPOLLOUT too: edge-triggered, it only fires when a full socket drains.
          epoll_event ev{EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, {.fd = c}};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
        }
        continue;
      }
      Conn& c = conns[static_cast<std::size_t>(fd)];
      bool alive = true;
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        for (;;) {
          ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
          if (r < 0 && (errno == EAGAIN || errno == EINTR)) break;
          if (r <= 0) {
            alive = false;
            break;
          }
          std::size_t ends = bare::count_ends(c.match, buf.data(), static_cast<std::size_t>(r));
          c.owed += ends * opt.reply.size();
          c.answered |= ends > 0;
          // A short read drained the socket; more data brings a new edge.
          if (static_cast<std::size_t>(r) < buf.size()) break;
        }
      }
      if (alive) alive = flush(fd, c);
      if (!alive || (opt.close_mode && c.answered && c.owed == 0)) {
        ::close(fd);
        c = Conn{};
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  return bare::run("bare_epoll", argc, argv, serve);
}
