// The loop's memory share over in-memory streams: heads that outgrow their
// first block wait for their growth in arrival order, reading nothing
// meanwhile; small heads never wait for it; a waiter whose peer left gives
// its turn up; and one head always proceeds. Under a limit, a connection
// waits for the unit it serves a request with, reading nothing, and takes it
// once another gives its own back.
#include "server/io/memory_share.hpp"

#include <gtest/gtest.h>

#include <coroutine>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/conn/conn.hpp"
#include "server/conn/transport.hpp"
#include "server/process/server.hpp"
#include "tests/support/memory_stream.hpp"
#include "tests/support/test_root.hpp"

namespace tests {
namespace {

using tests::greeting_router;

// A peer fed by the test: a read finds what was fed so far, then waits.
class FedStream {
 public:
  [[maybe_unused]] static constexpr long kError = -1;  // the Stream interface; unused here
  static constexpr long kAgain = -2;

  long read(char* p, std::size_t n) {
    if (at_ == input_.size()) return ended_ ? 0 : kAgain;
    std::size_t k = std::min(n, input_.size() - at_);
    std::memcpy(p, input_.data() + at_, k);
    at_ += k;
    return static_cast<long>(k);
  }
  long write(const char* p, std::size_t n) {
    output.append(p, n);
    return static_cast<long>(n);
  }
  struct Readable {
    FedStream& s;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { s.reader_ = h; }
    void await_resume() const noexcept {}
  };
  Readable readable() { return {*this}; }
  struct Idle : Readable {
    bool await_resume() const noexcept { return false; }
  };
  Idle wait_idle() { return {{*this}}; }
  std::suspend_never writable() { return {}; }
  std::suspend_never sleep(std::chrono::milliseconds) { return {}; }
  std::suspend_never yield() { return {}; }
  void shutdown_write() {}
  void drain(std::size_t) {}
  void close() { closed = true; }
  std::string peer() const { return "127.0.0.1:40000"; }

  void feed(std::string_view s) {
    input_.append(s);
    wake();
  }
  void end() {
    ended_ = true;
    wake();
  }
  std::size_t bytes_read() const { return at_; }
  bool reading() const { return static_cast<bool>(reader_); }

  std::string output;
  bool closed = false;

 private:
  void wake() {
    if (reader_) std::exchange(reader_, {}).resume();
  }
  std::string input_;
  std::size_t at_ = 0;
  bool ended_ = false;
  std::coroutine_handle<> reader_;
};

using tests::TestRoot;

TestRoot drive(conn::Connection<FedStream>& conn) {
  co_await conn.run();
}

// Connections over fed streams sharing one loop context, whose memory
// share's waiters run when the test says, as a loop runs them in its next
// pass.
class Heads {
 public:
  explicit Heads(std::size_t growth)
      : context_(greeting_router(), io::ShareBounds{growth, 0}, &Heads::defer, this) {}
  ~Heads() {
    // Each connection's root goes first, with its frames (see Conn).
  }

  std::size_t open() {
    auto c = std::make_unique<Conn>(context_);
    c->root = drive(c->conn);
    conns_.push_back(std::move(c));
    return conns_.size() - 1;
  }
  FedStream& io(std::size_t i) { return conns_[i]->io; }
  bool done(std::size_t i) { return conns_[i]->root.done(); }
  // Runs the waiters let through, and those they let through in turn.
  void run_ready() {
    while (!ready_.empty()) {
      auto now = std::exchange(ready_, {});
      for (auto h : now) h.resume();
    }
  }
  io::MemoryShare& share() { return context_.memory; }

 private:
  struct Conn {
    explicit Conn(conn::LoopContext& context) : conn(io, context) {}
    FedStream io;
    conn::Connection<FedStream> conn;
    TestRoot root;  // last: goes first
  };
  static void defer(void* self, std::coroutine_handle<> h) {
    static_cast<Heads*>(self)->ready_.push_back(h);
  }
  conn::LoopContext context_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<std::coroutine_handle<>> ready_;
};

constexpr std::string_view kHello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kBigStart = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: ";
constexpr std::size_t kBigValue = 100000;

// What a connection's first head takes once it outgrows its block: its read
// limit, in pages.
const std::size_t kOneHead = io::Buffer::mapped_size(conn::kHeadBudget);

std::string big_value(std::size_t n = kBigValue) {
  return std::string(n, 'a');
}
bool answered(const FedStream& io) {
  return io.output.starts_with("HTTP/1.1 200 OK\r\n");
}

TEST(HeadGrowth, SmallHeadsNeverWaitWhileBigOnesDo) {
  Heads heads(kOneHead);
  std::size_t first = heads.open();
  std::size_t second = heads.open();
  heads.io(first).feed(kBigStart);
  heads.io(first).feed(big_value());
  heads.io(second).feed(kBigStart);
  heads.io(second).feed(big_value());
  EXPECT_EQ(heads.share().held_growth(), kOneHead);
  EXPECT_EQ(heads.share().waiting(), 1u);
  // The waiter has read its first block and no more: the rest stays with the peer.
  EXPECT_EQ(heads.io(second).bytes_read(), io::BlockPool::kBlockSize);
  EXPECT_FALSE(heads.io(second).reading());

  // Small heads, on new connections and on the holder's own after its head.
  std::size_t small = heads.open();
  heads.io(small).feed(kHello);
  EXPECT_TRUE(answered(heads.io(small)));
  std::size_t just_fits = heads.open();
  std::string head(kBigStart);
  head.append(big_value(io::BlockPool::kBlockSize - head.size() - 4)).append("\r\n\r\n");
  ASSERT_EQ(head.size(), io::BlockPool::kBlockSize);
  heads.io(just_fits).feed(head);
  EXPECT_TRUE(answered(heads.io(just_fits)));
  EXPECT_EQ(heads.share().waiting(), 1u);

  heads.io(first).feed("\r\n\r\n");
  EXPECT_TRUE(answered(heads.io(first)));
  heads.io(first).feed(kHello);  // its growth goes back before it reads on
  heads.run_ready();
  EXPECT_EQ(heads.share().waiting(), 0u);
  heads.io(second).feed("\r\n\r\n");
  EXPECT_TRUE(answered(heads.io(second)));
  heads.io(second).end();
  heads.io(first).end();
  EXPECT_EQ(heads.share().held_growth(), 0u);
}

TEST(HeadGrowth, WaitersGoFirstComeFirstServed) {
  Heads heads(kOneHead);
  std::vector<std::size_t> order;
  for (int i = 0; i < 5; ++i) {
    std::size_t c = heads.open();
    heads.io(c).feed(kBigStart);
    heads.io(c).feed(big_value());
    order.push_back(c);
  }
  EXPECT_EQ(heads.share().waiting(), 4u);
  // Each in turn: the one before ends its head and its connection, then the
  // next gets the growth, and no later one does.
  for (std::size_t k = 0; k < order.size(); ++k) {
    for (std::size_t j = k + 1; j < order.size(); ++j)
      EXPECT_EQ(heads.io(order[j]).bytes_read(), io::BlockPool::kBlockSize) << k << " " << j;
    heads.io(order[k]).feed("\r\n\r\n");
    EXPECT_TRUE(answered(heads.io(order[k]))) << k;
    heads.io(order[k]).end();
    EXPECT_TRUE(heads.done(order[k]));
    heads.run_ready();
  }
  EXPECT_EQ(heads.share().held_growth(), 0u);
  EXPECT_EQ(heads.share().waiting(), 0u);
}

TEST(HeadGrowth, AWaiterWhosePeerLeftGivesItsTurnUp) {
  Heads heads(kOneHead);
  std::size_t holder = heads.open(), gone = heads.open(), next = heads.open();
  for (std::size_t c : {holder, gone, next}) {
    heads.io(c).feed(kBigStart);
    heads.io(c).feed(big_value());
  }
  // It cannot know while it does not read; given its growth, it reads the
  // end of the stream and gives it back at once.
  heads.io(gone).end();
  heads.io(holder).feed("\r\n\r\n");
  heads.io(holder).end();
  heads.run_ready();
  EXPECT_TRUE(heads.done(gone));
  EXPECT_TRUE(heads.io(gone).output.starts_with("HTTP/1.1 400 Bad Request"));
  EXPECT_EQ(heads.share().held_growth(), kOneHead);  // `next` holds it
  heads.io(next).feed("\r\n\r\n");
  EXPECT_TRUE(answered(heads.io(next)));
}

TEST(HeadGrowth, OneHeadProceedsWhenNobodyHoldsAny) {
  for (std::size_t growth : {std::size_t{0}, std::size_t{1}, kOneHead - 1}) {
    Heads heads(growth);
    std::size_t a = heads.open(), b = heads.open();
    for (std::size_t c : {a, b}) {
      heads.io(c).feed(kBigStart);
      heads.io(c).feed(big_value());
    }
    EXPECT_EQ(heads.share().held_growth(), kOneHead) << growth;
    EXPECT_EQ(heads.share().waiting(), 1u) << growth;
    heads.io(a).feed("\r\n\r\n");
    heads.io(a).end();
    heads.run_ready();
    heads.io(b).feed("\r\n\r\n");
    EXPECT_TRUE(answered(heads.io(a)) && answered(heads.io(b))) << growth;
  }
}

// Many heads, all past their first block at once and growing a piece at a
// time, with room for two: none waits holding growth, so all end answered.
TEST(HeadGrowth, ManyHalfGrownHeadsAllFinish) {
  constexpr std::size_t kConns = 40;
  Heads heads(2 * kOneHead);
  std::vector<std::size_t> conns;
  for (std::size_t i = 0; i < kConns; ++i) {
    conns.push_back(heads.open());
    heads.io(conns.back()).feed(kBigStart);
  }
  std::string piece = big_value(kBigValue / 10);
  for (int round = 0; round < 10; ++round) {
    for (std::size_t c : conns) heads.io(c).feed(piece);
    heads.run_ready();
  }
  EXPECT_EQ(heads.share().held_growth(), 2 * kOneHead);
  for (std::size_t c : conns) {
    heads.io(c).feed("\r\n\r\n");
    heads.io(c).end();
    heads.run_ready();
  }
  for (std::size_t c : conns) EXPECT_TRUE(answered(heads.io(c))) << c;
  EXPECT_EQ(heads.share().held_growth(), 0u);
}

// A big head pipelined behind another starts with more than a block already
// buffered: it keeps what the first one took and takes what more it needs
// without waiting, and all of it goes back once the input fits a block again.
TEST(HeadGrowth, APipelinedBigHeadKeepsItsMemoryAndTakesMore) {
  Heads heads(kOneHead);
  std::size_t c = heads.open(), other = heads.open();
  std::string first = std::string(kBigStart) + big_value() + "\r\n\r\n";
  // Longer than the first one's buffer, and legal: the bytes that came
  // before it began do not count against its read limit.
  std::string second = std::string(kBigStart) + big_value(conn::kHeadBudget + 10000);
  heads.io(c).feed(first + second.substr(0, 20000));
  EXPECT_TRUE(answered(heads.io(c)));
  heads.io(other).feed(kBigStart);
  heads.io(other).feed(big_value());
  EXPECT_EQ(heads.share().waiting(), 1u);
  heads.io(c).feed(second.substr(20000));
  EXPECT_GT(heads.share().held_growth(), kOneHead) << "the second head took more";
  heads.io(c).feed("\r\n\r\n");
  const std::string& out = heads.io(c).output;
  EXPECT_NE(out.find("hello from GO!!!\n", out.find("hello from GO!!!\n") + 1), std::string::npos)
      << "two greetings";
  EXPECT_EQ(heads.share().held_growth(), kOneHead) << "given back, and the other one's now";
  heads.io(c).end();
  heads.run_ready();
  heads.io(other).feed("\r\n\r\n");
  EXPECT_TRUE(answered(heads.io(other)));
  heads.io(other).end();
  EXPECT_EQ(heads.share().held_growth(), 0u);
}

// Over the share directly: a waiter destroyed where it waits (its loop
// ending every connection) gives its place up, granted or not.
TEST(HeadGrowth, AWaitDestroyedGivesItsPlaceAndItsBytesBack) {
  std::vector<std::coroutine_handle<>> ready;
  io::MemoryShare share(
      10, 0,
      [](void* r, std::coroutine_handle<> h) { static_cast<decltype(ready)*>(r)->push_back(h); },
      &ready);
  ASSERT_TRUE(share.try_take(io::MemoryShare::Kind::growth, 10));
  {
    io::MemoryShare::Wait a = share.take(io::MemoryShare::Kind::growth, 5);
    io::MemoryShare::Wait b = share.take(io::MemoryShare::Kind::growth, 5);
    EXPECT_FALSE(a.await_ready());
    a.await_suspend(std::noop_coroutine());
    b.await_suspend(std::noop_coroutine());
    EXPECT_EQ(share.waiting(), 2u);
    EXPECT_FALSE(share.try_take(io::MemoryShare::Kind::growth, 1));  // nobody overtakes a waiter
    share.give_back_growth(10);
    EXPECT_EQ(ready.size(), 2u);
    EXPECT_EQ(share.held_growth(), 10u);
  }
  EXPECT_EQ(share.held_growth(), 0u);
  EXPECT_EQ(share.waiting(), 0u);
  {
    ASSERT_TRUE(share.try_take(io::MemoryShare::Kind::growth, 8));
    io::MemoryShare::Wait a = share.take(io::MemoryShare::Kind::growth, 5);
    a.await_suspend(std::noop_coroutine());
    io::MemoryShare::Wait b = share.take(io::MemoryShare::Kind::growth, 1);
    b.await_suspend(std::noop_coroutine());
    EXPECT_EQ(share.waiting(), 2u);
  }
  EXPECT_EQ(share.waiting(), 0u);
  EXPECT_EQ(share.held_growth(), 8u);
}

// Under a limit, a connection whose input came and that finds no room for
// its unit waits, having read nothing, and is served once another gives its
// unit back; one that has not been given input yet waits idle, as any new
// connection does.
TEST(MemoryShare, UnderItsLimitAConnectionWaitsForItsUnitReadingNothing) {
  Heads heads(kOneHead);
  heads.share().set_limit(conn::kServingBytes);
  std::size_t holder = heads.open();
  heads.io(holder).feed("GET /hello HTTP/1.1\r\nHo");
  EXPECT_EQ(heads.share().held(), conn::kServingBytes);
  std::size_t next = heads.open();
  EXPECT_TRUE(heads.io(next).reading()) << "idle, as nothing was read";
  EXPECT_EQ(heads.share().waiting(), 0u);
  heads.io(next).feed(kHello);
  EXPECT_EQ(heads.share().waiting(), 1u);
  EXPECT_EQ(heads.io(next).bytes_read(), 0u);
  EXPECT_FALSE(heads.io(next).reading());

  heads.io(holder).feed("st: x\r\n\r\n");
  EXPECT_TRUE(answered(heads.io(holder)));
  heads.run_ready();
  EXPECT_TRUE(answered(heads.io(next)));
  EXPECT_EQ(heads.share().held(), 0u) << "both idle again";
  heads.io(holder).end();
  heads.io(next).end();
}

// The rules of one share, driven directly: units within the limit; growth
// within its own bound and leaving room for units below the limit; units
// let through before growth; growth let through when none is held, before
// waiting units too, or big heads holding their units could wait for ever;
// a limit moved up lets the waiters that fit through.
TEST(MemoryShare, UnitsGrowthAndTheLimit) {
  using Kind = io::MemoryShare::Kind;
  std::vector<std::coroutine_handle<>> ready;
  auto defer = [](void* r, std::coroutine_handle<> h) {
    static_cast<std::vector<std::coroutine_handle<>>*>(r)->push_back(h);
  };
  {
    io::MemoryShare share(100, 10, defer, &ready);
    share.set_limit(60);
    ASSERT_TRUE(share.try_take(Kind::unit, 20));
    ASSERT_TRUE(share.try_take(Kind::growth, 25)) << "none held: it goes";
    EXPECT_FALSE(share.try_take(Kind::growth, 6)) << "it would leave less than 10 below 60";
    EXPECT_TRUE(share.try_take(Kind::growth, 5));
    EXPECT_FALSE(share.try_take(Kind::unit, 16)) << "beyond the limit";
    io::MemoryShare::Wait growth = share.take(Kind::growth, 5);
    growth.await_suspend(std::noop_coroutine());
    io::MemoryShare::Wait unit = share.take(Kind::unit, 16);
    unit.await_suspend(std::noop_coroutine());
    EXPECT_TRUE(share.has_waiters());
    share.give_back(20);
    ASSERT_EQ(ready.size(), 1u) << "the unit, not the growth that came first";
    EXPECT_EQ(share.held(), 46u);
    share.give_back_growth(5);
    EXPECT_EQ(ready.size(), 2u) << "then the growth, with 10 left for units";
    EXPECT_EQ(share.held(), 46u);
    growth.await_resume();
    unit.await_resume();
    share.give_back_growth(30);
    share.give_back(16);
    EXPECT_EQ(share.held(), 0u);
    EXPECT_FALSE(share.has_waiters());
  }
  ready.clear();
  {
    io::MemoryShare share(100, 0, defer, &ready);
    share.set_limit(10);
    ASSERT_TRUE(share.try_take(Kind::unit, 10));
    io::MemoryShare::Wait unit = share.take(Kind::unit, 10);
    unit.await_suspend(std::noop_coroutine());
    EXPECT_TRUE(share.try_take(Kind::growth, 60)) << "none held: before the waiting unit";
    share.set_limit(80);
    EXPECT_TRUE(ready.empty()) << "nothing given back, nothing looked at";
    share.regrant();
    ASSERT_EQ(ready.size(), 1u);
    unit.await_resume();
    EXPECT_EQ(share.held(), 80u);
    share.give_back(20);
    share.give_back_growth(60);
  }
}

// The whole server's head growth: half of what the process may still use, and
// under an address-space limit half of what is left of it once each loop's
// stack and allocator arena are counted.
TEST(HeadGrowth, TheServersShareOfItsMemory) {
  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    const char* what;
    std::uint64_t memory, resident, address_space, mapped;
    std::size_t loops;
    std::size_t growth;
  };
  const Case cases[] = {
      {"a 64 MiB cgroup", 64 * MiB, 4 * MiB, 0, 300 * MiB, 4, 30 * MiB},
      {"more resident than the limit", 64 * MiB, 80 * MiB, 0, 0, 1, 0},
      {"nothing known", UINT64_MAX, 0, 0, 0, 1, static_cast<std::size_t>(UINT64_MAX / 2)},
      {"256 MiB of address space, one loop", UINT64_MAX, 4 * MiB, 256 * MiB, 100 * MiB, 1,
       (256 - 100 - 72) * MiB / 2},
      {"the address space taken by the loops", UINT64_MAX, 4 * MiB, 256 * MiB, 100 * MiB, 3, 0},
      {"the smaller of the two", 64 * MiB, 4 * MiB, 1024 * MiB, 100 * MiB, 2, 30 * MiB},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(process::head_memory_for(c.memory, c.resident, c.address_space, c.mapped, c.loops),
              c.growth)
        << c.what;
  }
}

}  // namespace
}  // namespace tests
