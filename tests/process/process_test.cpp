// The real binary as a child process: start-up line, listening, signals, the
// accept back-off and the server log. Each test runs in a network namespace
// of its own, so port 8090 is private to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/process/server.hpp"
#include "tests/support/cgroup.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/memory_stream.hpp"

namespace tests {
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
class Process : public ::testing::TestWithParam<process::Engine> {
 protected:
  void SetUp() override {
    SKIP_UNLESS_AVAILABLE(GetParam());
    bool no_namespace = false;
    std::string why = enter_private_network(no_namespace);
    if (no_namespace) GTEST_SKIP() << why << "; the process tests need port 8090 to themselves";
    ASSERT_TRUE(why.empty()) << why;
  }

  ChildOptions engine(ChildOptions options = {}) const {
    options.environment.push_back("HELLO_IO_ENGINE=" +
                                  std::string(process::engine_name(GetParam())));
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
  bool uring = GetParam() == process::Engine::io_uring;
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

// The server as PID 1 of a PID namespace of its own, as in a container
// without an init. A go-between unshares the namespace, forks the server,
// passes on its (host) PID and exits with its exit status, or 200 plus the
// signal that killed it.
class AsInit {
 public:
  explicit AsInit(std::string_view engine) {
    int link[2];
    if (pipe2(link, O_CLOEXEC) != 0) return;
    between_ = fork();
    if (between_ == 0) {
      if (unshare(CLONE_NEWPID) != 0) _exit(100);
      pid_t server = fork();
      if (server == 0) {
        setenv("HELLO_IO_ENGINE", std::string(engine).c_str(), 1);
        execl(HELLO_SERVER_BIN, HELLO_SERVER_BIN, static_cast<char*>(nullptr));
        _exit(101);
      }
      [[maybe_unused]] auto n = write(link[1], &server, sizeof server);
      int status = 0;
      if (server < 0 || waitpid(server, &status, 0) != server) _exit(102);
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status));
    }
    close(link[1]);
    if (between_ > 0 && read(link[0], &server_, sizeof server_) != sizeof server_) server_ = -1;
    close(link[0]);
  }
  ~AsInit() {
    if (server_ > 0) kill(server_, SIGKILL);
    if (between_ > 0 && !status_) waitpid(between_, nullptr, 0);
  }
  pid_t server() const { return server_; }
  // The go-between's exit status, or nothing after `timeout`.
  std::optional<int> exit_code(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(between_, &status, WNOHANG) == between_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        server_ = -1;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return status_;
  }

 private:
  pid_t between_ = -1;
  pid_t server_ = -1;
  std::optional<int> status_;
};

TEST_P(Process, AsInitOfAPidNamespaceEndingSignalsStillEndIt) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    AsInit init(process::engine_name(GetParam()));
    ASSERT_GT(init.server(), 0) << "no PID namespace for the server";
    EXPECT_EQ(ask(), kGreeting);
    kill(init.server(), SIGUSR1);  // still no effect
    EXPECT_EQ(ask(), kGreeting);
    kill(init.server(), sig);
    EXPECT_EQ(init.exit_code(10s), 128 + sig);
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
  // One request served first, while descriptors are free: under UBSan the
  // first virtual calls of the hand-off need descriptors of their own, and a
  // burst that the accept loop takes whole would leave it none.
  EXPECT_EQ(ask(), kGreeting);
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

// Waits until the server has backed off four times since its start-up line,
// and checks those four lines: 5, 10, 20 and 40 ms, stamped `before` or now.
void expect_first_backoffs(ChildProcess& server, const std::string& before) {
  server.wait_stderr("retrying in 40ms\n", 10s);
  auto lines = backoff_lines(server.stderr_text(), kStartup.size(), before, utc_date());
  ASSERT_GE(lines.size(), 4u) << server.stderr_text();
  const std::vector<std::string> want = {accept_error("5ms"), accept_error("10ms"),
                                         accept_error("20ms"), accept_error("40ms")};
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), want);
}

// More connections than a server under a limit of at most 16 descriptors can
// take: the surplus waits in the backlog.
std::vector<std::unique_ptr<Client>> hold_connections() {
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 24; ++i) {
    if (auto c = connect_to()) held.push_back(std::move(c));
  }
  return held;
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
  auto held = hold_connections();
  ASSERT_EQ(held.size(), 24u);
  expect_first_backoffs(*server, before);
  if (HasFatalFailure()) return;

  // Once the held connections close, a new one is served...
  held.clear();
  EXPECT_EQ(ask(), kGreeting);
  std::size_t mark = server->drain_stderr().size();
  // ...and after that success the next failure waits 5ms again.
  held = hold_connections();
  server->wait_stderr("retrying in", 10s, mark);
  auto again = backoff_lines(server->stderr_text(), mark, before, utc_date());
  ASSERT_FALSE(again.empty()) << server->stderr_text();
  EXPECT_EQ(again.front(), accept_error("5ms"));
  EXPECT_TRUE(server->running());
}

// UBSan checks a dynamic type by reading memory through a pipe of its own,
// and reports a false error where the limit leaves it no two descriptors at
// the first virtual call on a loop: in a build with that check, a server
// under a limit below 12 is not tested.
#ifdef HELLO_SANITIZE_VPTR
constexpr rlim_t kLeastTestableLimit = 12;
#else
constexpr rlim_t kLeastTestableLimit = 0;
#endif

// However many CPUs the machine has, the event loops leave room under a small
// limit: the server starts, serves, and at the limit backs off with the exact
// lines. 7 is the least that serves: the three standard streams, the listening
// socket, one loop's epoll and eventfd, and one connection.
TEST_P(Process, SmallOpenFileLimitsServeAndBackOffWithEveryCpu) {
  for (rlim_t limit : {7, 8, 12, 16}) {
    if (limit < kLeastTestableLimit) continue;
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
    std::string before = utc_date();
    ChildOptions starved;
    starved.open_files = limit;
    auto server = start(starved);
    ASSERT_EQ(server->stderr_text(), kStartup);
    // Served, and then held open with the others: a descriptor that the
    // server freed only now would let one accept succeed and restart the
    // back-off.
    auto first = connect_to();
    ASSERT_TRUE(first && first->send(kGet));
    ASSERT_EQ(mask_date(first->read_at_least(kGreeting.size())), kGreeting);
    auto held = hold_connections();
    ASSERT_EQ(held.size(), 24u);
    expect_first_backoffs(*server, before);
    if (HasFatalFailure()) return;
    first.reset();
    held.clear();
    EXPECT_EQ(ask(), kGreeting);
    EXPECT_TRUE(server->running());
  }
}

// The threads of `pid` that the program started, not counting io_uring's
// workers (iou-wrk-N, iou-sqp-N), which the kernel adds when it needs them.
std::size_t own_threads(pid_t pid) {
  std::size_t n = 0;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("iou-", 0) != 0) ++n;
  }
  return n;
}

// A quota of fewer CPUs than the affinity mask holds caps the event loops at
// the whole CPUs it can keep busy (at least one), however many CPUs the
// machine has; the server in the cgroup serves. It joins the cgroup before
// exec, since the loops start at start-up.
TEST_P(Process, EventLoopsFitTheCgroupCpuQuota) {
  ChildCgroup cgroup("cpu");
  if (!cgroup.made()) GTEST_SKIP() << cgroup.why();
  const std::size_t cpus = process::usable_cpus();
  struct Case {
    long quota;
    long period;
    std::size_t loops;
  };
  const Case cases[] = {
      {200000, 100000, std::min<std::size_t>(cpus, 2)},
      {150000, 100000, std::min<std::size_t>(cpus, 2)},  // 1.5 CPUs take 2 loops
      {50000, 100000, 1},                                // half a CPU takes one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((cgroup.v2() ? "cgroup v2 " : "cgroup v1 ") + cgroup.dir() + ", quota " +
                 std::to_string(c.quota) + "/" + std::to_string(c.period) + " on " +
                 std::to_string(cpus) + " CPUs");
    ASSERT_TRUE(cgroup.set_cpu_quota(c.quota, c.period)) << cgroup.why();
    ChildOptions options;
    options.cgroups.push_back(cgroup.procs());
    auto server = start(options);
    ASSERT_EQ(server->stderr_text(), kStartup);
    EXPECT_EQ(ask(), kGreeting);
    std::ifstream procs(cgroup.procs());
    bool member = false;
    for (std::string line; std::getline(procs, line);) {
      member = member || line == std::to_string(server->pid());
    }
    EXPECT_TRUE(member) << "the server runs in " << cgroup.dir();
#ifdef HELLO_SANITIZE_THREAD
    // ThreadSanitizer runs a thread of its own beside them.
    EXPECT_GE(own_threads(server->pid()), c.loops + 1);
    EXPECT_LE(own_threads(server->pid()), c.loops + 2);
#else
    EXPECT_EQ(own_threads(server->pid()), c.loops + 1) << "the loops and the main thread";
#endif
    EXPECT_EQ(server->drain_stderr(), kStartup) << "nothing more is logged";
    server->signal(SIGTERM);
    ASSERT_TRUE(server->wait_exit(10s));
  }
}

// The whole of standard error after a start-up that failed: the start-up line
// and exactly one server-log line, `message`, time-stamped today; and the
// exit status 1, not a signal.
void expect_startup_failure(ChildProcess& server, const std::string& message,
                            const std::string& before) {
  auto status = server.wait_exit(10s);
  std::string after = utc_date();
  ASSERT_TRUE(status) << "still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status;
  const std::string& err = server.stderr_text();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err, m,
                               std::regex("listening on 0\\.0\\.0\\.0:8090\n"
                                          "(\\d{4}/\\d{2}/\\d{2}) \\d{2}:\\d{2}:\\d{2} (.*)\n")))
      << err;
  EXPECT_TRUE(m[1] == before || m[1] == after) << "log time stamps in TZ=UTC: " << m[1];
  EXPECT_TRUE(std::regex_match(m[2].str(), std::regex(message))) << m[2];
}

// Below 7 the listening socket opens, but what serving needs after it does
// not fit: one line says which step failed, and the process exits.
TEST_P(Process, LimitWithoutRoomForALoopOrAConnectionEndsStartUpWithOneLine) {
  if (kLeastTestableLimit > 4) GTEST_SKIP() << "the sanitizer needs descriptors of its own";
  struct Case {
    rlim_t limit;
    std::string message;
  };
  const Case cases[] = {
      {4, "serve tcp \\[::\\]:8090: event loop 1 of 1: epoll_create1: too many open files"},
      {5, "serve tcp \\[::\\]:8090: event loop 1 of 1: eventfd: too many open files"},
      {6,
       "serve tcp \\[::\\]:8090: the open-file limit of 6 leaves no descriptor for a "
       "connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(c.limit));
    std::string before = utc_date();
    ChildOptions starved;
    starved.environment = {"TZ=UTC"};
    starved.open_files = c.limit;
    ChildProcess server(HELLO_SERVER_BIN, engine(starved));
    expect_startup_failure(server, c.message, before);
  }
}

// A new thread's stack is as large as the stack limit, and one of 100 TiB
// fits nowhere in the address space: no event loop thread can start.
TEST_P(Process, NoThreadForAnEventLoopEndsStartUpWithOneLine) {
#ifdef HELLO_SANITIZE_THREAD
  GTEST_SKIP() << "ThreadSanitizer cannot lay out its memory beside a 100 TiB stack";
#endif
  std::string before = utc_date();
  ChildOptions options;
  options.environment = {"TZ=UTC"};
  options.stack_size = rlim_t{100} << 40;
  ChildProcess server(HELLO_SERVER_BIN, engine(options));
  expect_startup_failure(
      server,
      "serve tcp \\[::\\]:8090: event loop 1 of \\d+: thread: resource temporarily unavailable",
      before);
}

// True once the accept loop sleeps in a back-off, which it enters only after
// logging the failure; false if the server ends first or within 10 s.
bool backing_off(ChildProcess& server) {
  for (int i = 0; i < 1000 && server.running(); ++i) {
    auto call = server.blocked_in();
    if (call && (*call == SYS_clock_nanosleep || *call == SYS_nanosleep)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// With standard streams closed, no socket may take their numbers: the first
// back-off line would be written onto it, and the EPIPE there would end the
// process. Lines to a closed standard error are dropped instead.
TEST_P(Process, ClosedStandardStreamsAreHeldSoLogLinesAreDroppedUnderLoad) {
  const std::vector<int> cases[] = {{STDERR_FILENO}, {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}};
  for (const auto& closed : cases) {
    SCOPED_TRACE("closed at start: " + std::to_string(closed.size()) + " of 0, 1, 2");
    ChildOptions options;
    options.closed_streams = closed;
    options.open_files = 16;
    options.one_cpu = true;  // what fits under the limit is not the point here
    auto server = start(options);
    ASSERT_EQ(ask(), kGreeting);
    for (int fd : closed) EXPECT_EQ(server->descriptor_target(fd), "/dev/null") << "fd " << fd;
    auto held = hold_connections();
    ASSERT_EQ(held.size(), 24u);
    EXPECT_TRUE(backing_off(*server));
    ASSERT_TRUE(server->running()) << "wait status " << server->wait_exit(0ms).value_or(-1);
    held.clear();
    EXPECT_EQ(ask(), kGreeting);
    EXPECT_TRUE(server->running());
  }
}

// A sandbox that refuses io_uring at any step leaves the server on epoll,
// serving as ever and saying nothing about it, even with io_uring forced.
class Refused : public Process {};
INSTANTIATE_TEST_SUITE_P(Engines, Refused, ::testing::Values(process::Engine::io_uring),
                         engine_test_name);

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

// Peers that each hold a legal head of `value` bytes open, sent as fast as
// the server takes it. The server must bound what it holds for them by
// letting them wait, not by dying: `/hello` on a fresh connection is answered
// while the heads are open, and once they end every one is answered.
class BigHeads {
 public:
  BigHeads(int peers, std::size_t value) {
    std::string start = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: ";
    head_ = start + std::string(value, 'a');
    for (int i = 0; i < peers; ++i) {
      auto c = connect_to();
      if (!c) break;
      fcntl(c->fd(), F_SETFL, fcntl(c->fd(), F_GETFL) | O_NONBLOCK);
      peers_.push_back({std::move(c), 0, {}});
    }
  }
  std::size_t connected() const { return peers_.size(); }

  // Sends the heads, without their end, until all are sent or two seconds
  // pass without progress (the rest is held back by flow control).
  void send_heads() { pump(false, 2s, 60s); }
  // Sends the rest and the ends of the heads and reads the replies; the
  // number of greetings.
  int finish() {
    for (auto& p : peers_) p.ended = true;
    pump(true, 60s, 180s);
    int n = 0;
    for (auto& p : peers_) n += p.reply.starts_with("HTTP/1.1 200 OK\r\n");
    return n;
  }

 private:
  struct Peer {
    std::unique_ptr<Client> c;
    std::size_t sent;
    std::string reply;
    bool ended = false;
  };
  std::string_view left(const Peer& p) const {
    static constexpr std::string_view kEnd = "\r\n\r\n";
    if (p.sent < head_.size()) return std::string_view(head_).substr(p.sent);
    std::size_t at = p.sent - head_.size();
    return p.ended && at < kEnd.size() ? kEnd.substr(at) : std::string_view();
  }
  void pump(bool replies, std::chrono::milliseconds stall, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    auto progress = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline &&
           std::chrono::steady_clock::now() - progress < stall) {
      std::vector<pollfd> fds;
      std::vector<Peer*> who;
      for (auto& p : peers_) {
        short events = 0;
        if (!left(p).empty()) events |= POLLOUT;
        if (replies && p.reply.size() < kGreeting.size() && !p.c->closed()) events |= POLLIN;
        if (events == 0) continue;
        fds.push_back({p.c->fd(), events, 0});
        who.push_back(&p);
      }
      if (fds.empty()) return;
      if (poll(fds.data(), fds.size(), 200) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        Peer& p = *who[i];
        if (fds[i].revents & POLLOUT) {
          std::string_view rest = left(p);
          ssize_t n = ::send(fds[i].fd, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n > 0) {
            p.sent += static_cast<std::size_t>(n);
            progress = std::chrono::steady_clock::now();
          } else if (n < 0 && errno != EAGAIN) {
            p.sent = head_.size() + 4;
          }
        }
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[4096];
          ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
          if (n > 0) {
            p.reply.append(buf, static_cast<std::size_t>(n));
            progress = std::chrono::steady_clock::now();
          } else if (n == 0 || errno != EAGAIN) {
            p.reply.append("<closed>");
          }
        }
      }
    }
  }

  std::string head_;
  std::vector<Peer> peers_;
};

// Standard error holds the start-up line and nothing but lines of accepting
// held back near the memory limit (a sanitizer's own memory can bring the
// server there): no connection failed for memory, no other line.
::testing::AssertionResult only_held_back_after_startup(const std::string& err) {
  if (!err.starts_with(kStartup)) return ::testing::AssertionFailure() << err;
  std::istringstream lines(err.substr(kStartup.size()));
  const std::regex held(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} http: Accept held back: accept tcp \\[::\\]:8090: "
      "memory in use [0-9.]+ MiB of [0-9.]+ MiB; \\d+ idle connections closed since the last "
      "line");
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_match(line, held)) return ::testing::AssertionFailure() << line;
  }
  return ::testing::AssertionSuccess();
}

// Under AddressSanitizer, the memory a cgroup charges to the server is its
// own, near enough: the sanitizer keeps freed memory in quarantine, up to
// 256 MiB, which the cgroup charges too (with the io_uring engine's churn the
// server was OOM-killed at the limit in about one run in ten, peaking at
// 55 MiB where a release build peaks at 33); a small quarantine keeps some
// use-after-free detection. And its allocator gives freed memory back soon,
// as the release build's does once a burst of connections has left.
void own_memory_under_asan([[maybe_unused]] ChildOptions& options) {
#ifdef HELLO_SANITIZE_ADDRESS
  const char* inherited = std::getenv("ASAN_OPTIONS");
  options.environment.push_back(std::string("ASAN_OPTIONS=") +
                                (inherited != nullptr ? std::string(inherited) + ":" : "") +
                                "quarantine_size_mb=4:allocator_release_to_os_interval_ms=200");
#endif
}

// The server as a new user would run it in a pod of the manifest: a memory
// cgroup with 64 MiB, and far more in open heads than that.
TEST_P(Process, BigHeadsBeyondACgroupMemoryLimitWaitAndAreAllAnswered) {
  ChildCgroup cgroup("memory");
  if (!cgroup.made()) GTEST_SKIP() << cgroup.why();
  constexpr int kPeers = 160;  // 160 MB of heads in all
  ASSERT_TRUE(
      cgroup.set(cgroup.v2() ? "memory.max" : "memory.limit_in_bytes", std::to_string(64 << 20)))
      << cgroup.why();
  if (!cgroup.v2()) cgroup.set("memory.memsw.limit_in_bytes", std::to_string(64 << 20));
  ChildOptions options;
  options.cgroups.push_back(cgroup.procs());
  own_memory_under_asan(options);
  {
    auto server = start(options);
    ASSERT_EQ(server->stderr_text(), kStartup);
    BigHeads heads(kPeers, 1000000);
    ASSERT_EQ(heads.connected(), static_cast<std::size_t>(kPeers));
    heads.send_heads();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(), kGreeting) << "while the big heads are open";
    EXPECT_EQ(heads.finish(), kPeers);
    EXPECT_TRUE(server->running()) << "the server was killed";
    EXPECT_TRUE(only_held_back_after_startup(server->drain_stderr()));
    server->signal(SIGTERM);
    ASSERT_TRUE(server->wait_exit(10s));
  }
}

// Many connections opened at once without blocking, each sending its bytes
// as the server takes them; they read only if told to.
class Flood {
 public:
  // Opens `count` more connections, each to send `bytes(i)` (i counts from
  // the first connection ever opened); `whole` ones read their reply.
  template <class Bytes>
  void open(int count, Bytes bytes, bool whole = false) {
    for (int k = 0; k < count; ++k) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kPort);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        break;
      }
      peers_.push_back({fd, bytes(peers_.size()), 0, {}, whole});
    }
  }
  // Sends what is left until all is sent or `stall` passes without
  // progress; reads the replies of the whole ones meanwhile, until each has
  // a greeting.
  void pump(std::chrono::milliseconds stall, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    auto progress = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline &&
           std::chrono::steady_clock::now() - progress < stall) {
      std::vector<pollfd> fds;
      std::vector<Peer*> who;
      for (auto& p : peers_) {
        short events = 0;
        if (p.fd < 0) continue;
        if (p.sent < p.bytes.size()) events |= POLLOUT;
        if (p.whole && p.reply.size() < kGreeting.size()) events |= POLLIN;
        if (events == 0) continue;
        fds.push_back({p.fd, events, 0});
        who.push_back(&p);
      }
      if (fds.empty()) return;
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        Peer& p = *who[i];
        if (fds[i].revents & POLLOUT) {
          ssize_t n = ::send(p.fd, p.bytes.data() + p.sent, p.bytes.size() - p.sent, MSG_NOSIGNAL);
          if (n > 0) {
            p.sent += static_cast<std::size_t>(n);
            progress = std::chrono::steady_clock::now();
          } else if (n < 0 && errno != EAGAIN) {
            p.sent = p.bytes.size();
          }
        }
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[4096];
          ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) {
            p.reply.append(buf, static_cast<std::size_t>(n));
            progress = std::chrono::steady_clock::now();
          } else if (n == 0 || errno != EAGAIN) {
            p.reply.append("<closed>");
          }
        }
      }
    }
  }
  // The whole ones, and those of them answered with the greeting.
  std::pair<int, int> whole() const {
    int sent = 0, answered = 0;
    for (const auto& p : peers_) {
      if (!p.whole) continue;
      ++sent;
      answered += mask_date(p.reply.substr(0, kGreeting.size())) == kGreeting;
    }
    return {sent, answered};
  }
  // How the whole ones that were not answered stand, for a failure's message.
  std::string unanswered() const {
    int open = 0, closed = 0, partial = 0;
    for (const auto& p : peers_) {
      if (!p.whole || mask_date(p.reply.substr(0, kGreeting.size())) == kGreeting) continue;
      if (p.reply.find("<closed>") != std::string::npos) {
        ++closed;
      } else if (p.sent < p.bytes.size() || !p.reply.empty()) {
        ++partial;
      } else {
        ++open;
      }
    }
    return std::to_string(closed) + " closed without the greeting, " + std::to_string(partial) +
           " with the request or its reply cut short, " + std::to_string(open) +
           " still open with no reply";
  }
  // Closes all but the whole ones.
  void leave() {
    for (auto& p : peers_) {
      if (p.whole || p.fd < 0) continue;
      ::close(p.fd);
      p.fd = -1;
    }
  }
  ~Flood() {
    for (auto& p : peers_)
      if (p.fd >= 0) ::close(p.fd);
  }

 private:
  struct Peer {
    int fd;
    std::string bytes;
    std::size_t sent;
    std::string reply;
    bool whole;
  };
  std::vector<Peer> peers_;
};

// One GET for /hello on a new connection, answered with the greeting within
// `bound`, connecting without blocking: a listen queue full of waiting peers
// would hold a blocking connect for a minute.
bool answered_within(std::chrono::milliseconds bound) {
  Flood one;
  one.open(
      1, [](std::size_t) { return std::string(kGet); }, true);
  one.pump(bound, bound);
  return one.whole() == std::pair<int, int>{1, 1};
}

// OOM kills in `cgroup` so far: v2's memory.events, v1's memory.oom_control.
long oom_kills(const ChildCgroup& cgroup) {
  std::ifstream in(cgroup.dir() + (cgroup.v2() ? "/memory.events" : "/memory.oom_control"));
  std::string key;
  long value = 0;
  while (in >> key >> value) {
    if (key == "oom_kill") return value;
  }
  return -1;
}

// The server in a pod of the manifest's size, flooded with legal connections
// that each hold what they can: small unfinished heads and partial bodies,
// past what 64 MiB holds. It lives: it takes no more connections than fit
// (the rest wait in the listen queue) and says so; every connection that sent
// a whole request gets its reply, at the latest once the flood has left, and
// so does a fresh one then. Then idle connections up to the limit again: they
// give way, and a fresh request is answered while they are held. Under v1,
// the sockets' buffers are counted as v2 counts them (TCP accounting on).
TEST_P(Process, ConnectionFloodsBeyondACgroupMemoryLimitWaitAndTheServerLives) {
  ChildCgroup cgroup("memory");
  if (!cgroup.made()) GTEST_SKIP() << cgroup.why();
  ASSERT_TRUE(
      cgroup.set(cgroup.v2() ? "memory.max" : "memory.limit_in_bytes", std::to_string(64 << 20)))
      << cgroup.why();
  if (!cgroup.v2()) {
    cgroup.set("memory.memsw.limit_in_bytes", std::to_string(64 << 20));
    cgroup.set("memory.kmem.tcp.limit_in_bytes", "-1");
  }
  ChildOptions options;
  options.cgroups.push_back(cgroup.procs());
  options.open_files = 20000;
  options.cpus = 2;  // as the pod's quota gives it: two loops
  own_memory_under_asan(options);
  auto server = start(options);
  ASSERT_EQ(server->stderr_text(), kStartup);
  const std::string held_back = "http: Accept held back: accept tcp [::]:8090: memory in use ";

  Flood flood;
  auto holding = [](std::size_t i) {
    if (i % 2 == 0) return "GET /hello HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1000, 'a');
    return "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" +
           std::string(10000, 'b');
  };
  for (int round = 0; round < 10; ++round) {
    flood.open(900, holding);
    flood.open(
        50, [](std::size_t) { return std::string(kGet); }, true);
    flood.pump(200ms, 10s);
  }
  flood.pump(2s, 30s);
  EXPECT_TRUE(server->running()) << "the server was killed";
  EXPECT_NE(server->wait_stderr(held_back, 10s).find(held_back), std::string::npos)
      << "it never held back";
  flood.leave();
  // The memory the flood held comes back as its connections close.
  flood.pump(30s, 90s);
  auto [sent, answered] = flood.whole();
  EXPECT_EQ(answered, sent) << "whole requests answered once the flood left: "
                            << flood.unanswered();
  EXPECT_TRUE(answered_within(20s)) << "once the flood left";

  Flood idle;
  for (int round = 0; round < 8; ++round) {
    idle.open(1500, [](std::size_t) { return std::string(); });
    std::this_thread::sleep_for(50ms);
  }
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(answered_within(20s)) << "while idle connections are held";
  EXPECT_TRUE(server->running()) << "the server was killed";
  EXPECT_EQ(oom_kills(cgroup), 0);
  server->signal(SIGTERM);
  ASSERT_TRUE(server->wait_exit(10s));
}

// The same under an address-space limit, which the server's threads and
// mappings count against.
TEST_P(Process, BigHeadsBeyondAnAddressSpaceLimitWaitAndAreAllAnswered) {
#if defined(HELLO_SANITIZE_THREAD) || defined(HELLO_SANITIZE_ADDRESS)
  GTEST_SKIP() << "the sanitizer's shadow memory takes more address space than the limit holds";
#endif
  constexpr int kPeers = 400;  // 400 MB of heads in all
  ChildOptions options;
  options.one_cpu = true;
  options.address_space = rlim_t{256} << 20;
  auto server = start(options);
  ASSERT_EQ(server->stderr_text(), kStartup);
  BigHeads heads(kPeers, 1000000);
  ASSERT_EQ(heads.connected(), static_cast<std::size_t>(kPeers));
  heads.send_heads();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(), kGreeting) << "while the big heads are open";
  EXPECT_EQ(heads.finish(), kPeers);
  EXPECT_TRUE(server->running()) << "the server ended";
  EXPECT_EQ(server->drain_stderr(), kStartup) << "nothing more is logged";
}

}  // namespace
}  // namespace tests
