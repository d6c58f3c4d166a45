// The real binary as a child process: start-up line, listening, signals, the
// accept back-off and the server log. Each test runs in a network namespace
// of its own, so port 8090 is private to it.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/memory_stream.hpp"

namespace http::testing {
namespace {

constexpr std::uint16_t kPort = 8090;
constexpr std::string_view kStartup = "listening on 0.0.0.0:8090\n";
constexpr std::string_view kGet = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kGreeting =
    "HTTP/1.1 200 OK\r\nDate: Xxx, 00 Xxx 0000 00:00:00 GMT\r\nContent-Length: 17\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\nhello from GO!!!\n";

std::string utc_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char s[16];
  std::strftime(s, sizeof s, "%Y/%m/%d", &tm);
  return s;
}

// A connection to the server, retried while it is still starting.
std::unique_ptr<Client> connect_to(std::string_view host = "127.0.0.1") {
  for (int attempt = 0; attempt < 500; ++attempt) {
    auto c = std::make_unique<Client>(kPort, host);
    if (c->connected()) return c;
    std::this_thread::sleep_for(10ms);
  }
  return nullptr;
}

// One GET for /hello on a new connection; the masked reply.
std::string ask(std::string_view host = "127.0.0.1") {
  auto c = connect_to(host);
  if (!c || !c->send(kGet)) return "<no connection>";
  return mask_date(c->read_at_least(kGreeting.size()));
}

constexpr std::string_view kRing = "anon_inode:[io_uring]";
constexpr std::string_view kEpoll = "anon_inode:[eventpoll]";

// Each test runs once per engine, forced by the test-only variable.
class Process : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    SKIP_UNLESS_AVAILABLE(GetParam());
    if (unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "cannot create a private network namespace (unshare CLONE_NEWNET: "
                   << std::strerror(errno) << "); the process tests need port 8090 to themselves";
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &lo) == 0;
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP | IFF_RUNNING);
    up = up && ioctl(s, SIOCSIFFLAGS, &lo) == 0;
    if (s >= 0) close(s);
    ASSERT_TRUE(up) << "cannot bring up the loopback interface: " << std::strerror(errno);
  }

  ChildOptions engine(ChildOptions options = {}) const {
    options.environment.push_back("HELLO_IO_ENGINE=" + std::string(engine_name(GetParam())));
    return options;
  }

  std::unique_ptr<ChildProcess> start(ChildOptions options = {}) {
    options = engine(options);
    options.environment.push_back("TZ=UTC");
    auto server = std::make_unique<ChildProcess>(HELLO_SERVER_BIN, options);
    server->wait_stderr("\n", 10s);
    return server;
  }

  // The server ends killed by `sig`, within a bound.
  static void expect_killed_by(ChildProcess& server, int sig) {
    auto status = server.wait_exit(10s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(WIFSIGNALED(*status)) << "status " << *status;
    if (WIFSIGNALED(*status)) {
      EXPECT_EQ(WTERMSIG(*status), sig);
    }
  }
};

INSTANTIATE_FOR_ENGINES(Process);

TEST_P(Process, ServesWithTheForcedEngine) {
  auto server = start();
  EXPECT_EQ(ask(), kGreeting);
  bool uring = GetParam() == Engine::io_uring;
  int rings = count_descriptors(kRing, server->pid());
  int epolls = count_descriptors(kEpoll, server->pid());
  if (uring) {
    EXPECT_GE(rings, 1);
    EXPECT_EQ(epolls, 0);
  } else {
    EXPECT_EQ(rings, 0);
    EXPECT_GE(epolls, 1);
  }
  EXPECT_EQ(server->drain_stderr(), kStartup) << "nothing more is logged";
}

TEST_P(Process, StartupLineFirstThenServesIpv4AndIpv6ThroughOneSocket) {
  auto server = start();
  EXPECT_EQ(server->stderr_text(), kStartup);
  EXPECT_EQ(ask("127.0.0.1"), kGreeting);
  EXPECT_EQ(ask("::1"), kGreeting);
  EXPECT_EQ(server->drain_stderr(), kStartup) << "nothing more is logged";
  EXPECT_TRUE(server->running());
}

TEST_P(Process, PortInUseLogsTheBindFailureAndExitsWithStatusOne) {
  // Dual-stack and listening, so that the server's SO_REUSEADDR does not help.
  int taken = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int off = 0;
  setsockopt(taken, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(kPort);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(taken, 1), 0);

  std::string before = utc_date();
  ChildOptions utc;
  utc.environment = {"TZ=UTC"};
  ChildProcess server(HELLO_SERVER_BIN, engine(utc));
  auto status = server.wait_exit(10s);
  std::string after = utc_date();
  close(taken);
  ASSERT_TRUE(status) << "still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status;
  std::smatch m;
  const std::string& err = server.stderr_text();
  ASSERT_TRUE(std::regex_match(
      err, m,
      std::regex("listening on 0\\.0\\.0\\.0:8090\n(\\d{4}/\\d{2}/\\d{2}) \\d{2}:\\d{2}:\\d{2} "
                 "listen tcp :8090: bind: address already in use\n")))
      << err;
  EXPECT_TRUE(m[1] == before || m[1] == after) << "log time stamps in TZ=UTC: " << m[1];
}

// Sockets on port 8090 in TIME_WAIT, from this namespace's table.
int time_wait_on_port() {
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    while (std::getline(f, line)) {
      // "sl local_address rem_address st": the local port in hex, state 06.
      std::istringstream fields(line);
      std::string sl, local, remote, state;
      fields >> sl >> local >> remote >> state;
      if (local.ends_with(":1F9A") && state == "06") ++count;
    }
  }
  return count;
}

TEST_P(Process, RestartBindsWhileConnectionsOfThePreviousRunAreInTimeWait) {
  {
    auto first = start();
    // HTTP/1.0 without keep-alive: the server closes first, so its side lingers.
    for (int i = 0; i < 3; ++i) {
      auto c = connect_to();
      ASSERT_TRUE(c && c->send("GET /hello HTTP/1.0\r\n\r\n"));
      c->read_until_close();
      EXPECT_TRUE(c->closed());
    }
    first->signal(SIGTERM);
    expect_killed_by(*first, SIGTERM);
  }
  ASSERT_GT(time_wait_on_port(), 0) << "no connection of the first run in TIME_WAIT";
  auto second = start();
  EXPECT_EQ(ask(), kGreeting);
  EXPECT_EQ(second->drain_stderr(), kStartup);
}

TEST_P(Process, EndingSignalsKillEvenWithConnectionsOpen) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    auto server = start();
    auto idle = connect_to();
    auto kept = connect_to();
    ASSERT_TRUE(idle && kept);
    ASSERT_TRUE(kept->send(kGet));
    ASSERT_EQ(mask_date(kept->read_at_least(kGreeting.size())), kGreeting);
    server->signal(sig);
    expect_killed_by(*server, sig);
    EXPECT_EQ(server->stderr_text(), kStartup) << "no message";
  }
}

TEST_P(Process, SignalsIgnoredAtStartStayIgnored) {
  for (int sig : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    ChildOptions ignoring;
    ignoring.ignored_signals = {sig};
    auto server = start(ignoring);
    server->signal(sig);
    EXPECT_EQ(ask(), kGreeting);
    EXPECT_TRUE(server->running());
    server->signal(SIGTERM);
    expect_killed_by(*server, SIGTERM);
  }
}

TEST_P(Process, OtherSignalsChangeNothing) {
  auto server = start();
  for (int sig : {SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE}) {
    SCOPED_TRACE(strsignal(sig));
    server->signal(sig);
    EXPECT_EQ(ask(), kGreeting);
    EXPECT_TRUE(server->running());
  }
  EXPECT_EQ(server->drain_stderr(), kStartup);
  server->signal(SIGTERM);
  expect_killed_by(*server, SIGTERM);
}

// A user may signal as soon as the start-up line shows; the dispositions must
// already be in place by then.
TEST_P(Process, HarmlessSignalRightAfterTheStartupLineChangesNothing) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    auto server = start();
    server->signal(SIGUSR1);
    ASSERT_EQ(ask(), kGreeting);
    server->signal(SIGTERM);
    expect_killed_by(*server, SIGTERM);
  }
}

TEST_P(Process, DumpSignalsWriteADumpAndExitWithStatusTwo) {
  for (int sig : {SIGQUIT, SIGABRT}) {
    SCOPED_TRACE(strsignal(sig));
    auto server = start();
    EXPECT_EQ(ask(), kGreeting);
    server->signal(sig);
    auto status = server->wait_exit(10s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << "status " << *status;
    const std::string& err = server->stderr_text();
    EXPECT_TRUE(err.starts_with(kStartup));
    EXPECT_GT(err.size(), kStartup.size()) << "a dump follows the start-up line";
  }
}

TEST_P(Process, StartupLineToAGoneReaderIsLostAndStartUpContinues) {
  ChildOptions options;
  options.stderr_reader_gone = true;
  ChildProcess server(HELLO_SERVER_BIN, engine(options));
  EXPECT_EQ(ask(), kGreeting);
  EXPECT_TRUE(server.running());
}

TEST_P(Process, LogLineToAGoneReaderEndsTheProcessBySigpipe) {
  ChildOptions starved;
  starved.open_files = 16;
  starved.one_cpu = true;
  auto server = start(starved);
  ASSERT_EQ(server->stderr_text(), kStartup);
  server->close_stderr();
  // Running out of descriptors makes the accept loop log.
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 24; ++i) {
    if (auto c = connect_to()) held.push_back(std::move(c));
  }
  expect_killed_by(*server, SIGPIPE);
}

// The back-off messages logged after `from`, time stamps stripped; checks
// that each stamp carries today's UTC date.
std::vector<std::string> backoff_lines(const std::string& err, std::size_t from,
                                       const std::string& before, const std::string& after) {
  static const std::regex line(
      "(\\d{4}/\\d{2}/\\d{2}) \\d{2}:\\d{2}:\\d{2} (http: Accept error: .*)\n");
  std::vector<std::string> messages;
  for (std::sregex_iterator it(err.begin() + static_cast<long>(from), err.end(), line), end;
       it != end; ++it) {
    std::string date = (*it)[1];
    EXPECT_TRUE(date == before || date == after) << "log time stamps in TZ=UTC: " << date;
    messages.push_back((*it)[2]);
  }
  return messages;
}

std::string accept_error(std::string_view wait) {
  return "http: Accept error: accept tcp [::]:8090: accept4: too many open files; retrying in " +
         std::string(wait);
}

TEST_P(Process, AcceptBacksOffWhenDescriptorsRunOut) {
  std::string before = utc_date();
  // One event loop, so that few descriptors are the server's own.
  ChildOptions starved;
  starved.open_files = 16;
  starved.one_cpu = true;
  auto server = start(starved);
  ASSERT_EQ(server->stderr_text(), kStartup);
  {
    // HTTP/1.0: the server closes first, so its descriptor is free again when
    // the end of stream arrives, and no later accept succeeds by surprise.
    auto c = connect_to();
    ASSERT_TRUE(c && c->send("GET /hello HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(c->read_until_close().starts_with("HTTP/1.0 200 OK\r\n"))
        << "serves under the low limit";
  }

  // More connections than descriptors: the surplus waits in the backlog.
  auto hold = [] {
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 24; ++i) {
      if (auto c = connect_to()) held.push_back(std::move(c));
    }
    return held;
  };
  auto held = hold();
  ASSERT_EQ(held.size(), 24u);
  server->wait_stderr("retrying in 40ms\n", 10s);
  auto first = backoff_lines(server->stderr_text(), kStartup.size(), before, utc_date());
  ASSERT_GE(first.size(), 4u) << server->stderr_text();
  const std::vector<std::string> want = {accept_error("5ms"), accept_error("10ms"),
                                         accept_error("20ms"), accept_error("40ms")};
  EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 4), want);

  // Once the held connections close, a new one is served...
  held.clear();
  EXPECT_EQ(ask(), kGreeting);
  std::size_t mark = server->drain_stderr().size();
  // ...and after that success the next failure waits 5ms again.
  held = hold();
  server->wait_stderr("retrying in", 10s, mark);
  auto again = backoff_lines(server->stderr_text(), mark, before, utc_date());
  ASSERT_FALSE(again.empty()) << server->stderr_text();
  EXPECT_EQ(again.front(), accept_error("5ms"));
  EXPECT_TRUE(server->running());
}

// A sandbox that refuses io_uring at any step leaves the server on epoll,
// serving as ever and saying nothing about it, even with io_uring forced.
class Refused : public Process {};
INSTANTIATE_TEST_SUITE_P(Engines, Refused, ::testing::Values(Engine::io_uring), engine_test_name);

TEST_P(Refused, SeccompDenialFallsBackToEpollSilently) {
  struct Denial {
    const char* call;
    const char* error;
  };
  const Denial denials[] = {
      {"setup", "EPERM"},     // a container's default profile
      {"setup", "ENOSYS"},    // a kernel built without io_uring
      {"setup", "EINVAL"},    // a kernel that knows none of the flags
      {"setup", "ENOMEM"},    // a locked-memory limit
      {"register", "EPERM"},  // rings made, but nothing may be registered
      {"enter", "EPERM"},     // rings made, but nothing may be submitted
  };
  for (const auto& d : denials) {
    SCOPED_TRACE(std::string(d.call) + " " + d.error);
    ChildOptions options = engine();
    options.environment.push_back("TZ=UTC");
    options.environment.push_back(std::string("HELLO_DENY_URING_CALL=") + d.call);
    options.environment.push_back(std::string("HELLO_DENY_URING_ERRNO=") + d.error);
    options.environment.push_back(std::string("HELLO_DENY_URING_EXEC=") + HELLO_SERVER_BIN);
    ChildProcess server(HELLO_DENY_URING_BIN, options);
    server.wait_stderr("\n", 10s);
    EXPECT_EQ(ask(), kGreeting);
    EXPECT_EQ(ask("::1"), kGreeting);
    EXPECT_EQ(count_descriptors(kRing, server.pid()), 0);
    EXPECT_GE(count_descriptors(kEpoll, server.pid()), 1);
    EXPECT_EQ(server.drain_stderr(), kStartup) << "no message about the fallback";
    EXPECT_TRUE(server.running());
  }
}

}  // namespace
}  // namespace http::testing
