// The greeting and its framing, end to end through the connection loop.
#include <gtest/gtest.h>

#include "tests/support/memory_stream.hpp"
#include "tests/support/table.hpp"

namespace tests {
namespace {

constexpr std::string_view kGet11 = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kHead11 = "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n";

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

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
      {"runs of GET and HEAD in one write, each request answered as its own",
       repeat(kGet11, 3) + repeat(kHead11, 3) + repeat(kGet11, 2),
       repeat(greeting("HTTP/1.1"), 3) + repeat(greeting_head("HTTP/1.1"), 3) +
           repeat(greeting("HTTP/1.1"), 2),
       Ending::open},
  });
}

// On HTTP/1.0 a "close" in any Connection field outranks "keep-alive": the
// reply is the one to HTTP/1.0 without keep-alive, and the connection closes
// after it. What follows the request is never answered.
TEST(Greeting, Http10CloseBesideKeepAliveCloses) {
  auto get10 = [](std::string_view fields) {
    return "GET /hello HTTP/1.0\r\n" + std::string(fields) + "\r\n";
  };
  std::string kept = greeting("HTTP/1.0", "Connection: keep-alive\r\n");
  std::string next = "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  check_rows({
      {"one field, keep-alive first", get10("Connection: keep-alive, close\r\n") + next,
       greeting("HTTP/1.0"), Ending::closed},
      {"one field, close first", get10("Connection: close, keep-alive\r\n") + next,
       greeting("HTTP/1.0"), Ending::closed},
      {"one field, among other elements and an empty one",
       get10("Connection: keep-alive, , x-foo,close\r\n"), greeting("HTTP/1.0"), Ending::closed},
      {"two fields, keep-alive first",
       get10("Connection: keep-alive\r\nConnection: close\r\n") + next, greeting("HTTP/1.0"),
       Ending::closed},
      {"two fields, close first", get10("Connection: close\r\nConnection: keep-alive\r\n") + next,
       greeting("HTTP/1.0"), Ending::closed},
      {"two fields with another between",
       get10("Connection: keep-alive\r\nX-A: b\r\nConnection: x-foo, close\r\n"),
       greeting("HTTP/1.0"), Ending::closed},
      {"upper case", get10("CONNECTION: KEEP-ALIVE, CLOSE\r\n"), greeting("HTTP/1.0"),
       Ending::closed},
      {"lower case, two fields", get10("connection: keep-alive\r\nconnection: close\r\n"),
       greeting("HTTP/1.0"), Ending::closed},
      {"mixed case", get10("Connection: Keep-Alive, Close\r\n"), greeting("HTTP/1.0"),
       Ending::closed},
      {"with a body",
       "POST /hello HTTP/1.0\r\nConnection: keep-alive, close\r\nContent-Length: 5\r\n\r\nhello" +
           next,
       greeting("HTTP/1.0"), Ending::closed},
      {"with a body, two fields",
       "POST /hello HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n"
       "Content-Length: 3\r\n\r\nabc" +
           next,
       greeting("HTTP/1.0"), Ending::closed},
      {"HEAD", "HEAD /hello HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n" + next,
       greeting_head("HTTP/1.0"), Ending::closed},
      {"HEAD, two fields",
       "HEAD /hello HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
       greeting_head("HTTP/1.0"), Ending::closed},
      {"a route's own reply", "GET /nowhere HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
       not_found("HTTP/1.0"), Ending::closed},
      {"after a kept request", next + get10("Connection: keep-alive, close\r\n") + next,
       kept + greeting("HTTP/1.0"), Ending::closed},
      // Without a "close" element nothing changes.
      {"keep-alive alone is kept", next + next, kept + kept, Ending::open},
      {"keep-alive beside other elements is kept", get10("Connection: x-foo, keep-alive\r\n"), kept,
       Ending::open},
      {"keep-alive in upper case is kept", get10("CONNECTION: KEEP-ALIVE\r\n"), kept, Ending::open},
      {"an element that only begins with close", get10("Connection: keep-alive, closed\r\n"), kept,
       Ending::open},
      {"keep-alive and another field", get10("Connection: keep-alive\r\nConnection: x-foo\r\n"),
       kept, Ending::open},
      {"HEAD with keep-alive is kept",
       "HEAD /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + next,
       greeting("HTTP/1.0", "Connection: keep-alive\r\n", true) + kept, Ending::open},
      {"close alone", get10("Connection: close\r\n"), greeting("HTTP/1.0"), Ending::closed},
      {"HTTP/1.1 says close as before",
       std::string(kGet11.substr(0, kGet11.size() - 2)) + "Connection: keep-alive, close\r\n\r\n",
       greeting("HTTP/1.1", "Connection: close\r\n"), Ending::closed},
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
}  // namespace tests
