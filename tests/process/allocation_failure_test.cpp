// An allocation that fails on an event loop ends the connection it served,
// never the loop or the process. This binary replaces the global operator new
// with one that can be told to fail: the server's frames and buffer blocks
// come from operator new too, so every allocation a connection makes, in its
// coroutines or in the loop on its behalf, can be the one that fails.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/conn/connection_root.hpp"
#include "server/io/buffer.hpp"
#include "server/io/log.hpp"
#include "server/io/loop_core.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/greeting.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/memory_stream.hpp"

// ---- the failing allocator ------------------------------------------------

namespace {

// Allocations still let through before one fails; -1 when none is to fail.
std::atomic<long> g_countdown{-1};
// Only allocations of at least this many bytes count down.
std::atomic<std::size_t> g_min_size{0};
// Once one has failed, every later one fails too, until `disarm`: memory
// that stays short, not a single unlucky call.
std::atomic<bool> g_persist{false};
std::atomic<bool> g_failing{false};
std::atomic<long> g_failures{0};
std::atomic<long> g_live{0};  // blocks allocated and not yet freed
// Threads whose allocations never fail: the test's own, and test scaffolding.
thread_local bool t_exempt = false;
const bool g_main_exempt = (t_exempt = true);

bool inject(std::size_t n) {
  if (t_exempt || n < g_min_size.load(std::memory_order_relaxed)) return false;
  if (g_failing.load(std::memory_order_relaxed)) {
    g_failures.fetch_add(1);
    return true;
  }
  long left = g_countdown.load();
  while (left >= 0 && !g_countdown.compare_exchange_weak(left, left - 1)) {
  }
  if (left != 0) return false;
  if (g_persist.load()) g_failing.store(true);
  g_failures.fetch_add(1);
  return true;
}

void* allocate(std::size_t n, std::size_t align, bool nothrow) {
  if (inject(n)) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(n == 0 ? 1 : n);
  } else if (posix_memalign(&p, align, n == 0 ? align : n) != 0) {
    p = nullptr;
  }
  if (p == nullptr) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  g_live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

}  // namespace

void* operator new(std::size_t n) {
  return allocate(n, kPlain, false);
}
void* operator new[](std::size_t n) {
  return allocate(n, kPlain, false);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n, kPlain, true);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n, kPlain, true);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a), false);
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a), false);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a), true);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a), true);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}

namespace tests {
namespace {

// Makes allocation `after` + 1 on the threads not exempt (counting only those
// of `min_size` bytes or more) fail; with `persist`, every one after it too.
void arm(long after, bool persist, std::size_t min_size = 0) {
  g_failing.store(false);
  g_persist.store(persist);
  g_min_size.store(min_size);
  g_countdown.store(after);
}
void disarm() {
  g_countdown.store(-1);
  g_failing.store(false);
  g_persist.store(false);
  g_min_size.store(0);
}

struct Exempt {
  bool was = std::exchange(t_exempt, true);
  ~Exempt() { t_exempt = was; }
};

// ---- the log's throttle ---------------------------------------------------

TEST(ConnectionFailureLog, AtMostOneLinePerIntervalCountingTheOthers) {
  using namespace std::chrono;
  struct Case {
    int at_ms;
    long admitted;  // -1: held back; else the count of held-back lines it reports
  };
  const Case cases[] = {
      {0, 0},     {1, -1},    {500, -1}, {999, -1}, {1000, 3},
      {1000, -1}, {1999, -1}, {5000, 2}, {6000, 0},
  };
  io::LineThrottle throttle(seconds(1));
  auto start = io::LineThrottle::Clock::time_point{} + hours(1);
  for (const Case& c : cases) {
    auto got = throttle.admit(start + milliseconds(c.at_ms));
    EXPECT_EQ(got ? static_cast<long>(*got) : -1, c.admitted) << "at " << c.at_ms << " ms";
  }
}

// ---- one connection over memory, with each of its allocations failing ----

// A loop for the connection root: the list of live connections and the
// context it owns, nothing else.
class MemoryLoop : public io::LoopCore {
 public:
  // Its context's memory share has no limit: no connection here waits for it.
  explicit MemoryLoop(const std::vector<std::string_view>& pieces) : input(pieces) {
    auto context =
        std::make_unique<conn::LoopContext>(greeting_router(), io::ShareBounds{},
                                            &io::LoopCore::defer, static_cast<io::LoopCore*>(this));
    io::MemoryShare& memory = context->memory;
    attach(std::move(context), memory);
  }
  using io::LoopCore::live;
  const std::vector<std::string_view>& input;
  bool stream_made = false;
  bool stream_gone = false;
  bool closed = false;
  std::string* output = nullptr;  // reserved by the test, so copying into it allocates nothing
};

// The memory stream as a connection root makes its stream. Its own
// allocations (the output it collects) never fail: a socket has none.
class RootStream : public MemoryStream {
 public:
  RootStream(MemoryLoop& loop, int) : MemoryStream(copy(loop.input)), loop_(loop) {
    loop.stream_made = true;
  }
  ~RootStream() {
    loop_.stream_gone = true;
    loop_.closed = calls.closed;
    loop_.output->assign(output);
  }
  long write(const char* p, std::size_t n) {
    Exempt exempt;
    return MemoryStream::write(p, n);
  }
  void attach(io::LiveLink&) {}

 private:
  static std::vector<std::string_view> copy(const std::vector<std::string_view>& v) {
    Exempt exempt;
    return v;
  }
  MemoryLoop& loop_;
};

struct MemoryRun {
  bool stream_made = false;
  bool stream_gone = false;
  bool closed = false;
  std::size_t live_after = 0;  // connections the loop still lists
  long leaked = 0;             // blocks taken during the run and not given back
  std::string output;
};

// Runs the connection on a thread of its own, as a loop would, so that its
// per-thread pools start empty and are gone when it ends.
MemoryRun run_on_thread(const std::vector<std::string_view>& input) {
  MemoryRun run;
  run.output.reserve(1 << 16);
  long before = g_live.load();
  std::thread t([&] {
    std::optional<MemoryLoop> made;
    {
      Exempt exempt;  // a loop is made before it serves anyone
      made.emplace(input);
    }
    MemoryLoop& loop = *made;
    loop.output = &run.output;
    conn::start_connection<RootStream>(loop, -1);
    run.live_after = loop.live();
    run.stream_made = loop.stream_made;
    run.stream_gone = loop.stream_gone;
    run.closed = loop.closed;
  });
  t.join();
  run.leaked = g_live.load() - before;
  return run;
}

// Requests that take the connection down most of its paths: answered at
// once, a body read and dropped, a head that outgrows its first block, and
// a reply that closes.
std::string sweep_input() {
  return "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
         "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde"
         "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " +
         std::string(20000, 'a') +
         "\r\n\r\n"
         "GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

class MemoryConnection : public ::testing::TestWithParam<bool> {};
std::string failure_name(const ::testing::TestParamInfo<bool>& param) {
  return param.param ? "persisting" : "single";
}
INSTANTIATE_TEST_SUITE_P(Failures, MemoryConnection, ::testing::Values(false, true), failure_name);

// For every k, allocation k of the connection fails: its root, a nested
// frame, a buffer's block or growth, the parser's or writer's memory. Each
// time the connection ends, its stream closed and every block it took given
// back, with the replies before the failure whole and nothing after.
TEST_P(MemoryConnection, EachAllocationThatFailsEndsTheConnectionAndFreesWhatItHeld) {
  const bool persist = GetParam();
  greeting_router();
  std::string input = sweep_input();
  std::vector<std::string_view> pieces = {std::string_view(input).substr(0, 40),
                                          std::string_view(input).substr(40, 3000),
                                          std::string_view(input).substr(3040)};
  MemoryRun clean = run_on_thread(pieces);
  ASSERT_EQ(clean.leaked, 0);
  ASSERT_TRUE(clean.stream_gone && clean.closed);
  const std::string expected = mask_date(clean.output);
  ASSERT_EQ(expected.find("HTTP/1.1 404"), expected.rfind("HTTP/1.1 "));

  constexpr long kBound = 5000;
  long k = 0;
  for (; k < kBound; ++k) {
    long failures = g_failures.load();
    arm(k, persist);
    MemoryRun run = run_on_thread(pieces);
    disarm();
    bool failed = g_failures.load() != failures;
    SCOPED_TRACE("allocation " + std::to_string(k + 1) + (failed ? " failed" : " did not fail"));
    EXPECT_EQ(run.leaked, 0);
    EXPECT_EQ(run.stream_gone, run.stream_made);
    EXPECT_EQ(run.live_after, 0u);
    std::string got = mask_date(run.output);
    EXPECT_EQ(expected.substr(0, got.size()), got);
    if (!failed) {
      EXPECT_EQ(got, expected);
      break;
    }
  }
  EXPECT_LT(k, kBound);
  EXPECT_GT(k, 3);  // the connection allocates: the sweep saw failures
}

// A handler that finds no memory has not failed by itself: its connection
// closes with no reply, the replies before it sent, and no panic line is
// logged for it (one per request would flood the log under memory pressure).
TEST(HandlerWithoutMemory, ClosesItsConnectionWithoutAPanicLine) {
  http::Router router;
  routes(router);
  router.handle("/oom",
                [](http::ResponseWriter&, const http::Request&) { throw std::bad_alloc(); });
  const std::string first = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string second = "GET /oom HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string reply = mask_date(run_connection(router, {first}).output);
  const std::string with_body = "POST /oom HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab";
  for (const std::string& oom : {second, with_body}) {
    SCOPED_TRACE(oom);
    CapturedLog log;
    Outcome out = run_connection(router, {first, oom, first});
    EXPECT_EQ(mask_date(out.output), reply);
    EXPECT_EQ(out.ending, Ending::closed);
    EXPECT_EQ(log.text().find("panic"), std::string::npos) << log.text();
  }
}

// ---- on a loop, over a socket ---------------------------------------------

int count_sockets() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int count = 0;
  while (dirent* e = readdir(d)) {
    char link[64];
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(path.c_str(), link, sizeof link);
    if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)).starts_with("socket:"))
      ++count;
  }
  closedir(d);
  return count;
}

// Waits a bounded time for the server to have closed its end of every
// connection the test closed.
bool sockets_back_to(int count) {
  for (int i = 0; i < 500; ++i) {
    if (count_sockets() == count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return count_sockets() == count;
}

constexpr std::string_view kHello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";

// One reply to `kHello` on a connection that stays open.
std::string hello_on(Client& c) {
  if (!c.send(kHello)) return "";
  std::string got;
  while (got.find("hello from GO!!!\n") == std::string::npos) {
    std::string more = c.read_at_least(1);
    if (more.empty()) break;
    got += more;
  }
  return mask_date(got);
}

class LoopFailure : public EngineTest {};
INSTANTIATE_FOR_ENGINES(LoopFailure);

// For every k, a new server with one loop and a connection kept open on it,
// and a new connection whose allocation k on the server fails (with
// `persist`, every one after it too until that connection is seen closed):
// whether that is the hand-off, the root frame, the io_uring record, a
// nested frame, a buffer or a listed send, the new connection is closed
// with whole replies or none, its socket is closed on the server too, and
// the kept connection is served afterwards on the same loop.
TEST_P(LoopFailure, EachAllocationThatFailsEndsOnlyItsConnection) {
  const std::string input =
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde"
      "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " +
      std::string(6000, 'a') + "\r\nConnection: close\r\n\r\n";
  std::string expected;
  {
    TestServer server(greeting_router(), 1, GetParam());
    expected = mask_date(exchange_once(server.port(), input));
  }
  ASSERT_EQ(expected.find("HTTP/1.1 200"), 0u);
  for (bool persist : {false, true}) {
    SCOPED_TRACE(persist ? "failures persist" : "single failure");
    constexpr long kBound = 2000;
    long k = 0;
    for (; k < kBound; ++k) {
      TestServer server(greeting_router(), 1, GetParam());
      Client kept(server.port());
      const std::string hello_reply = hello_on(kept);
      ASSERT_NE(hello_reply.find("200 OK"), std::string::npos);
      const int sockets = count_sockets();
      long failures = g_failures.load();
      std::string got;
      bool closed;
      {
        arm(k, persist);
        Client victim(server.port());
        victim.send(input);
        got = mask_date(victim.read_until_close());
        closed = victim.closed();
        disarm();
      }
      bool failed = g_failures.load() != failures;
      SCOPED_TRACE("allocation " + std::to_string(k + 1) + (failed ? " failed" : " did not fail"));
      EXPECT_TRUE(closed);
      EXPECT_EQ(expected.substr(0, got.size()), got);
      EXPECT_TRUE(sockets_back_to(sockets));
      ASSERT_EQ(hello_on(kept), hello_reply);
      if (!failed) {
        EXPECT_EQ(got, expected);
        break;
      }
    }
    EXPECT_LT(k, kBound);
    EXPECT_GT(k, 0);
  }
}

// The fault as memory limits show it: a big head outgrows its buffer and the
// growth fails. Only that connection goes; the one kept open on the loop and
// a new one are served, and so is the same head once memory is there.
TEST_P(LoopFailure, ABigHeadWhoseBufferCannotGrowEndsOnlyItsConnection) {
  TestServer server(greeting_router(), 1, GetParam());
  Client kept(server.port());
  const std::string hello_reply = hello_on(kept);
  ASSERT_NE(hello_reply.find("200 OK"), std::string::npos);
  const std::string head =
      "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n";

  long failures = g_failures.load();
  arm(0, true, 64 << 10);  // every allocation of 64 KiB or more fails
  // A head grows into pages mapped for it alone: those fail the same way.
  io::Buffer::refuse_mapping = [](std::size_t bytes) { return inject(bytes); };
  {
    Client big(server.port());
    big.send(head);
    EXPECT_EQ(big.read_until_close(), "");
    EXPECT_TRUE(big.closed());
    EXPECT_EQ(hello_on(kept), hello_reply);
    Client fresh(server.port());
    EXPECT_EQ(hello_on(fresh), hello_reply);
  }
  disarm();
  io::Buffer::refuse_mapping = nullptr;
  EXPECT_GT(g_failures.load(), failures);

  Client again(server.port());
  again.send(head);
  EXPECT_EQ(mask_date(again.read_at_least(hello_reply.size())), hello_reply);
  EXPECT_EQ(hello_on(kept), hello_reply);
}

}  // namespace
}  // namespace tests
