// Delayed closes over real sockets, many at once, on each engine: after the
// reply the server shuts down its sending side, waits 500 ms without reading
// and closes. A peer that sends more after the half-close, or had sent more
// than the server read, learns of the close only by the reset the kernel
// answers unread input with, when the wait is over; a peer that left nothing
// unread sees the end of stream alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/loopback.hpp"
#include "tests/support/scripted_peers.hpp"
#include "tests/support/table.hpp"

namespace tests {
namespace {

using std::chrono::milliseconds;

// A GET whose head has not ended after `size` bytes.
std::string unended_head(std::size_t size) {
  std::string s = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  return s + std::string(size - s.size(), 'p');
}

// A chunked body of `length` bytes in chunks of at most 4096, ended.
std::string chunked_post(std::size_t length) {
  std::string s = "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  while (length > 0) {
    std::size_t n = std::min<std::size_t>(length, 4096);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    s.append(size).append(n, 'b').append("\r\n");
    length -= n;
  }
  return s + "0\r\n\r\n";
}

const std::string kDeclared = "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n";
const std::string kGated =
    "POST /hello HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 300000\r\n\r\n";

// What the peer does besides its request.
enum class Extra {
  probe,        // one byte once the server's end of stream has come
  sent_before,  // with the request, more than the server reads of it
  none,
};

const char* extra_name(Extra extra) {
  switch (extra) {
    case Extra::probe:
      return ", a byte after the half-close";
    case Extra::sent_before:
      return ", more sent before it";
    case Extra::none:
      break;
  }
  return ", nothing more";
}

struct Trigger {
  const char* name;
  std::string request;  // read whole by the server
  std::string more;     // sent with it for `Extra::sent_before`, left unread
  std::string reply;
};

// Each engine, on one loop and on four.
using EngineAndLoops = std::tuple<process::Engine, std::size_t>;
class DelayedClose : public ::testing::TestWithParam<EngineAndLoops> {
 protected:
  void SetUp() override { SKIP_UNLESS_AVAILABLE(std::get<0>(GetParam())); }
};
std::string engine_and_loops(const ::testing::TestParamInfo<EngineAndLoops>& p) {
  return std::string(process::engine_name(std::get<0>(p.param))) + "_" +
         std::to_string(std::get<1>(p.param)) + "_loops";
}
INSTANTIATE_TEST_SUITE_P(Engines, DelayedClose,
                         ::testing::Combine(::testing::ValuesIn(test_engines()),
                                            ::testing::Values(std::size_t{1}, std::size_t{4})),
                         engine_and_loops);

// Every delayed close the rules make, with each kind of peer twice: 24
// connections, all in their waits at once. The bytes sent before the
// half-close and not read are a few kilobytes at most, so that an engine
// which took input from the socket ahead of the connection would have taken
// them all; and a peer that left nothing unread must not be reset.
TEST_P(DelayedClose, InputLeftUnreadMakesTheCloseAResetAtTheEndOfTheWait) {
  const std::string closing = greeting("HTTP/1.1", "Connection: close\r\n");
  const Trigger triggers[] = {
      {"the 431 reply", unended_head(conn::kHeadBudget), std::string(2000, 'p'), too_large()},
      {"a declared body over the limit", kDeclared + std::string(1000, 'a'), std::string(6000, 'a'),
       closing},
      {"a chunked body over the limit", chunked_post(300000), std::string(6000, 'z'), closing},
      {"the early close of a body held back", kGated, std::string(6000, 'a'), closing},
  };
  struct Expected {
    std::string name;
    std::string reply;
    Extra extra;
  };
  std::vector<PeerScript> scripts;
  std::vector<Expected> expected;
  for (int copy = 0; copy < 2; ++copy) {
    for (const Trigger& t : triggers) {
      for (Extra extra : {Extra::probe, Extra::sent_before, Extra::none}) {
        PeerScript s;
        s.name = std::string(t.name) + extra_name(extra);
        std::string bytes = extra == Extra::sent_before ? t.request + t.more : t.request;
        // The second copy sends the start of its head alone, so that the
        // connection first waits for the rest (on io_uring: by the ring).
        if (copy == 0) {
          s.steps = {bytes};
        } else {
          s.steps = {bytes.substr(0, 10), bytes.substr(10)};
        }
        s.probe = extra == Extra::probe;
        scripts.push_back(s);
        expected.push_back({s.name, t.reply, extra});
      }
    }
  }

  auto [engine, loops] = GetParam();
  TestServer server(greeting_router(), loops, engine);
  std::vector<PeerResult> results = run_peers(server.port(), scripts);
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const PeerResult& r = results[i];
    EXPECT_EQ(mask_date(r.received), expected[i].reply);
    if (expected[i].extra == Extra::none) {
      EXPECT_EQ(r.end, PeerEnd::end_of_stream);
      continue;
    }
    // The close comes 500 ms after the half-close, which the peer saw a
    // little after it was made; the bounds leave room for a loaded machine.
    EXPECT_EQ(r.end, PeerEnd::reset_after_end);
    if (r.end == PeerEnd::reset_after_end) {
      EXPECT_GE(r.reset_after, milliseconds(400)) << describe(r);
      EXPECT_LE(r.reset_after, milliseconds(1000)) << describe(r);
    }
  }
}

}  // namespace
}  // namespace tests
