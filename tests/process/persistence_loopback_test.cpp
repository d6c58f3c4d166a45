// Persistence and pipelining over real sockets: replies in request order, many
// connections at once, and a handler that fails without touching the others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/io/socket.hpp"
#if HELLO_HAVE_URING
#include "server/io/uring/uring_loop.hpp"
#include "server/io/uring/uring_stream.hpp"
#endif
#include "tests/support/captured_log.hpp"
#include "tests/support/greeting.hpp"
#include "tests/support/hold_route.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/memory_stream.hpp"

namespace tests {
namespace {

constexpr std::string_view kGet = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";

const std::string& greeting() {
  static const std::string s =
      "HTTP/1.1 200 OK\r\nDate: Xxx, 00 Xxx 0000 00:00:00 GMT\r\nContent-Length: 17\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nhello from GO!!!\n";
  return s;
}

// Asks once more on a connection that must still be open.
void expect_still_answers(Client& c) {
  ASSERT_TRUE(c.send(kGet));
  EXPECT_EQ(mask_date(c.read_at_least(greeting().size())), greeting());
  EXPECT_FALSE(c.closed());
}

class Pipelining : public EngineTest {};
class Persistence : public EngineTest {};
class HandlerFailure : public EngineTest {};
class Closing : public EngineTest {};
INSTANTIATE_FOR_ENGINES(Pipelining);
INSTANTIATE_FOR_ENGINES(Persistence);
INSTANTIATE_FOR_ENGINES(HandlerFailure);
INSTANTIATE_FOR_ENGINES(Closing);

struct Pipelined {
  std::string_view request;
  std::string_view status_line;
};

// Each kind of reply the connection gives, with its status line.
const Pipelined kMix[] = {
    {"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
    {"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
    {"GET /a/../hello HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 301 Moved Permanently\r\n"},
    {"HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
    {"POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 200 OK\r\n"},
    {"GET //hello HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 301 Moved Permanently\r\n"},
    {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
    {"HEAD /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
};

TEST_P(Pipelining, RequestsInOneWriteAreAnsweredInOrder) {
  TestServer server(greeting_router(), 2, GetParam());
  // The reply to each request alone, on a connection of its own.
  std::vector<std::string> alone;
  for (const auto& m : kMix) {
    alone.push_back(mask_date(exchange_once(server.port(), m.request)));
    EXPECT_TRUE(alone.back().starts_with(m.status_line)) << m.request;
  }
  // Enough rounds that the batch spans many reads of the connection's buffer.
  constexpr int kRounds = 60;
  std::string batch, want;
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < std::size(kMix); ++i) {
      batch += kMix[i].request;
      want += alone[i];
    }
  }
  Client c(server.port());
  ASSERT_TRUE(c.send(batch));
  std::string got = c.read_at_least(want.size());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(mask_date(got) == want) << "replies differ from the same requests sent alone";
  expect_still_answers(c);
}

// A peer that sends far more requests than the replies the socket buffers
// hold, and reads only later: the server stops taking input while its output
// waits, without losing or reordering a byte, and serves it all once the
// peer reads.
TEST_P(Pipelining, FloodReadOnlyLaterIsAnsweredInFull) {
  TestServer server(greeting_router(), 2, GetParam());
  constexpr int kRequests = 60000;
  std::string batch;
  for (int i = 0; i < kRequests; ++i) batch += kGet;
  Client c(server.port());
  std::thread sender([&] { c.send(batch); });
  std::this_thread::sleep_for(200ms);  // replies pile up meanwhile
  std::string got = c.read_at_least(kRequests * greeting().size(), 30s);
  sender.join();
  ASSERT_EQ(got.size(), kRequests * greeting().size());
  std::string masked = mask_date(got);
  std::size_t wrong = 0;
  for (int i = 0; i < kRequests; ++i) {
    wrong += masked.compare(i * greeting().size(), greeting().size(), greeting()) != 0;
  }
  EXPECT_EQ(wrong, 0u);
  expect_still_answers(c);
}

#if HELLO_HAVE_URING
// What the io_uring engine's own buffers held at most at the end of a pass,
// and at the end of the latest one. The epoll engine's sockets hold nothing
// beyond the connection's transport, so only io_uring has this to show.
std::atomic<std::size_t> uring_held_peak{0};
std::atomic<std::size_t> uring_held_now{0};

void note_uring_held(const io::UringLoop& loop) {
  std::size_t held = loop.held_bytes();
  uring_held_now.store(held);
  if (held > uring_held_peak.load()) uring_held_peak.store(held);
}

class NonReadingPeer : public EngineTest {};
INSTANTIATE_TEST_SUITE_P(Engines, NonReadingPeer, ::testing::Values(process::Engine::io_uring),
                         engine_test_name);

// Sends pipelined GETs without reading until the socket has taken nothing for
// a while (the server's receive window is shut); bounded in bytes whatever
// the server does. Returns the bytes sent.
std::size_t flood_until_shut(Client& c) {
  std::string batch;
  for (int i = 0; i < 2000; ++i) batch += kGet;
  constexpr std::size_t kMaxBytes = 64 << 20;
  ::fcntl(c.fd(), F_SETFL, O_NONBLOCK);
  std::size_t sent = 0;
  while (sent < kMaxBytes) {
    std::size_t at = sent % batch.size();  // a send may take part of the batch
    ssize_t n = ::send(c.fd(), batch.data() + at, batch.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // the server went away
    pollfd p{c.fd(), POLLOUT, 0};
    if (::poll(&p, 1, 1000) == 0) break;
  }
  ::fcntl(c.fd(), F_SETFL, 0);
  EXPECT_LT(sent, kMaxBytes) << "the server took input without bound";
  return sent;
}

// Reads the replies to `sent` bytes of GETs, finishing the one the last send
// cut short, and checks them all, then one more exchange.
void expect_every_reply(Client& c, std::size_t sent) {
  std::size_t requests = sent / kGet.size();
  std::string got = c.read_at_least(requests * greeting().size(), 60s);
  if (std::size_t part = sent % kGet.size(); part != 0) {
    ASSERT_TRUE(c.send(kGet.substr(part)));
    got += c.read_at_least(greeting().size());
    ++requests;
  }
  ASSERT_EQ(got.size(), requests * greeting().size());
  std::string masked = mask_date(got);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < requests; ++i)
    wrong += masked.compare(i * greeting().size(), greeting().size(), greeting()) != 0;
  EXPECT_EQ(wrong, 0u);
  expect_still_answers(c);
}

// A peer that pipelines requests and does not read its replies: once its
// output cannot go out, the connection must stop taking input, so that the
// kernel's flow control holds the peer back, as on epoll. The engine then
// holds at most about its input limit and its send limit for the peer, not
// what the peer manages to send; and once the peer reads, every reply comes,
// in order, and the engine gives its buffers back.
TEST_P(NonReadingPeer, HoldsOnlyABoundedAmountUntilItReads) {
  uring_held_peak = 0;
  io::UringLoop::after_pass_hook = note_uring_held;
  {
    TestServer server(greeting_router(), 1, GetParam());
    Client c(server.port());
    std::size_t sent = flood_until_shut(c);
    std::size_t peak = uring_held_peak.load();
    // The engine's input limit and send limit, each in a buffer at most
    // twice its size (buffers grow by doubling).
    constexpr std::size_t kBound = 2 * (io::kUringInputLimit + io::kUringSendQueueLimit);
    if (io::UringLoop::receives_capped()) {
      EXPECT_LE(peak, kBound) << "after " << sent << " bytes of requests";
    } else {
      std::printf("this kernel cannot end a receive at a total: the bound is not checked\n");
    }
    std::printf("held at most %zu bytes of the engine's buffers for %zu bytes of requests\n", peak,
                sent);

    expect_every_reply(c, sent);
    // The buffers go back once nothing is held in them (the last send's
    // completion may come a pass after the client saw its bytes).
    for (int i = 0; i < 500 && uring_held_now.load() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(uring_held_now.load(), 0u);
  }
  io::UringLoop::after_pass_hook = nullptr;
}

// Where the kernel cannot end a receive at a total, the loop cancels the
// receive of a connection whose input piles up, and arms it again once the
// connection reads: no byte may be lost or reordered across that.
TEST_P(NonReadingPeer, ACancelledReceiveLosesNothing) {
  io::UringLoop::uncapped_for_tests = true;
  {
    TestServer server(greeting_router(), 1, GetParam());
    Client c(server.port());
    std::size_t sent = flood_until_shut(c);
    expect_every_reply(c, sent);
  }
  io::UringLoop::uncapped_for_tests = false;
}
#endif

TEST_P(Pipelining, HeadDribbledOneByteAtATimeGivesTheSameReply) {
  TestServer server(greeting_router(), 2, GetParam());
  const std::string_view requests[] = {
      "GET /hello HTTP/1.1\r\nHost: x\r\nUser-Agent: dribble\r\n\r\n",
      "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody",
      "GET /a/../hello HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nHEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (std::string_view request : requests) {
    SCOPED_TRACE(request);
    std::string whole = mask_date(exchange_once(server.port(), request));
    Client c(server.port());
    int on = 1;
    setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // one segment per byte
    for (char byte : request) ASSERT_TRUE(c.send(std::string_view(&byte, 1)));
    EXPECT_EQ(mask_date(c.read_at_least(whole.size())), whole);
    expect_still_answers(c);
  }
}

TEST_P(Pipelining, UpgradeFieldChangesNothing) {
  TestServer server(greeting_router(), 2, GetParam());
  Client c(server.port());
  ASSERT_TRUE(c.send(
      "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"));
  EXPECT_EQ(mask_date(c.read_at_least(greeting().size())), greeting());
  expect_still_answers(c);
}

TEST_P(Persistence, ManyConnectionsAcrossFourLoops) {
  TestServer server(greeting_router(), 4, GetParam());
  constexpr int kConnections = 200;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send(kGet));
  }
  for (int round = 0; round < 2; ++round) {
    for (auto& c : clients) {
      ASSERT_EQ(mask_date(c->read_at_least(greeting().size())), greeting());
      if (round == 0) {
        ASSERT_TRUE(c->send(kGet));
      }
    }
  }
}

// On HTTP/1.0 a "close" in any Connection field outranks "keep-alive": the
// reply is the one to HTTP/1.0 without keep-alive and a clean close follows.
// Without "close", keep-alive keeps the connection for another request.
TEST_P(Persistence, Http10CloseBesideKeepAliveCloses) {
  const std::string head10 =
      "HTTP/1.0 200 OK\r\nDate: Xxx, 00 Xxx 0000 00:00:00 GMT\r\nContent-Length: 17\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n";
  const std::string body = "hello from GO!!!\n";
  const std::string closed = head10 + "\r\n" + body;
  const std::string kept = head10 + "Connection: keep-alive\r\n\r\n" + body;
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
    bool stays_open;
  };
  const Case cases[] = {
      {"one field", "GET /hello HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", closed, false},
      {"two fields, keep-alive first",
       "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", closed, false},
      {"two fields, close first",
       "GET /hello HTTP/1.0\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n", closed, false},
      {"upper case", "GET /hello HTTP/1.0\r\nCONNECTION: KEEP-ALIVE, CLOSE\r\n\r\n", closed, false},
      {"lower case", "GET /hello HTTP/1.0\r\nconnection: keep-alive\r\nconnection: close\r\n\r\n",
       closed, false},
      {"with a body",
       "POST /hello HTTP/1.0\r\nConnection: keep-alive, close\r\nContent-Length: 5\r\n\r\nhello",
       closed, false},
      {"HEAD", "HEAD /hello HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", head10 + "\r\n",
       false},
      {"keep-alive alone", "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", kept, true},
      {"HEAD, keep-alive alone", "HEAD /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       head10 + "Connection: keep-alive\r\n\r\n", true},
  };
  TestServer server(greeting_router(), 1, GetParam());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    ASSERT_TRUE(client.send(c.request));
    if (c.stays_open) {
      EXPECT_EQ(mask_date(client.read_at_least(c.reply.size())), c.reply);
      EXPECT_FALSE(client.closed());
      expect_still_answers(client);
    } else {
      EXPECT_EQ(mask_date(client.read_until_close()), c.reply);
      EXPECT_TRUE(client.closed());
      EXPECT_FALSE(client.reset());
    }
  }
}

// Reads one message from `fd`, up to `timeout`; empty when none came.
std::string read_message(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "";
  char buf[512];
  ssize_t n = read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

void write_message(int fd, std::string_view text) {
  [[maybe_unused]] auto n = write(fd, text.data(), text.size());
}

// The idle clients live in a child process, so that neither process needs
// more than about 10,000 descriptors (the limit may not be raisable here).
// The child reports "ready", then, after "go", "ok" or what went wrong.
[[noreturn]] void hold_idle_connections(int from_parent, int to_parent, int count) {
  std::uint16_t port = 0;
  if (read(from_parent, &port, sizeof port) != sizeof port) _exit(1);
  std::vector<std::unique_ptr<Client>> idle;
  idle.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    idle.push_back(std::make_unique<Client>(port));
    if (!idle.back()->connected()) {
      write_message(to_parent, "connect failed at " + std::to_string(i));
      _exit(1);
    }
  }
  write_message(to_parent, "ready");
  if (read_message(from_parent, 60s) != "go") _exit(1);
  for (int i = 0; i < count; ++i) {
    if (!idle[i]->send(kGet) ||
        mask_date(idle[i]->read_at_least(greeting().size())) != greeting()) {
      write_message(to_parent, "idle connection " + std::to_string(i) + " not answered");
      _exit(1);
    }
  }
  write_message(to_parent, "ok");
  _exit(0);
}

bool raise_soft_open_file_limit(rlim_t want) {
  rlimit now{};
  if (getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_max < want) return false;
  now.rlim_cur = now.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &now) == 0;
}

TEST_P(Persistence, TenThousandIdleConnectionsStayServed) {
  constexpr int kIdle = 10000;
  if (!raise_soft_open_file_limit(kIdle + 256)) {
    GTEST_SKIP() << "RLIMIT_NOFILE cannot be raised to " << kIdle + 256
                 << " descriptors, needed for 10,000 idle connections";
  }
  int down[2], up[2];
  ASSERT_EQ(pipe(down), 0);
  ASSERT_EQ(pipe(up), 0);
  // Forked before the server's threads exist.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(down[1]);
    close(up[0]);
    hold_idle_connections(down[0], up[1], kIdle);
  }
  close(down[0]);
  close(up[1]);
  struct Reap {
    pid_t pid;
    int fds[2];
    ~Reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      close(fds[0]);
      close(fds[1]);
    }
  } reap{child, {down[1], up[0]}};

  TestServer server(greeting_router(), 4, GetParam());
  std::uint16_t port = server.port();
  ASSERT_EQ(write(down[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ASSERT_EQ(read_message(up[0], 120s), "ready");
  {
    Client fresh(server.port());
    ASSERT_TRUE(fresh.send(kGet));
    EXPECT_EQ(mask_date(fresh.read_at_least(greeting().size())), greeting());
  }
  write_message(down[1], "go");
  EXPECT_EQ(read_message(up[0], 120s), "ok");
}

// Requests on many connections at once, all come while the loop is busy,
// with the io_uring engine's receive buffers kept few: its passes keep
// finding more input than they have buffers for, and take it over the
// passes that follow; every request is answered.
TEST_P(Persistence, ABurstOfRequestsBeyondTheReceiveBuffersIsAllAnswered) {
  constexpr int kBurst = 1500;
  if (!raise_soft_open_file_limit(2 * kBurst + 256)) {
    GTEST_SKIP() << "RLIMIT_NOFILE cannot be raised to " << 2 * kBurst + 256
                 << " descriptors, needed for both ends of " << kBurst << " connections";
  }
#if HELLO_HAVE_URING
  // Made before the server, and so undone after it, however the test ends.
  struct FewBuffers {
    FewBuffers() { io::UringLoop::buffers_for_tests = 16; }
    ~FewBuffers() { io::UringLoop::buffers_for_tests = 0; }
  } few_buffers;
#endif
  TestServer server(hold_router(), 1, GetParam());
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kBurst; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(clients.back()->connected()) << "connection " << i;
  }
  // Answered once every connection before it has started: all wait idle.
  Client holding(server.port());
  expect_still_answers(holding);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(holding.send(kHold));
  std::this_thread::sleep_for(100ms);  // the loop is in the handler
  // Three receive buffers' worth each.
  const std::string request =
      "GET /hello HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(2500, 'p') + "\r\n\r\n";
  for (auto& c : clients) ASSERT_TRUE(c->send(request));
  EXPECT_NE(holding.read_at_least(5).find("held\n"), std::string::npos);
  int answered = 0;
  for (auto& c : clients) {
    if (mask_date(c->read_at_least(greeting().size(), 10s)) != greeting()) break;
    ++answered;
  }
  EXPECT_EQ(answered, kBurst);
}

void boom(http::ResponseWriter&, const http::Request&) {
  throw std::runtime_error("boom");
}

std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST_P(HandlerFailure, ClosesOnlyItsConnectionAndIsLogged) {
  http::Router router;
  router.handle("/boom", boom);
  routes(router);
  CapturedLog log;
  std::string text;
  std::uint16_t failing_port = 0;
  {
    TestServer server(router, 2, GetParam());
    Client bystander(server.port());
    expect_still_answers(bystander);

    Client failing(server.port());
    failing_port = local_port(failing.fd());
    // The request queued behind the failing one is never answered.
    ASSERT_TRUE(failing.send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(kGet)));
    EXPECT_EQ(failing.read_until_close(), "");
    EXPECT_TRUE(failing.closed());

    expect_still_answers(bystander);
    Client after(server.port());
    expect_still_answers(after);
    text = log.wait_for("boom\n", 5s);
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      text, m,
      std::regex(
          R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: panic serving 127\.0\.0\.1:(\d+): boom\n)")))
      << text;
  EXPECT_EQ(m[1].str(), std::to_string(failing_port));
  EXPECT_LE(text.size(), m[0].length() + 65536) << "the trace is at most 65,536 bytes";
}

// The client's bytes that arrive after the server read the head and before it
// closes: sent from the drain hook, then waited for until the server's socket
// holds them, so the test does not depend on timing.
int late_sender_fd = -1;
constexpr std::string_view kLateBytes = "more bytes from the client";

void send_late_bytes(int server_fd) {
  if (::send(late_sender_fd, kLateBytes.data(), kLateBytes.size(), MSG_NOSIGNAL) < 0) return;
  for (int i = 0; i < 5000; ++i) {
    int queued = 0;
    if (::ioctl(server_fd, FIONREAD, &queued) == 0 &&
        static_cast<std::size_t>(queued) >= kLateBytes.size())
      return;
    ::usleep(1000);
  }
}

// An immediate close must read away what is queued even when the previous read
// emptied the socket; unread bytes make the kernel answer the close with a
// reset, which can destroy the reply still in flight.
TEST_P(Closing, BytesArrivingBeforeTheCloseDoNotResetTheReply) {
  io::before_drain_hook = send_late_bytes;  // both engines drain through it
  {
    TestServer server(greeting_router(), 1, GetParam());
    Client c(server.port());
    late_sender_fd = c.fd();
    ASSERT_TRUE(c.send("GET\r\n"));  // a malformed head: the generic 400, then the close
    EXPECT_EQ(c.read_until_close(),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n400 Bad Request");
    EXPECT_TRUE(c.closed());
    EXPECT_FALSE(c.reset());
  }
  io::before_drain_hook = nullptr;
}

// A peer that has shut down its receiving side makes the server's next reply
// fail while the server's input stays open and quiet: nothing more arrives
// and no end of stream either. The failed send alone must end the
// connection; waiting for input would hold it for as long as the peer lives.
// A socket pair makes that state exact: a send to a peer that shut down its
// reading fails at once, and the peer sends nothing.
TEST_P(Closing, AReplyThatCannotBeSentEndsTheConnectionThoughInputStaysOpen) {
  const http::Router& router = greeting_router();
  std::string why;
  std::unique_ptr<io::Loop> loop = process::make_loop(GetParam(), router, {}, why);
  ASSERT_NE(loop, nullptr) << why;
  std::thread runner([&loop] { loop->run(); });
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::fcntl(pair[0], F_SETFL, O_NONBLOCK);  // as accepted sockets are
  int peer = pair[1];
  const int served[] = {pair[0]};
  loop->post(served);

  auto wait_for = [peer](short events) {
    pollfd p{peer, events, 0};
    return ::poll(&p, 1, 5000) == 1 ? p.revents : 0;
  };
  // One exchange first, so the connection then waits for input as an idle
  // connection does.
  ASSERT_EQ(::send(peer, kGet.data(), kGet.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(kGet.size()));
  std::string reply;
  while (reply.size() < greeting().size() && (wait_for(POLLIN) & POLLIN) != 0) {
    char buf[512];
    ssize_t n = ::recv(peer, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(mask_date(reply), greeting());

  ASSERT_EQ(::shutdown(peer, SHUT_RD), 0);
  ASSERT_EQ(::send(peer, kGet.data(), kGet.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(kGet.size()));
  // The server's close shows as a hang-up (the peer's own shutdown does not).
  EXPECT_NE(wait_for(0) & POLLHUP, 0) << "the connection still holds its socket";

  loop->stop();
  runner.join();
  ::close(peer);
}

}  // namespace
}  // namespace tests
