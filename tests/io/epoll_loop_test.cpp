// The event loop's timers: whatever their delays, they fire in the order they
// fall due, and timers due at the same time fire in the order they were set.
#include <gtest/gtest.h>

#include <chrono>
#include <coroutine>
#include <exception>
#include <vector>

#include "server/io/epoll/epoll_loop.hpp"
#include "tests/support/test_root.hpp"

namespace tests {
namespace {

using tests::TestRoot;

// Sleeps `delay`, then notes `id`; the last one expected stops the loop.
TestRoot sleeper(io::EpollLoop& loop, std::chrono::milliseconds delay, int id,
                 std::vector<int>& fired, std::size_t total) {
  co_await loop.sleep(delay);
  fired.push_back(id);
  if (fired.size() == total) loop.stop();
}

void no_start(io::EpollLoop&, int) {}

// The timers are set one after another within microseconds; the gaps between
// their delays are far larger, so the due order is the order of the delays.
TEST(EpollLoopTimers, DifferentDelaysFireInDueOrder) {
  io::EpollLoop loop(no_start);
  ASSERT_FALSE(loop.open());
  std::vector<int> fired;
  using std::chrono::milliseconds;
  const std::vector<std::pair<int, int>> timers = {{150, 3}, {50, 1}, {100, 2}, {0, 0}, {200, 4}};
  std::vector<TestRoot> sleepers;
  for (auto [ms, id] : timers)
    sleepers.push_back(sleeper(loop, milliseconds(ms), id, fired, timers.size()));
  loop.run();
  EXPECT_EQ(fired, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(EpollLoopTimers, EqualDelaysFireInTheOrderSet) {
  io::EpollLoop loop(no_start);
  ASSERT_FALSE(loop.open());
  std::vector<int> fired;
  // One delay, as every delayed close has: each new timer goes last.
  std::vector<TestRoot> sleepers;
  for (int id = 0; id < 6; ++id)
    sleepers.push_back(sleeper(loop, std::chrono::milliseconds(20), id, fired, 6));
  loop.run();
  EXPECT_EQ(fired, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// Sleeps `delay` `rounds` times, noting `id` after each.
TestRoot repeated_sleeper(io::EpollLoop& loop, std::chrono::milliseconds delay, int id, int rounds,
                          std::vector<int>& fired, std::size_t total) {
  for (int round = 0; round < rounds; ++round) {
    co_await loop.sleep(delay);
    fired.push_back(id);
  }
  if (fired.size() == total) loop.stop();
}

// Timers set while others fire go behind them, and a queue that many timers
// have passed through keeps its order as the fired ones leave it.
TEST(EpollLoopTimers, TimersSetWhileOthersFireKeepTheOrder) {
  io::EpollLoop loop(no_start);
  ASSERT_FALSE(loop.open());
  constexpr int kSleepers = 200, kRounds = 3;
  std::vector<int> fired, expected;
  std::vector<TestRoot> sleepers;
  for (int id = 0; id < kSleepers; ++id)
    sleepers.push_back(repeated_sleeper(loop, std::chrono::milliseconds(1), id, kRounds, fired,
                                        kSleepers * kRounds));
  for (int round = 0; round < kRounds; ++round)
    for (int id = 0; id < kSleepers; ++id) expected.push_back(id);
  loop.run();
  EXPECT_EQ(fired, expected);
}

}  // namespace
}  // namespace tests
