// The greeting and its framing, end to end through the connection loop.
#include <gtest/gtest.h>

#include "tests/support/memory_stream.hpp"
#include "tests/support/table.hpp"

namespace http::testing {
namespace {

TEST(Greeting, GetOverHttp11Is134BytesAndStaysOpen) {
  auto out = run_connection(greeting_router(), {"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"});
  EXPECT_EQ(out.output.size(), 134u);
  EXPECT_EQ(mask_date(out.output), greeting("HTTP/1.1"));
  EXPECT_EQ(out.ending, Ending::open);
}

TEST(Greeting, HeadKeepsTheLengthAndDropsTheBody) {
  auto out = run_connection(greeting_router(), {"HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n"});
  std::string want = greeting_head("HTTP/1.1");
  EXPECT_EQ(out.output.size(), 117u);
  EXPECT_EQ(mask_date(out.output), want);
  EXPECT_EQ(out.ending, Ending::open);
}

TEST(Greeting, Http10ClosesUnlessKeepAliveIsAsked) {
  auto plain = run_connection(greeting_router(), {"GET /hello HTTP/1.0\r\n\r\n"});
  EXPECT_EQ(mask_date(plain.output), greeting("HTTP/1.0"));
  EXPECT_EQ(plain.ending, Ending::closed);

  auto kept =
      run_connection(greeting_router(), {"GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"});
  EXPECT_EQ(mask_date(kept.output), greeting("HTTP/1.0", "Connection: keep-alive\r\n"));
  EXPECT_EQ(kept.ending, Ending::open);
}

TEST(Greeting, ConnectionCloseIsEchoedAndHonoured) {
  auto out = run_connection(greeting_router(),
                            {"GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"});
  EXPECT_EQ(mask_date(out.output), greeting("HTTP/1.1", "Connection: close\r\n"));
  EXPECT_EQ(out.ending, Ending::closed);
}

TEST(Greeting, SameOutcomeWhenFedOneByteAtATime) {
  std::string_view req =
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nHEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  auto whole = run_connection(greeting_router(), {req});
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < req.size(); ++i) cuts.push_back(i);
  auto dribbled = run_split(greeting_router(), req, cuts);
  EXPECT_EQ(mask_date(dribbled.output), mask_date(whole.output));
  EXPECT_EQ(dribbled.ending, whole.ending);
}

}  // namespace
}  // namespace http::testing
