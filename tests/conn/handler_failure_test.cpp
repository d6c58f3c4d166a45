// A handler that throws: its connection closes with no reply, the replies
// before it sent, and one panic line names the peer, the exception, the
// request's method and target, and the exception's type. The same whichever
// way the request is answered: at once (no body) or by the steps that read
// a body first, with or without an expectation.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/http/router.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/greeting.hpp"
#include "tests/support/memory_stream.hpp"

namespace tests {
namespace {

namespace sample {
struct Trouble : std::logic_error {
  Trouble() : std::logic_error("trouble") {}
};
}  // namespace sample

void throws_runtime(http::ResponseWriter&, const http::Request&) {
  throw std::runtime_error("boom");
}
void throws_own(http::ResponseWriter&, const http::Request&) {
  throw sample::Trouble();
}
void throws_int(http::ResponseWriter&, const http::Request&) {
  throw 7;
}

const http::Router& failing_router() {
  static const http::Router* router = [] {
    auto* r = new http::Router;
    routes(*r);
    r->handle("/runtime/", throws_runtime);
    r->handle("/own", throws_own);
    r->handle("/int", throws_int);
    return r;
  }();
  return *router;
}

struct Case {
  std::string name;
  std::string request;
  std::string log;  // after the time stamp
};

constexpr std::string_view kHello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(HandlerThatThrows, ClosesWithoutAReplyAndLogsOnePanicLineOnEveryPath) {
  const std::string long_target = "/runtime/" + std::string(70000, 'a');
  const std::vector<Case> cases = {
      {"no body", "GET /runtime/x HTTP/1.1\r\nHost: x\r\n\r\n",
       "http: panic serving 127.0.0.1:40000: boom\nhandler for GET /runtime/x threw "
       "std::runtime_error\n"},
      {"a body of known length", "POST /own HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       "http: panic serving 127.0.0.1:40000: trouble\nhandler for POST /own threw "
       "tests::(anonymous namespace)::sample::Trouble\n"},
      {"a chunked body",
       "PUT /int HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "http: panic serving 127.0.0.1:40000: unknown exception\nhandler for PUT /int threw "
       "unknown\n"},
      {"an expectation to continue",
       "POST /runtime/y HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab",
       "http: panic serving 127.0.0.1:40000: boom\nhandler for POST /runtime/y threw "
       "std::runtime_error\n"},
      // The line stops at 64 KiB of trace.
      {"a long target", "GET " + long_target + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "http: panic serving 127.0.0.1:40000: boom\n" +
           ("handler for GET " + long_target).substr(0, 64 << 10) + "\n"},
  };
  const std::string one_reply = mask_date(run_connection(failing_router(), {kHello}).output);
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    Outcome out = run_connection(failing_router(), {kHello, c.request, kHello});
    EXPECT_EQ(mask_date(out.output), one_reply);
    EXPECT_EQ(out.ending, Ending::closed);
    std::string text = log.text();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, stamp)) << text;
    EXPECT_EQ(text.substr(m[0].length()), c.log);
  }
}

}  // namespace
}  // namespace tests
