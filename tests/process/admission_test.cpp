// Admission by memory, over readings the test makes up and loops that only
// record what they are told: where the marks sit, when accepting holds back
// and starts again, what each loop may hold, how many idle connections are
// to close, the log line; and the gauge over counter files of its own.
#include "server/process/admission.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "server/process/listener.hpp"
#include "tests/support/captured_log.hpp"

namespace tests {
namespace {

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t kHead = (1 << 20) + 8192;  // about what one head's growth maps

TEST(MemoryMarks, ASixteenthOfTheLimitApartAndAHeadPerLoopAtLeastUpToAnEighth) {
  struct Case {
    const char* what;
    std::uint64_t limit;
    std::size_t loops;
    process::MemoryMarks want;
  };
  const Case cases[] = {
      {"64 MiB, 2 loops", 64 * MiB, 2, {4 * MiB, 8 * MiB, 12 * MiB}},
      {"24 MiB, 2 loops: two heads",
       24 * MiB,
       2,
       {2 * kHead, 2 * kHead + 3 * MiB / 2, 2 * kHead + 3 * MiB}},
      {"1 GiB, 8 loops", 1024 * MiB, 8, {64 * MiB, 128 * MiB, 192 * MiB}},
      {"no loops counts one", 16 * MiB, 0, {kHead, kHead + MiB, kHead + 2 * MiB}},
      {"64 MiB, 15 loops: an eighth at most", 64 * MiB, 15, {8 * MiB, 12 * MiB, 16 * MiB}},
  };
  for (const auto& c : cases) {
    process::MemoryMarks m = process::memory_marks(c.limit, c.loops, kHead);
    EXPECT_EQ(m.keep, c.want.keep) << c.what;
    EXPECT_EQ(m.hold, c.want.hold) << c.what;
    EXPECT_EQ(m.resume, c.want.resume) << c.what;
  }
}

TEST(MemoryMarks, IdleConnectionsToCloseForThePeersWaiting) {
  process::MemoryMarks m{4 * MiB, 8 * MiB, 12 * MiB};
  struct Case {
    std::size_t waiting;
    std::uint64_t room;
    std::size_t want;
  };
  const Case cases[] = {
      {0, 2 * MiB, 0},                       // nobody waits: nobody goes
      {10, 12 * MiB, 0},                     // room enough already
      {10, 2 * MiB, 30},                     // three for each peer waiting
      {4096, 2 * MiB, 10 * MiB / 4096 + 1},  // no more than reach `resume`
      {4096, 12 * MiB - 1, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(process::idle_to_shed(c.waiting, c.room, m, 4096), c.want)
        << c.waiting << " " << c.room;
}

// A loop that records what it is told.
class FakeLoop : public io::Loop {
 public:
  void run() override {}
  void stop() override {}
  void post(std::span<const int>) override {}
  bool sleeping() const override { return false; }
  std::size_t load() const override { return 0; }
  std::size_t connections() const override { return 0; }
  std::size_t memory_held() const override { return held; }
  void limit_memory(std::size_t bytes, std::size_t s) override {
    limit = bytes;
    shed = s;
    shed_total += s;
  }
  std::size_t idle_shed() const override { return shed_total; }

  std::size_t held = 0;
  std::size_t limit = 0;
  std::size_t shed = 0;
  std::size_t shed_total = 0;
};

struct Fixture {
  Fixture() {
    for (int i = 0; i < 2; ++i) loops.push_back(std::make_unique<FakeLoop>());
  }
  FakeLoop& loop(std::size_t i) { return static_cast<FakeLoop&>(*loops[i]); }
  process::Admission::Loops loops;
  process::MemoryReading reading{64 * MiB, 0};
  process::Admission admission{[](void* self) { return static_cast<Fixture*>(self)->reading; },
                               this, loops, kHead, "[::]:8090"};
};

TEST(Admission, HoldsBackBelowTheMarkAndResumesAboveTheNext) {
  Fixture f;
  struct Step {
    std::uint64_t used;
    bool admitted;
  };
  // Marks for 64 MiB on two loops: hold below 8 MiB of room, resume from 12.
  const Step steps[] = {
      {10 * MiB, true},      {56 * MiB, true}, {56 * MiB + 1, false}, {53 * MiB, false},
      {52 * MiB + 1, false}, {52 * MiB, true}, {55 * MiB, true},      {64 * MiB, false},
      {80 * MiB, false},     {40 * MiB, true},
  };
  for (const auto& s : steps) {
    f.reading.used = s.used;
    f.admission.measure();
    EXPECT_EQ(!f.admission.holding(), s.admitted) << s.used / MiB << " MiB used";
  }
}

// Each loop may hold what it holds plus half the room above the lowest mark,
// so the two together cannot take more than that room before the next
// reading; below the mark they may take nothing more.
TEST(Admission, EachLoopMayTakeItsPartOfTheRoomAboveTheLowestMark) {
  Fixture f;
  f.loop(0).held = 3 * MiB;
  f.loop(1).held = 0;
  f.reading.used = 40 * MiB;  // 24 MiB of room, 4 MiB kept
  f.admission.measure();
  EXPECT_EQ(f.loop(0).limit, 13 * MiB);
  EXPECT_EQ(f.loop(1).limit, 10 * MiB);
  f.reading.used = 62 * MiB;
  f.admission.measure();
  EXPECT_EQ(f.loop(0).limit, 3 * MiB);
  EXPECT_EQ(f.loop(1).limit, 0u);
  f.reading.used = 70 * MiB;  // over the limit: no room at all
  f.admission.measure();
  EXPECT_EQ(f.loop(0).limit, 3 * MiB);
  f.reading = {UINT64_MAX, 5 * MiB};  // no limit known
  f.admission.measure();
  EXPECT_GT(f.loop(1).limit, std::size_t{1} << 60);
  EXPECT_FALSE(f.admission.holding());
}

TEST(Admission, IdleConnectionsCloseOnlyWhileHeldBackWithPeersWaiting) {
  Fixture f;
  f.reading.used = 50 * MiB;
  f.admission.measure(100);
  EXPECT_EQ(f.loop(0).shed + f.loop(1).shed, 0u) << "not held back";
  f.reading.used = 62 * MiB;
  f.admission.measure(0);
  EXPECT_EQ(f.loop(0).shed + f.loop(1).shed, 0u) << "nobody waits";
  f.admission.measure(5);
  EXPECT_EQ(f.loop(0).shed, 8u) << "15 over two loops";
  EXPECT_EQ(f.loop(1).shed, 8u);
}

// Held back, it waits in short steps, reading each time, until the room is
// back, and logs one line a second with the idle connections closed since.
TEST(Admission, HoldsUntilTheRoomIsBackAndLogsOneLineASecond) {
  io::init_server_log();
  Fixture f;
  int listener[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, listener), 0);
  std::atomic<bool> stop{false};
  int readings = 0;
  process::Admission timed(
      [](void* count) {
        int n = ++*static_cast<int*>(count);
        // Held for about 1.5 s of 10 ms steps, then the room comes back.
        return process::MemoryReading{64 * MiB, n < 150 ? 60 * MiB : 40 * MiB};
      },
      &readings, f.loops, kHead, "[::]:8090");
  timed.measure();
  f.loop(0).shed_total = 7;
  tests::CapturedLog log;
  auto started = std::chrono::steady_clock::now();
  timed.hold(listener[0], stop);
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();
  EXPECT_FALSE(timed.holding());
  std::string text = log.text();
  long lines = 0;
  for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) ++lines;
  EXPECT_GE(lines, 2) << text;
  EXPECT_LE(lines, seconds + 1) << "one a second at most: " << text;
  EXPECT_NE(text.find(" http: Accept held back: accept tcp [::]:8090: memory in use 60.0 MiB of "
                      "64.0 MiB; 7 idle connections closed since the last line\n"),
            std::string::npos)
      << text;
  ::close(listener[0]);
  ::close(listener[1]);
}

// The gauge over files laid out as a cgroup's: usage and the sockets'
// buffers added, the least room of all the limits, a limit lifted or a file
// gone counting as none.
TEST(MemoryGauge, TheLimitWithTheLeastRoom) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("hello-gauge-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
  };
  write("v1.limit", "67108864\n");
  write("v1.usage", "50331648\n");
  write("v1.tcp", "4194304\n");
  write("v2.max", "max\n");
  write("v2.current", "1000\n");
  write("outer.max", "73400320\n");
  write("outer.current", "62914560\n");
  auto path = [&](const char* name) { return (dir / name).string(); };
  {
    process::MemoryGauge gauge({{path("v1.limit"), {path("v1.usage"), path("v1.tcp")}},
                                {path("v2.max"), {path("v2.current")}}});
    process::MemoryReading r = gauge.read();
    EXPECT_EQ(r.limit, 64 * MiB);
    EXPECT_EQ(r.used, 52 * MiB);
  }
  {
    process::MemoryGauge gauge({{path("v1.limit"), {path("v1.usage"), path("v1.tcp")}},
                                {path("outer.max"), {path("outer.current")}},
                                {path("missing.max"), {path("missing.current")}}});
    process::MemoryReading r = gauge.read();
    EXPECT_EQ(r.limit, 70 * MiB) << "10 MiB of room, against 12";
    EXPECT_EQ(r.used, 60 * MiB);
  }
  {
    process::MemoryGauge gauge({{path("v2.max"), {path("v2.current")}}});
    EXPECT_EQ(gauge.read().limit, UINT64_MAX);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tests
