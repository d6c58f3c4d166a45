// Bench client for the scenarios that wrk cannot do: (d) idle connections,
// (e) a fixed, deterministic request stream for callgrind, a fixed offered
// rate for the CPU-per-request figure, and (m) peers that make the server
// hold memory (big heads in progress, pipelining peers that never read).
//
//   client idle HOST PORT N SAMPLES
//     Opens N keep-alive connections, each makes one GET /hello and reads the
//     whole response, then holds them. Prints "ready" and waits for a line on
//     stdin (the script reads the server's RSS meanwhile). Then times SAMPLES
//     fresh connections (connect + GET /hello + full response), printing
//     "fresh_ms median p99 max", and closes everything.
//
//   client stream HOST PORT KA PL DEPTH
//     On one connection makes KA sequential keep-alive requests (one in
//     flight); on a second connection makes PL requests in pipelined batches
//     of DEPTH. Every response is checked (status 200, 17-byte greeting).
//
//   client hold HOST PORT N KIND BYTES SECONDS SAMPLES
//     Opens N connections that make the server hold memory for them, and
//     never read. KIND "head": each sends a request head of BYTES bytes whose
//     last header line never ends (a head in progress). KIND "pipe": each
//     sends pipelined GET /hello requests, up to BYTES bytes. It writes while
//     the kernel takes bytes, and stops when every connection has sent its
//     BYTES or no byte went out for a second (flow control holds them back),
//     or after SECONDS. Prints "ready SENT_MIB ALL_SENT STALLED" and waits for
//     a line on stdin (the script reads the server's RSS meanwhile). Then
//     times SAMPLES fresh /hello requests, printing "fresh_ms median p99 max"
//     (or "fresh_failed" when one gets no answer within the timeout), counts
//     the held connections the server closed or answered ("server_ended K"),
//     and closes everything.
//
//   client rate HOST PORT CONNS RATE SECONDS
//     Offers a fixed rate: RATE requests per second in all, spread evenly in
//     time and round-robin over CONNS keep-alive connections, for SECONDS
//     (wrk has no fixed-rate mode). A request whose connection still waits
//     for its previous response goes out when that response is in, and
//     counts as late. Prints "rate_ok SENT ANSWERED LATE SECONDS".
//
// Loopback only: HOST must be in 127.0.0.0/8. Every wait has a timeout.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kTimeoutMs = 5000;
constexpr std::string_view kBody = "hello from GO!!!\n";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "client: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

sockaddr_in addr_of(const char* host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host, &a.sin_addr) != 1) die("bad address");
  if ((ntohl(a.sin_addr.s_addr) >> 24) != 127) {
    errno = EINVAL;
    die("refusing a non-loopback address");
  }
  return a;
}

int dial(const sockaddr_in& a, int bufsize = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  // Before connect, so that the window offered is that small from the start.
  if (bufsize > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) die("connect");
  return fd;
}

void wait_for(int fd, short ev) {
  pollfd p{fd, ev, 0};
  int r = poll(&p, 1, kTimeoutMs);
  if (r == 0) {
    errno = ETIMEDOUT;
    die("poll");
  }
  if (r < 0) die("poll");
}

void send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    wait_for(fd, POLLOUT);
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      die("send");
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Takes one complete response off the front of buf, checking it (status
// 200, Content-Length 17, the greeting); false when buf holds no whole one yet.
bool take_response(std::string& buf) {
  auto end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string_view head(buf.data(), end);
  if (head.substr(0, 13) != "HTTP/1.1 200 ") {
    std::fprintf(stderr, "client: unexpected response: %.*s\n",
                 int(std::min<size_t>(head.size(), 200)), head.data());
    std::exit(3);
  }
  std::size_t len = std::string::npos;
  for (std::size_t pos = 0; pos < head.size();) {
    auto eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = head.size();
    std::string_view line = head.substr(pos, eol - pos);
    if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0)
      len = std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
    pos = eol + 2;
  }
  if (len != kBody.size()) {
    std::fprintf(stderr, "client: bad or missing Content-Length\n");
    std::exit(3);
  }
  if (buf.size() < end + 4 + len) return false;
  if (std::string_view(buf.data() + end + 4, len) != kBody) {
    std::fprintf(stderr, "client: wrong body\n");
    std::exit(3);
  }
  buf.erase(0, end + 4 + len);
  return true;
}

// Reads `count` complete responses from fd into buf, checking each one.
// Leftover bytes (none expected) stay in buf.
void read_responses(int fd, std::string& buf, int count) {
  char tmp[65536];
  while (count > 0) {
    while (count > 0 && take_response(buf)) --count;
    if (count == 0) return;
    wait_for(fd, POLLIN);
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      die("recv");
    }
    if (n == 0) {
      errno = ECONNRESET;
      die("server closed early");
    }
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

std::string request(const char* host, int port) {
  return "GET /hello HTTP/1.1\r\nHost: " + std::string(host) + ":" + std::to_string(port) +
         "\r\nUser-Agent: hello-bench\r\nAccept: */*\r\n\r\n";
}

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

int idle(const char* host, int port, int n, int samples) {
  auto a = addr_of(host, port);
  const std::string req = request(host, port);
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(n));
  std::string buf;
  for (int i = 0; i < n; ++i) {
    int fd = dial(a);
    send_all(fd, req);
    buf.clear();
    read_responses(fd, buf, 1);
    fds.push_back(fd);
  }
  std::printf("ready %d\n", n);
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);  // the script has read the RSS

  std::vector<double> t;
  for (int i = 0; i < samples; ++i) {
    double t0 = now_ms();
    int fd = dial(a);
    send_all(fd, req);
    buf.clear();
    read_responses(fd, buf, 1);
    t.push_back(now_ms() - t0);
    close(fd);
    usleep(5000);
  }
  std::sort(t.begin(), t.end());
  auto pct = [&](double p) {
    return t[std::min(t.size() - 1, static_cast<std::size_t>(p * t.size()))];
  };
  std::printf("fresh_ms %.3f %.3f %.3f\n", pct(0.5), pct(0.99), t.back());
  // Still held? A held connection must still answer.
  send_all(fds[0], req);
  buf.clear();
  read_responses(fds[0], buf, 1);
  std::printf("held_ok\n");
  for (int fd : fds) close(fd);
  return 0;
}

int stream(const char* host, int port, int ka, int pl, int depth) {
  auto a = addr_of(host, port);
  const std::string req = request(host, port);
  std::string buf;
  if (ka > 0) {
    int fd = dial(a);
    for (int i = 0; i < ka; ++i) {
      send_all(fd, req);
      read_responses(fd, buf, 1);
    }
    close(fd);
  }
  if (pl > 0) {
    int fd = dial(a);
    std::string batch;
    for (int i = 0; i < depth; ++i) batch += req;
    int left = pl;
    while (left > 0) {
      int k = std::min(left, depth);
      send_all(fd, std::string_view(batch).substr(0, req.size() * static_cast<std::size_t>(k)));
      read_responses(fd, buf, k);
      left -= k;
    }
    close(fd);
  }
  std::printf("stream_ok %d %d\n", ka, pl);
  return 0;
}

// A fresh connection that makes one request: the milliseconds it took, or -1
// when the server did not answer within the timeout.
double fresh_request(const sockaddr_in& a, const std::string& req) {
  double t0 = now_ms();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) die("socket");
  int r = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  if (r != 0 && errno != EINPROGRESS) die("connect");
  std::string_view out = req;
  std::string buf;
  char tmp[4096];
  double result = -1;
  while (now_ms() - t0 < kTimeoutMs) {
    pollfd p{fd, static_cast<short>(out.empty() ? POLLIN : POLLOUT), 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (!out.empty()) {
      ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      if (n > 0) out.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      break;
    }
    buf.append(tmp, static_cast<std::size_t>(n));
    if (take_response(buf)) {
      result = now_ms() - t0;
      break;
    }
  }
  close(fd);
  return result;
}

// A peer that never reads offers a small window, as a stalled client would
// (the kernel does not grow a buffer nobody reads): the server's replies
// back up soon, and what it holds for such a peer shows.
constexpr int kPipeRcvbuf = 16384;

int hold(const char* host, int port, int n, const std::string& kind, long bytes, double seconds,
         int samples) {
  auto a = addr_of(host, port);
  const std::string req = request(host, port);
  // What every connection sends, up to `bytes`: one long unended header
  // line, or requests back to back.
  std::string data;
  if (kind == "head") {
    data = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Filler: ";
    if (static_cast<long>(data.size()) < bytes) data.resize(static_cast<std::size_t>(bytes), 'a');
  } else if (kind == "pipe") {
    while (static_cast<long>(data.size()) < bytes) data += req;
    data.resize(static_cast<std::size_t>(bytes));
  } else {
    errno = EINVAL;
    die("hold: KIND is head or pipe");
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds;
  std::vector<std::size_t> sent(static_cast<std::size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    int fd = dial(a, kind == "pipe" ? kPipeRcvbuf : 0);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{EPOLLOUT, {.u32 = static_cast<uint32_t>(i)}};
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  const double t0 = now_ms();
  double last_progress = t0;
  int done = 0;
  double total = 0;
  epoll_event events[256];
  while (done < n && now_ms() - t0 < seconds * 1000 && now_ms() - last_progress < 1000) {
    int k = epoll_wait(ep, events, 256, 100);
    if (k < 0 && errno != EINTR) die("epoll_wait");
    for (int i = 0; i < k; ++i) {
      auto c = events[i].data.u32;
      std::size_t& s = sent[c];
      ssize_t w = send(fds[c], data.data() + s, data.size() - s, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        // The server ended it (reset, or closed): counted below.
        epoll_ctl(ep, EPOLL_CTL_DEL, fds[c], nullptr);
        ++done;
        continue;
      }
      s += static_cast<std::size_t>(w);
      total += static_cast<double>(w);
      last_progress = now_ms();
      if (s == data.size()) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fds[c], nullptr);
        ++done;
      }
    }
  }
  close(ep);
  std::printf("ready %.1f %d %d\n", total / 1048576, done, n - done);
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);  // the script has read the RSS

  std::vector<double> t;
  bool failed = false;
  for (int i = 0; i < samples && !failed; ++i) {
    double ms = fresh_request(a, req);
    if (ms < 0) failed = true;
    t.push_back(ms);
    usleep(5000);
  }
  if (failed || t.empty()) {
    std::printf("fresh_failed\n");
  } else {
    std::sort(t.begin(), t.end());
    auto pct = [&](double p) {
      return t[std::min(t.size() - 1, static_cast<std::size_t>(p * t.size()))];
    };
    std::printf("fresh_ms %.3f %.3f %.3f\n", pct(0.5), pct(0.99), t.back());
  }
  // A head in progress gets no reply and a pipelining peer's replies wait
  // unread: readable or hung up means the server answered or ended it. For
  // "pipe" every connection is readable (its replies), so only hang-ups count.
  int ended = 0;
  for (int fd : fds) {
    pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    if (poll(&p, 1, 0) <= 0) continue;
    if (p.revents & (POLLHUP | POLLERR | POLLRDHUP) || (kind == "head" && (p.revents & POLLIN)))
      ++ended;
  }
  std::printf("server_ended %d\n", ended);
  for (int fd : fds) close(fd);
  return 0;
}

struct RateConn {
  int fd = -1;
  bool waiting = false;  // a request is out, its response not yet in
  int backlog = 0;       // requests that fell due while waiting
  std::string buf;
};

int rate(const char* host, int port, int conns, double per_second, double seconds) {
  auto a = addr_of(host, port);
  const std::string req = request(host, port);
  prctl(PR_SET_TIMERSLACK, 1UL);  // wake on time: the schedule is tens of microseconds apart
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<RateConn> cs(static_cast<std::size_t>(conns));
  for (int i = 0; i < conns; ++i) {
    cs[i].fd = dial(a);
    epoll_event ev{EPOLLIN, {.u32 = static_cast<uint32_t>(i)}};
    epoll_ctl(ep, EPOLL_CTL_ADD, cs[i].fd, &ev);
  }
  const long total = static_cast<long>(per_second * seconds);
  long due = 0, sent = 0, answered = 0, late = 0;
  auto send_one = [&](RateConn& c) {
    send_all(c.fd, req);
    c.waiting = true;
    ++sent;
  };
  const double t0 = now_ms();
  const double deadline = t0 + seconds * 1000 + kTimeoutMs;
  char tmp[65536];
  epoll_event events[256];
  bool fine_timer = true;
  while (answered < total) {
    double now = now_ms();
    if (now > deadline) {
      errno = ETIMEDOUT;
      die("fixed-rate run did not finish");
    }
    // Every request whose time has come goes out now, or is queued behind
    // its connection's outstanding one.
    while (due < total && t0 + due * 1000.0 / per_second <= now) {
      RateConn& c = cs[static_cast<std::size_t>(due % conns)];
      if (c.waiting) {
        ++c.backlog;
        ++late;
      } else {
        send_one(c);
      }
      ++due;
    }
    double next = due < total ? t0 + due * 1000.0 / per_second : now + 50;
    long wait_ns = std::max(0L, static_cast<long>((next - now_ms()) * 1e6));
    timespec ts{wait_ns / 1000000000L, wait_ns % 1000000000L};
    int n = -1;
    if (fine_timer) {
      n = epoll_pwait2(ep, events, 256, &ts, nullptr);
      fine_timer = n >= 0 || errno != ENOSYS;
    }
    // Before Linux 5.11 there is no epoll_pwait2: millisecond waits, so the
    // schedule goes out in small bursts.
    if (!fine_timer) n = epoll_wait(ep, events, 256, static_cast<int>(wait_ns / 1000000));
    if (n < 0 && errno != EINTR) die("epoll_wait");
    for (int i = 0; i < n; ++i) {
      RateConn& c = cs[events[i].data.u32];
      ssize_t r = recv(c.fd, tmp, sizeof tmp, MSG_DONTWAIT);
      if (r == 0) {
        errno = ECONNRESET;
        die("server closed a connection");
      }
      if (r < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        die("recv");
      }
      c.buf.append(tmp, static_cast<std::size_t>(r));
      while (take_response(c.buf)) {
        ++answered;
        c.waiting = false;
        if (c.backlog > 0) {
          --c.backlog;
          send_one(c);
        }
      }
    }
  }
  double elapsed = (now_ms() - t0) / 1000;
  for (auto& c : cs) close(c.fd);
  std::printf("rate_ok %ld %ld %ld %.3f\n", sent, answered, late, elapsed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::strcmp(argv[1], "idle") == 0)
    return idle(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  if (argc >= 7 && std::strcmp(argv[1], "stream") == 0)
    return stream(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                  std::atoi(argv[6]));
  if (argc >= 9 && std::strcmp(argv[1], "hold") == 0)
    return hold(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5], std::atol(argv[6]),
                std::atof(argv[7]), std::atoi(argv[8]));
  if (argc >= 7 && std::strcmp(argv[1], "rate") == 0)
    return rate(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]),
                std::atof(argv[6]));
  std::fprintf(stderr,
               "usage: client idle HOST PORT N SAMPLES | client stream HOST PORT KA PL DEPTH |"
               " client rate HOST PORT CONNS RATE SECONDS |"
               " client hold HOST PORT N head|pipe BYTES SECONDS SAMPLES\n");
  return 1;
}
