// The greeting and its framing, end to end through the connection loop.
#include <gtest/gtest.h>

#include "tests/support/memory_stream.hpp"
#include "tests/support/table.hpp"

namespace http::testing {
namespace {

constexpr std::string_view kGet11 = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kHead11 = "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(Greeting, Replies) {
  // The masked Date has the length of a real one, so these are wire sizes.
  EXPECT_EQ(greeting("HTTP/1.1").size(), 134u);
  EXPECT_EQ(greeting_head("HTTP/1.1").size(), 117u);
  check_rows({
      {"GET over HTTP/1.1 stays open", std::string(kGet11), greeting("HTTP/1.1"), Ending::open},
      {"HEAD keeps the length and drops the body", std::string(kHead11), greeting_head("HTTP/1.1"),
       Ending::open},
      {"HTTP/1.0 closes", "GET /hello HTTP/1.0\r\n\r\n", greeting("HTTP/1.0"), Ending::closed},
      {"HTTP/1.0 keep-alive is answered and kept",
       "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       greeting("HTTP/1.0", "Connection: keep-alive\r\n"), Ending::open},
      {"Connection: close is echoed and honoured",
       "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       greeting("HTTP/1.1", "Connection: close\r\n"), Ending::closed},
      // Fed one byte at a time (and cut at every offset) by the table itself.
      {"GET then HEAD in one write", std::string(kGet11) + std::string(kHead11),
       greeting("HTTP/1.1") + greeting_head("HTTP/1.1"), Ending::open},
  });
}

// Replies to requests that arrived together are gathered and written once
// they pass the gather limit (about 32 KiB), then again at the next read; a
// hostile stream writes each gathering in short pieces.
TEST(Greeting, ManyPipelinedRequestsPassTheGatherLimit) {
  std::string input, reply;
  for (int i = 0; i < 300; ++i) {
    input += kGet11;
    reply += greeting("HTTP/1.1");
  }
  input += "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  reply += greeting("HTTP/1.1", "Connection: close\r\n");
  ASSERT_GT(reply.size(), std::size_t{32} << 10);
  check_row({"300 GETs and a closing one in one write", input, reply, Ending::closed},
            Grind::few_offsets);
}

}  // namespace
}  // namespace http::testing
