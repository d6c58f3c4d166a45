// The choice of I/O engine: asked for in the API, forced by the test-only
// environment variable, and falling back to epoll where io_uring cannot run.
// Which engine really serves is read off the process's descriptors: a ring
// per io_uring loop, an epoll set per epoll loop.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/support/greeting.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/memory_stream.hpp"

namespace tests {
namespace {

constexpr std::string_view kRing = "anon_inode:[io_uring]";
constexpr std::string_view kEpoll = "anon_inode:[eventpoll]";

class ForcedEngine {
 public:
  explicit ForcedEngine(const char* value) {
    if (value != nullptr) {
      setenv("HELLO_IO_ENGINE", value, 1);
    } else {
      unsetenv("HELLO_IO_ENGINE");
    }
  }
  ~ForcedEngine() { unsetenv("HELLO_IO_ENGINE"); }
};

TEST(EngineChoice, AskedForInTheApiOrForcedByTheVariable) {
  process::Engine uring_or_fallback = process::engine_available(process::Engine::io_uring)
                                          ? process::Engine::io_uring
                                          : process::Engine::epoll;
  struct Case {
    const char* variable;
    std::optional<process::Engine> asked;
    process::Engine chosen;
  };
  const Case cases[] = {
      {nullptr, std::nullopt, process::Engine::epoll},  // the default
      {nullptr, process::Engine::epoll, process::Engine::epoll},
      {nullptr, process::Engine::io_uring, uring_or_fallback},
      {"io_uring", std::nullopt, uring_or_fallback},
      {"epoll", std::nullopt, process::Engine::epoll},
      {"io_uring", process::Engine::epoll, process::Engine::epoll},  // the API's word wins
      {"epoll", process::Engine::io_uring, uring_or_fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable ? c.variable : "(unset)") + " asked " +
                 (c.asked ? std::string(process::engine_name(*c.asked)) : "nothing"));
    ForcedEngine forced(c.variable);
    EXPECT_EQ(process::choose_engine(c.asked), c.chosen);
  }
}

TEST(EngineChoice, UnknownValueIsTheDefault) {
  process::Engine by_default = [] {
    ForcedEngine none(nullptr);
    return process::choose_engine(std::nullopt);
  }();
  ForcedEngine forced("kqueue");
  EXPECT_EQ(process::choose_engine(std::nullopt), by_default);
}

class Serving : public EngineTest {};
INSTANTIATE_FOR_ENGINES(Serving);

// Each loop holds its own ring or epoll set, and none of the other kind.
TEST_P(Serving, EveryLoopRunsTheChosenEngine) {
  int rings_before = count_descriptors(kRing);
  int epolls_before = count_descriptors(kEpoll);
  {
    TestServer server(greeting_router(), 3, GetParam());
    ASSERT_EQ(server.engine(), GetParam());
    Client c(server.port());
    ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(c.read_at_least(100).starts_with("HTTP/1.1 200 OK\r\n"));
    bool uring = GetParam() == process::Engine::io_uring;
    EXPECT_EQ(count_descriptors(kRing) - rings_before, uring ? 3 : 0);
    EXPECT_EQ(count_descriptors(kEpoll) - epolls_before, uring ? 0 : 3);
  }
  EXPECT_EQ(count_descriptors(kRing), rings_before) << "rings are closed with the server";
}

// Under an open-file limit with room for none of a loop's descriptors, or
// for only its first, neither engine makes a loop: each returns nothing and
// says which step the kernel refused, the same way.
class LoopOpening : public EngineTest {};
INSTANTIATE_FOR_ENGINES(LoopOpening);

TEST_P(LoopOpening, ALoopWithoutItsDescriptorsSaysWhichStepFailed) {
#ifdef HELLO_SANITIZE_VPTR
  GTEST_SKIP() << "UBSan's check of dynamic types needs descriptors of its own";
#endif
  bool uring = GetParam() == process::Engine::io_uring;
  struct Case {
    int room;  // descriptors the limit leaves
    std::string why;
  };
  const Case cases[] = {
      {0, uring ? "io_uring_setup: too many open files" : "epoll_create1: too many open files"},
      {1, "eventfd: too many open files"},
  };
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE("room for " + std::to_string(c.room));
    // New descriptors take the lowest free numbers: a limit just above the
    // lowest leaves exactly `room`, whatever is open above it.
    int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest + c.room);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::string why;
    std::unique_ptr<io::Loop> loop = process::make_loop(GetParam(), greeting_router(), {}, why);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(loop, nullptr);
    EXPECT_EQ(why, c.why);
  }
}

}  // namespace
}  // namespace tests
