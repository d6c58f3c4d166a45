// Request bodies and "Expect" over real sockets: the exact reply and what the
// connection does afterwards.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/loopback.hpp"
#include "tests/support/memory_stream.hpp"

namespace tests {
namespace {

constexpr std::string_view kDate = "Date: Xxx, 00 Xxx 0000 00:00:00 GMT\r\n";
constexpr std::string_view kGet = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";

std::string greeting(std::string_view extra = "", std::string_view status = "HTTP/1.1 200 OK") {
  std::string s(status);
  s.append("\r\n").append(kDate);
  s.append("Content-Length: 17\r\nContent-Type: text/plain; charset=utf-8\r\n");
  s.append(extra).append("\r\nhello from GO!!!\n");
  return s;
}
const std::string kClose = "Connection: close\r\n";

std::string post(std::size_t length) {
  std::string s =
      "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  s.append(length, 'a');
  return s;
}

// A chunked body of `length` bytes in chunks of at most 4096.
std::string post_chunked(std::size_t length) {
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

// Sends on its own thread, so that a server which stops reading a large body
// cannot block the test; shutting the socket down at the end wakes a blocked send.
class BackgroundSend {
 public:
  BackgroundSend(int fd, std::string bytes) : fd_(fd), bytes_(std::move(bytes)) {
    thread_ = std::thread([this] {
      std::string_view rest = bytes_;
      while (!rest.empty()) {
        ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    });
  }
  ~BackgroundSend() { finish(); }
  void finish() {
    if (!thread_.joinable()) return;
    ::shutdown(fd_, SHUT_WR);
    thread_.join();
  }
  // Waits for the send to end by itself (it must, when the server reads everything).
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  int fd_;
  std::string bytes_;
  std::thread thread_;
};

enum class After {
  open,           // a second request on the same connection is answered
  closed,         // end of stream right after the reply
  delayed_close,  // end of stream (the half-close) after the full reply
};

struct BodyCase {
  const char* name;
  std::string request;
  std::string reply;
  After after;
  bool shut_write = false;  // the client shuts down its sending side after the request
};

class Bodies : public EngineTest {
 protected:
  TestServer server{greeting_router(), 2, GetParam()};
};
INSTANTIATE_FOR_ENGINES(Bodies);

TEST_P(Bodies, ReplyAndStateAfterwards) {
  const BodyCase cases[] = {
      {"declared length 262,143, body sent", post(262143), greeting(), After::open},
      {"declared length 262,144", post(262144), greeting(kClose), After::delayed_close},
      {"declared length 300,000", post(300000), greeting(kClose), After::delayed_close},
      {"chunked 262,144", post_chunked(262144), greeting(), After::open},
      {"chunked 262,145", post_chunked(262145), greeting(kClose), After::delayed_close},
      {"chunked 400,000", post_chunked(400000), greeting(kClose), After::delayed_close},
      {"small body, CRLF, then a GET", post(5) + "\r\n" + std::string(kGet),
       greeting() + greeting(), After::open},
      {"Expect: something", "GET /hello HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\n" + std::string(kDate) +
           "Content-Length: 0\r\n\r\n",
       After::closed},
      {"Expect: something, target without a route",
       "POST /nowhere HTTP/1.1\r\nHost: x\r\nExpect: something\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\n" + std::string(kDate) +
           "Content-Length: 0\r\n\r\n",
       After::closed},
      {"request, then the peer shuts down its sending side", std::string(kGet), greeting(),
       After::closed, true},
      // Input still queued behind the body must be read away before the close,
      // or the kernel answers the close with a reset. Less than an accepted
      // socket's receive window, so all of it is queued by the close; what
      // comes later, beyond the window, meets the reset.
      {"HTTP/1.0 POST with a body and more input queued",
       "POST /hello HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello" + std::string(10000, 'z'),
       greeting("", "HTTP/1.0 200 OK"), After::closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    BackgroundSend sending(client.fd(), c.request);
    if (c.shut_write) {
      sending.join();
      client.shutdown_write();
    }
    std::string reply = client.read_at_least(c.reply.size());
    EXPECT_EQ(mask_date(reply), c.reply);
    EXPECT_FALSE(client.reset());
    if (c.after == After::open) {
      sending.join();
      ASSERT_TRUE(client.send(kGet));
      EXPECT_EQ(mask_date(client.read_at_least(greeting().size())), greeting());
      EXPECT_FALSE(client.closed());
    } else {
      EXPECT_EQ(client.read_until_close(), "");
      EXPECT_TRUE(client.closed());
      EXPECT_FALSE(client.reset());
    }
  }
}

// "100-continue" with the body withheld: `hello` never reads, so the greeting
// comes at once, without an interim reply, and announces the close.
TEST_P(Bodies, ContinueGatedBodyIsNotWaitedForBeforeTheReply) {
  const std::string head =
      "POST /hello HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n";
  for (bool send_body : {true, false}) {
    SCOPED_TRACE(send_body ? "then the 10 bytes" : "then the peer closes");
    Client client(server.port());
    ASSERT_TRUE(client.send(head));
    EXPECT_EQ(mask_date(client.read_at_least(greeting(kClose).size())), greeting(kClose));
    // The server waits for the announced body rather than closing.
    EXPECT_EQ(client.wait_close(200ms), "");
    EXPECT_FALSE(client.closed());
    if (send_body) {
      ASSERT_TRUE(client.send("0123456789"));
    } else {
      client.shutdown_write();
    }
    EXPECT_EQ(client.read_until_close(), "");
    EXPECT_TRUE(client.closed());
    EXPECT_FALSE(client.reset());
  }
}

// The server-wide OPTIONS reply reads the body, so the interim reply comes first.
TEST_P(Bodies, OptionsStarReadsTheBodyAfterTheInterimReply) {
  Client client(server.port());
  ASSERT_TRUE(client.send(
      "OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  EXPECT_EQ(client.read_at_least(interim.size()), interim);
  ASSERT_TRUE(client.send("hello"));
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + std::string(kDate) + "\r\n";
  EXPECT_EQ(mask_date(client.read_at_least(ok.size())), ok);
  // The body was read to its end, so the connection carries another request.
  ASSERT_TRUE(client.send(kGet));
  EXPECT_EQ(mask_date(client.read_at_least(greeting().size())), greeting());
}

}  // namespace
}  // namespace tests
