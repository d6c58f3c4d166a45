// The real binary under a seccomp filter like the container runtimes' default
// (tests/seccomp/runtime_default.cpp): it must start, serve and stop there as
// it does without one. Each test runs in a network namespace of its own, so
// port 8090 is private to it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/memory_stream.hpp"

namespace tests {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 8090;
constexpr std::string_view kStartup = "listening on 0.0.0.0:8090\n";
constexpr std::string_view kGet = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kGreeting =
    "HTTP/1.1 200 OK\r\nDate: Xxx, 00 Xxx 0000 00:00:00 GMT\r\nContent-Length: 17\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\nhello from GO!!!\n";

std::unique_ptr<Client> connect_to(std::string_view host) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    auto c = std::make_unique<Client>(kPort, host);
    if (c->connected()) return c;
    std::this_thread::sleep_for(10ms);
  }
  return nullptr;
}

// The "Name:\tvalue" line of /proc/PID/status, value only.
std::string status_field(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      auto v = line.substr(name.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return "<no " + name + " line>";
}

class UnderRuntimeSeccomp : public ::testing::Test {
 protected:
  void SetUp() override {
    bool no_namespace = false;
    std::string why = enter_private_network(no_namespace);
    if (no_namespace) GTEST_SKIP() << why << "; the server needs port 8090 to itself";
    ASSERT_TRUE(why.empty()) << why;
  }

  static ChildOptions filtered(std::vector<std::string> environment) {
    ChildOptions options;
    options.environment = std::move(environment);
    options.environment.push_back("TZ=UTC");
    return options;
  }
};

// Without this the other test could pass with a filter that refuses nothing.
TEST_F(UnderRuntimeSeccomp, FilterRefusesIoUringAndClone3AsTheRuntimesDo) {
  ChildProcess probe(HELLO_SECCOMP_BIN, filtered({"HELLO_SECCOMP_PROBE=1"}));
  auto status = probe.wait_exit(10s);
  ASSERT_TRUE(status) << "probe still running";
  probe.wait_stderr("\n", 1s);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "status " << *status << ", probe said: " << probe.stderr_text();
  EXPECT_EQ(probe.stderr_text(),
            "io_uring_setup: -1 Operation not permitted\nclone3: -1 Function not implemented\n");
}

TEST_F(UnderRuntimeSeccomp, StartsServesEveryLoopAndEndsOnSigterm) {
  ChildProcess server(HELLO_SECCOMP_BIN,
                      filtered({std::string("HELLO_SECCOMP_EXEC=") + HELLO_SERVER_BIN}));
  server.wait_stderr("\n", 10s);
  ASSERT_EQ(server.stderr_text(), kStartup) << "the server did not start under the filter";
  // The exec kept the filter: the server itself runs filtered.
  EXPECT_EQ(status_field(server.pid(), "Seccomp"), "2");
  EXPECT_EQ(status_field(server.pid(), "NoNewPrivs"), "1");
  auto first = connect_to("127.0.0.1");
  ASSERT_TRUE(first && first->send(kGet));
  EXPECT_EQ(mask_date(first->read_at_least(kGreeting.size())), kGreeting);
  // Connections go to the loops in turn: one more than there are threads
  // reaches every loop, each thread started after the filter refused clone3.
  int threads = std::stoi(status_field(server.pid(), "Threads"));
  for (int i = 0; i < threads + 1; ++i) {
    for (std::string_view host : {"127.0.0.1", "::1"}) {
      SCOPED_TRACE(std::string(host) + ", connection " + std::to_string(i));
      auto c = connect_to(host);
      ASSERT_TRUE(c && c->send(kGet));
      EXPECT_EQ(mask_date(c->read_at_least(kGreeting.size())), kGreeting);
      ASSERT_TRUE(c->send(kGet)) << "kept open";
      EXPECT_EQ(mask_date(c->read_at_least(kGreeting.size())), kGreeting);
    }
  }
  EXPECT_EQ(server.drain_stderr(), kStartup) << "nothing more is logged";
  server.signal(SIGTERM);
  auto status = server.wait_exit(10s);
  ASSERT_TRUE(status) << "still running after SIGTERM";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "status " << *status;
}

}  // namespace
}  // namespace tests
