// A loop's memory share over sockets, on each engine: what its connections
// hold is counted while they hold it (a peer that never reads keeps its
// replies' buffers) and given back when they go; and a loop short of memory
// closes idle connections, those idle longest first, when the process asks
// it to: never one with a request begun, and each with the end of its
// stream, not a reset.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/conn/transport.hpp"
#include "server/http/router.hpp"
#include "server/io/loop_core.hpp"
#include "tests/support/greeting.hpp"
#include "tests/support/hold_route.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/memory_stream.hpp"
#include "tests/support/table.hpp"

namespace tests {
namespace {

constexpr std::string_view kGet = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";

// One loop of the engine on a thread of its own, and peers on socket pairs.
class ShedLoop {
 public:
  explicit ShedLoop(process::Engine engine, const http::Router& router = greeting_router()) {
    std::string why;
    loop_ = process::make_loop(engine, router, {}, why);
    if (!loop_) {
      why_ = why;
      return;
    }
    runner_ = std::thread([this] { loop_->run(); });
  }
  ~ShedLoop() {
    if (loop_) {
      loop_->stop();
      runner_.join();
    }
    for (int fd : peers_) ::close(fd);
  }
  io::Loop* loop() { return loop_.get(); }
  const std::string& why() const { return why_; }

  // A new connection; returns its peer's end.
  int connect() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    ::fcntl(pair[0], F_SETFL, O_NONBLOCK);  // as accepted sockets are
    const int served[] = {pair[0]};
    loop_->post(served);
    peers_.push_back(pair[1]);
    return pair[1];
  }

 private:
  std::unique_ptr<io::Loop> loop_;
  std::string why_;
  std::thread runner_;
  std::vector<int> peers_;
};

// What the peer reads within `ms`: the bytes, and whether the stream ended.
struct Read {
  std::string bytes;
  bool ended = false;
  bool reset = false;
};
Read read_for(int fd, int ms, std::size_t enough = SIZE_MAX) {
  Read r;
  while (r.bytes.size() < enough) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) break;
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) {
      r.ended = true;
      break;
    }
    if (n < 0) {
      r.reset = errno == ECONNRESET;
      r.ended = r.reset;
      break;
    }
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

bool send_all(int fd, std::string_view s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Served once, so that it waits idle for its next request.
void serve_once(int fd) {
  ASSERT_TRUE(send_all(fd, kGet));
  ASSERT_EQ(mask_date(read_for(fd, 5000, greeting().size()).bytes), greeting());
}

// Long enough for the connections made before to be old enough to shed.
void age_past_shedding() {
  std::this_thread::sleep_for(std::chrono::milliseconds(100 * io::LoopCore::kShedAge + 150));
}

class IdleShed : public EngineTest {};
INSTANTIATE_FOR_ENGINES(IdleShed);

TEST_P(IdleShed, TheIdleLongestCloseFirstAndNoneWithARequestBegun) {
  ShedLoop shed(GetParam());
  ASSERT_NE(shed.loop(), nullptr) << shed.why();
  // Idle in this order, oldest first; then one with a request begun, and a
  // new one that has sent nothing, idle too.
  std::vector<int> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(shed.connect());
    serve_once(idle.back());
    if (HasFatalFailure()) return;
  }
  int begun = shed.connect();
  ASSERT_TRUE(send_all(begun, "GET /hello HTTP/1.1\r\nHo"));
  int sent_nothing = shed.connect();
  age_past_shedding();
  // Just connected: too young to shed, whatever is asked.
  int fresh = shed.connect();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  shed.loop()->limit_memory(SIZE_MAX, 2);
  for (int i = 0; i < 2; ++i) {
    Read r = read_for(idle[i], 5000);
    EXPECT_TRUE(r.ended && !r.reset && r.bytes.empty()) << "idle connection " << i;
  }
  for (int fd : {idle[2], idle[3], idle[4], begun, sent_nothing, fresh})
    EXPECT_FALSE(read_for(fd, 100).ended) << "still open: " << fd;
  EXPECT_EQ(shed.loop()->idle_shed(), 2u);

  // More asked for than are idle: every idle one old enough goes, the one
  // that sent nothing among them; the begun one and the young one stay.
  shed.loop()->limit_memory(SIZE_MAX, 100);
  for (int fd : {idle[2], idle[3], idle[4], sent_nothing}) {
    Read r = read_for(fd, 5000);
    EXPECT_TRUE(r.ended && !r.reset) << fd;
  }
  EXPECT_FALSE(read_for(begun, 100).ended);
  EXPECT_FALSE(read_for(fresh, 100).ended);
  EXPECT_EQ(shed.loop()->idle_shed(), 6u);
  // Once old enough, the young one goes too.
  age_past_shedding();
  shed.loop()->limit_memory(SIZE_MAX, 100);
  Read late = read_for(fresh, 5000);
  EXPECT_TRUE(late.ended && !late.reset);
  EXPECT_FALSE(read_for(begun, 100).ended);
  EXPECT_EQ(shed.loop()->idle_shed(), 7u);
  ASSERT_TRUE(send_all(begun, "st: x\r\n\r\n"));
  EXPECT_EQ(mask_date(read_for(begun, 5000, greeting().size()).bytes), greeting());
}

// A connection that was held gets its reply and is then shed: closed, not reset.
void expect_held_then_shed(int fd) {
  Read held = read_for(fd, 5000);
  EXPECT_NE(held.bytes.find("held\n"), std::string::npos);
  EXPECT_TRUE(held.ended && !held.reset);
}

// A request that comes to an idle connection while the loop is busy, and
// then the process's ask to close an idle one: the loop closes a connection
// still idle once that input is served, not the one whose request came.
TEST_P(IdleShed, AConnectionWhoseRequestCameBeforeTheAskIsNotClosed) {
  ShedLoop shed(GetParam(), hold_router());
  ASSERT_NE(shed.loop(), nullptr) << shed.why();
  int asking = shed.connect();
  serve_once(asking);  // idle longest
  if (HasFatalFailure()) return;
  int holding = shed.connect();
  age_past_shedding();
  ASSERT_TRUE(send_all(holding, kHold));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the loop is in the handler
  ASSERT_TRUE(send_all(asking, kGet));
  shed.loop()->limit_memory(SIZE_MAX, 1);

  EXPECT_EQ(mask_date(read_for(asking, 5000, greeting().size()).bytes), greeting());
  EXPECT_FALSE(read_for(asking, 100).ended);
  // The one idle once the pass's input was served: the one that was held,
  // after its reply.
  expect_held_then_shed(holding);
  EXPECT_EQ(shed.loop()->idle_shed(), 1u);
}

// The process asks for an idle one to close while the loop is busy, and the
// idle-longest connection's request comes while the loop is busy again, in
// the pass that acts on the ask, after its wait: the loop sees that input
// before it closes the connection, and keeps it. The next ask closes the
// one idle longest by then.
TEST_P(IdleShed, AConnectionWhoseRequestCameAfterTheWaitIsNotClosed) {
  ShedLoop shed(GetParam(), hold_router());
  ASSERT_NE(shed.loop(), nullptr) << shed.why();
  int asking = shed.connect();
  serve_once(asking);  // idle longest
  if (HasFatalFailure()) return;
  int first = shed.connect();
  int second = shed.connect();
  age_past_shedding();  // and all wait idle
  ASSERT_TRUE(send_all(first, kHold));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // in the first handler
  ASSERT_TRUE(send_all(second, kHold));
  shed.loop()->limit_memory(SIZE_MAX, 1);
  // The next pass takes the ask and then runs the second handler; the
  // request comes meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_TRUE(send_all(asking, kGet));

  EXPECT_EQ(mask_date(read_for(asking, 5000, greeting().size()).bytes), greeting());
  EXPECT_FALSE(read_for(asking, 100).ended);
  EXPECT_EQ(shed.loop()->idle_shed(), 0u);
  // Idle longest now, since its reply went: the first one held.
  shed.loop()->limit_memory(SIZE_MAX, 1);
  expect_held_then_shed(first);
  EXPECT_NE(read_for(second, 5000, 5).bytes.find("held\n"), std::string::npos);
  EXPECT_EQ(shed.loop()->idle_shed(), 1u);
}

// Peers that pipeline and never read: each connection holds its unit, its
// output and, on io_uring, the engine's send buffers, all counted; once
// they have gone nothing is.
TEST_P(IdleShed, WhatConnectionsHoldIsCountedUntilTheyGo) {
  ShedLoop shed(GetParam());
  ASSERT_NE(shed.loop(), nullptr) << shed.why();
  EXPECT_EQ(shed.loop()->memory_held(), 0u);
  std::string many;
  for (int i = 0; i < 2000; ++i) many += kGet;
  std::vector<int> peers;
  for (int i = 0; i < 8; ++i) {
    peers.push_back(shed.connect());
    ASSERT_EQ(::send(peers.back(), many.data(), many.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0,
              true);
  }
  std::size_t held = 0;
  for (int i = 0; i < 100 && held < 8 * conn::kServingBytes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held = shed.loop()->memory_held();
  }
  EXPECT_GE(held, 8 * conn::kServingBytes) << "each never-reading peer's connection holds a unit";
  for (int fd : peers) ::shutdown(fd, SHUT_RDWR);
  for (int i = 0; i < 100 && shed.loop()->memory_held() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(shed.loop()->memory_held(), 0u);
}

}  // namespace
}  // namespace tests
