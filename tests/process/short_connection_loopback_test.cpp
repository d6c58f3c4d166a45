// Short connections over real sockets, on each engine: the reply and the
// close whichever way the server takes. On io_uring a connection whose
// request is already there is read, answered and closed with plain calls;
// one whose head comes in pieces, or that stays for more requests, goes
// over to the ring part way. Each path gives the same bytes and a clean
// close (an end of stream, never a reset).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/greeting.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/memory_stream.hpp"

namespace tests {
namespace {

constexpr std::string_view kGet = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kGetClose =
    "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

const std::string& greeting() {
  static const std::string s =
      "HTTP/1.1 200 OK\r\nDate: Xxx, 00 Xxx 0000 00:00:00 GMT\r\nContent-Length: 17\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nhello from GO!!!\n";
  return s;
}

const std::string& greeting_close() {
  static const std::string s =
      "HTTP/1.1 200 OK\r\nDate: Xxx, 00 Xxx 0000 00:00:00 GMT\r\nContent-Length: 17\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nhello from GO!!!\n";
  return s;
}

class ShortConnection : public EngineTest {};
INSTANTIATE_FOR_ENGINES(ShortConnection);

struct Case {
  const char* name;
  // Sent in turn, with a pause between, so that the server has usually read
  // what came before: the first read then finds the socket empty and the
  // rest arrives by the engine's wait.
  std::vector<std::string_view> steps;
  bool half_close;  // the client shuts down its sending side after the last step
  std::string reply;
};

TEST_P(ShortConnection, ReplyThenCleanClose) {
  const Case cases[] = {
      {"the request is there at once", {kGetClose}, false, greeting_close()},
      {"the peer half-closes after its request", {kGet}, true, greeting()},
      {"two requests in one write, the second closes",
       {std::string_view("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
                         "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")},
       false,
       greeting() + greeting_close()},
      {"the head in two pieces",
       {"GET /hello HTTP/1.1\r\n", "Host: x\r\nConnection: close\r\n\r\n"},
       false,
       greeting_close()},
      {"a request, then one that closes", {kGet, kGetClose}, false, greeting() + greeting_close()},
      {"a request, then one more and a half-close", {kGet, kGet}, true, greeting() + greeting()},
  };
  TestServer server(greeting_router(), 1, GetParam());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    std::string got;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(client.send(c.steps[i]));
    }
    if (c.half_close) client.shutdown_write();
    got += client.read_until_close();
    EXPECT_EQ(mask_date(got), c.reply);
    EXPECT_TRUE(client.closed());
    EXPECT_FALSE(client.reset());
  }
}

// A reply far larger than the socket takes at once: the first send takes what
// fits and the rest follows, all of it before the close.
constexpr std::size_t kBigBody = 16 << 20;

void big(http::ResponseWriter& w, const http::Request&) {
  static const std::string body = [] {
    std::string s(kBigBody, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }();
  w.header().set("Content-Length", w.keep(std::to_string(body.size())));
  w.write(body);
}

TEST_P(ShortConnection, LargeReplyGoesOutWholeBeforeTheClose) {
  http::Router router;
  router.handle("/big", big);
  routes(router);
  TestServer server(router, 1, GetParam());
  struct Step {
    const char* name;
    std::vector<std::string_view> requests;  // each waits for the reply before it
  };
  const Step steps[] = {
      {"alone, closing", {"GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}},
      {"then a request that closes", {"GET /big HTTP/1.1\r\nHost: x\r\n\r\n", kGetClose}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Client client(server.port());
    std::string got;
    for (std::string_view r : s.requests) {
      ASSERT_TRUE(client.send(r));
      if (r == kGetClose) {
        got = client.read_until_close(30s);
        EXPECT_EQ(mask_date(got), greeting_close());
      } else {
        got = client.read_at_least(kBigBody, 30s);
        std::size_t head_end = got.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        std::size_t total = head_end + 4 + kBigBody;
        if (got.size() < total && !client.closed())
          got += client.read_at_least(total - got.size(), 30s);
        if (s.requests.size() == 1) got += client.read_until_close(30s);
        ASSERT_EQ(got.size(), total);
        EXPECT_EQ(got.compare(0, 15, "HTTP/1.1 200 OK"), 0);
        std::string_view body = std::string_view(got).substr(head_end + 4);
        bool intact = true;
        for (std::size_t i = 0; i < body.size() && intact; ++i)
          intact = body[i] == static_cast<char>('a' + i % 26);
        EXPECT_TRUE(intact) << "the body arrived out of order or damaged";
      }
    }
    EXPECT_TRUE(client.closed());
    EXPECT_FALSE(client.reset());
  }
}

}  // namespace
}  // namespace tests
