// Start-up rules that are pure functions: how many event loops a process
// runs, and the text of a failure that arrived as an exception.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "server/process/process.hpp"
#include "server/process/server.hpp"

namespace tests {
namespace {

struct LoopCase {
  std::size_t cpus;
  rlim_t soft_limit;
  std::size_t loops;
};

TEST(LoopCount, OnePerCpuWhileTheLoopsTakeAQuarterOfTheLimitAtMost) {
  const LoopCase cases[] = {
      {1, RLIM_INFINITY, 1},
      {15, RLIM_INFINITY, 15},  // no limit, no cap
      {4096, RLIM_INFINITY, 4096},
      {0, RLIM_INFINITY, 1},  // never fewer than one
      {0, 1024, 1},
      {2, 1024, 2},
      {15, 1024, 15},  // the usual limit: every CPU
      {15, 1048576, 15},
      {256, 1024, 127},  // listening socket + 2 * 127 = 255 of a quarter of 256
      {15, 124, 15},     // 31 = 1 + 2 * 15: just fits
      {15, 123, 14},     // 30 falls short of it
      {15, 64, 7},
      {15, 32, 3},
      {15, 20, 2},
      {2, 20, 2},
      {15, 16, 1},
      {2, 16, 1},
      {15, 12, 1},
      {15, 8, 1},  // no room for even one: still one
      {15, 7, 1},
      {15, 4, 1},
      {15, 1, 1},
      {15, 0, 1},
      {1, 12, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cpus) + " CPUs, limit " +
                 (c.soft_limit == RLIM_INFINITY ? "unlimited" : std::to_string(c.soft_limit)));
    EXPECT_EQ(process::loop_count(c.cpus, c.soft_limit), c.loops);
  }
}

// Beyond the table: the most loops that keep the share, over a range.
TEST(LoopCount, IsTheLargestCountWithinTheShare) {
  for (std::size_t cpus = 1; cpus <= 40; ++cpus) {
    for (rlim_t limit = 0; limit <= 400; ++limit) {
      std::size_t loops = process::loop_count(cpus, limit);
      auto own = [](std::size_t n) { return 1 + 2 * static_cast<rlim_t>(n); };
      SCOPED_TRACE(std::to_string(cpus) + " CPUs, limit " + std::to_string(limit));
      ASSERT_GE(loops, 1u);
      ASSERT_LE(loops, cpus);
      if (loops > 1) {
        ASSERT_LE(own(loops), limit / 4);
      }
      if (loops < cpus) {
        ASSERT_GT(own(loops + 1), limit / 4);
      }
    }
  }
}

TEST(ExceptionText, SaysWhatFailedReadably) {
  EXPECT_EQ(process::exception_text(std::make_exception_ptr(std::bad_alloc())),
            "cannot allocate memory");
  EXPECT_EQ(process::exception_text(std::make_exception_ptr(
                std::system_error(EAGAIN, std::generic_category(), "thread"))),
            "resource temporarily unavailable");
  EXPECT_EQ(process::exception_text(std::make_exception_ptr(
                std::system_error(EMFILE, std::system_category(), "epoll"))),
            "too many open files");
  EXPECT_EQ(process::exception_text(std::make_exception_ptr(
                std::system_error(std::make_error_code(std::future_errc::broken_promise)))),
            std::system_error(std::make_error_code(std::future_errc::broken_promise)).what());
  EXPECT_EQ(process::exception_text(std::make_exception_ptr(std::runtime_error("no route table"))),
            "no route table");
  EXPECT_EQ(process::exception_text(std::make_exception_ptr(42)), "unknown exception");
}

}  // namespace
}  // namespace tests
