// The image's health check, tools/hello-check, as a container runtime runs
// it: against the real server, against none, and against a stand-in on port
// 8090 that gives each wrong reply in turn. Each test runs in a network
// namespace of its own, so port 8090 is private to it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"

namespace tests {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kGreeting =
    "HTTP/1.1 200 OK\r\nDate: Tue, 05 Jan 2027 10:00:00 GMT\r\nContent-Length: 17\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nhello from GO!!!\n";

struct CheckRun {
  int status = -1;  // the exit status, or -1 when it did not exit by itself in 10 s
  std::string error;
  Clock::duration took{};
};

CheckRun run_check(std::vector<std::string> arguments = {},
                   std::vector<std::string> environment = {}) {
  ChildOptions options;
  options.arguments = std::move(arguments);
  options.environment = std::move(environment);
  CheckRun run;
  auto start = Clock::now();
  ChildProcess check(HELLO_CHECK_BIN, options);
  auto status = check.wait_exit(10s);
  run.took = Clock::now() - start;
  run.error = check.wait_stderr("\n", 1s);
  if (status && WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
  return run;
}

// A stand-in on 127.0.0.1:8090 that takes one connection, reads the request
// and sends `pieces` with `pause` between them, then holds the connection
// until it is closed (or `close_after` is set) or the test ends.
class StandIn {
 public:
  StandIn(std::vector<std::string> pieces, std::chrono::milliseconds pause, bool close_after)
      : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8090);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                 listen(listener_, 4) == 0;
    if (!listening_) return;
    thread_ = std::thread([this, pieces = std::move(pieces), pause, close_after] {
      if (!readable(listener_, 10s)) return;
      int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int nodelay = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
      char head[512];
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos && readable(c, 5s)) {
        ssize_t n = recv(c, head, sizeof head, 0);
        if (n <= 0) break;
        got.append(head, static_cast<std::size_t>(n));
      }
      request_ = got;
      for (const auto& piece : pieces) {
        if (stop_) break;
        if (send(c, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
        std::this_thread::sleep_for(pause);
      }
      // Held open until the checker closes it, so that only its own end of
      // the wait counts.
      while (!close_after && !stop_ && readable(c, 100ms) == false) {
      }
      close(c);
    });
  }
  ~StandIn() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  bool listening() const { return listening_; }
  // The request the checker sent, once it has gone.
  std::string request() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  bool readable(int fd, std::chrono::milliseconds timeout) {
    for (auto end = Clock::now() + timeout; Clock::now() < end && !stop_;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  int listener_;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::string request_;
  std::thread thread_;
};

// True once a connection to 127.0.0.1:8090 is accepted, retried until `timeout`.
bool port_8090_accepts(std::chrono::milliseconds timeout) {
  for (auto end = Clock::now() + timeout; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8090);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (accepted) return true;
  }
  return false;
}

class HelloCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    bool no_namespace = false;
    std::string why = enter_private_network(no_namespace);
    if (no_namespace) GTEST_SKIP() << why << "; the health check needs port 8090 to itself";
    ASSERT_TRUE(why.empty()) << why;
  }
};

TEST_F(HelloCheck, HealthyWhileTheServerServesUnhealthyOnceItHasStopped) {
  auto server = std::make_unique<ChildProcess>(HELLO_SERVER_BIN);
  // The start-up line comes before the listening socket: the check starts
  // once the port takes connections.
  server->wait_stderr("\n", 10s);
  ASSERT_TRUE(port_8090_accepts(10s)) << server->drain_stderr();
  CheckRun run = run_check();
  EXPECT_EQ(run.status, 0) << run.error;
  EXPECT_EQ(run.error, "") << "a healthy check says nothing";
  EXPECT_LT(run.took, 2s);

  // Arguments and environment change nothing: it checks 127.0.0.1:8090.
  run = run_check({"127.0.0.2", "9999", "--port=9999", "http://[::1]:9999/"},
                  {"HELLO_CHECK_PORT=9999", "http_proxy=http://127.0.0.2:9999"});
  EXPECT_EQ(run.status, 0) << run.error;

  server->signal(SIGTERM);
  ASSERT_TRUE(server->wait_exit(10s));
  run = run_check();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.error, "hello-check: connect 127.0.0.1:8090: connection refused\n");
}

TEST_F(HelloCheck, HealthyOnlyOnTheGreetingWhateverItsDateAndHoweverItIsCut) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    bool close_after = false;
    int status;
    std::string error;
  };
  auto bytes = [](const std::string& s) {
    std::vector<std::string> out;
    for (char c : s) out.emplace_back(1, c);
    return out;
  };
  auto replace = [](std::string s, std::string_view from, std::string_view to) {
    return s.replace(s.find(from), from.size(), to);
  };
  std::string other_date =
      replace(kGreeting, "Tue, 05 Jan 2027 10:00:00", "Sun, 31 Dec 2034 23:59:59");
  // The line that differs, quoted as the checker quotes it.
  auto wrong = [](std::string_view line) {
    return "hello-check: not the greeting: \"" + std::string(line) + "\"\n";
  };
  const std::vector<Case> cases = {
      {"the greeting", {kGreeting}, false, 0, ""},
      {"the greeting, another date", {other_date}, false, 0, ""},
      {"the greeting, a byte at a time", bytes(kGreeting), false, 0, ""},
      {"the greeting, then the connection closed", {kGreeting}, true, 0, ""},
      {"another status",
       {replace(kGreeting, "200 OK", "503 Service Unavailable")},
       false,
       1,
       wrong("HTTP/1.1 503 Service Unavailable")},
      {"HTTP/1.0",
       {replace(kGreeting, "HTTP/1.1", "HTTP/1.0")},
       false,
       1,
       wrong("HTTP/1.0 200 OK")},
      {"another body of the same length",
       {replace(kGreeting, "hello from GO!!!\n", "hello from GO!!?\n")},
       false,
       1,
       wrong("hello from GO!!?")},
      {"a shorter body, its length said",
       {replace(replace(kGreeting, "17", "16"), "!!!\n", "!!!")},
       false,
       1,
       wrong("Content-Length: 16")},
      {"another content type",
       {replace(kGreeting, "text/plain", "text/html")},
       false,
       1,
       wrong("Content-Type: text/html; charset=utf-8")},
      {"a date that is not one",
       {replace(kGreeting, "10:00:00", "10:0O:00")},
       false,
       1,
       wrong("Date: Tue, 05 Jan 2027 10:0O:00 GMT")},
      {"a header line more",
       {replace(kGreeting, "Connection", "Server: x\r\nConnection")},
       false,
       1,
       wrong("Server: x")},
      {"bytes that are not text",
       {replace(kGreeting, "GO!!!", "GO\x01\xff!")},
       false,
       1,
       wrong("hello from GO\\x01\\xff!")},
      {"more than the greeting",
       {kGreeting + "HTTP/1.1 200 OK\r\n"},
       false,
       1,
       "hello-check: not the greeting: more bytes than it has\n"},
      {"half of it, then the connection closed",
       {kGreeting.substr(0, 15)},
       true,
       1,
       "hello-check: the connection closed after 15 bytes of the reply: \"HTTP/1.1 200 OK\"\n"},
      {"no reply, the connection closed",
       {},
       true,
       1,
       "hello-check: the connection closed after 0 bytes of the reply\n"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn stand_in(c.pieces, c.pieces.size() > 1 ? 1ms : 0ms, c.close_after);
    ASSERT_TRUE(stand_in.listening());
    CheckRun run = run_check();
    EXPECT_EQ(run.status, c.status) << run.error;
    EXPECT_EQ(run.error, c.error);
    EXPECT_LT(run.took, 2s + 500ms);
    EXPECT_EQ(stand_in.request(),
              "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:8090\r\nConnection: close\r\n\r\n");
  }
}

// A server that takes the connection and then stalls: unhealthy once the
// 2 s are up, not later, and not before.
TEST_F(HelloCheck, UnhealthyWhenTheWholeReplyTakesLongerThanTwoSeconds) {
  for (std::vector<std::string> pieces :
       {std::vector<std::string>{}, std::vector<std::string>{kGreeting.substr(0, 40)}}) {
    StandIn stand_in(pieces, 0ms, false);
    ASSERT_TRUE(stand_in.listening());
    CheckRun run = run_check();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.error, pieces.empty()
                             ? "hello-check: no whole reply within 2 s\n"
                             : "hello-check: no whole reply within 2 s (40 bytes of it)\n");
    EXPECT_GE(run.took, 2s);
    EXPECT_LT(run.took, 3s);
  }
}

}  // namespace
}  // namespace tests
