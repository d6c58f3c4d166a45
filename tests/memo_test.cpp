// Each memo against the rule it stands in front of: whatever came before, what
// the rule gives through the memo is what the rule alone gives, and an input
// that differs in anything the rule reads is never answered from the memo.
// (The parsed-head cache has tests of its own.)
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/memo_reply_head.hpp"
#include "server/memo_route.hpp"
#include "server/memo_sniff.hpp"
#include "server/parse.hpp"
#include "server/router.hpp"
#include "server/sniff.hpp"

namespace http::testing {
namespace {

struct Parsed {
  explicit Parsed(std::string b) : bytes(std::move(b)) {
    HeadParser parser;
    EXPECT_EQ(parser.feed(bytes.data(), bytes.size(), req), ParseStatus::complete) << bytes;
  }
  std::string bytes;
  Request req;
};

TEST(SniffMemo, GivesWhatDetectionGivesAfterAnyBody) {
  std::string short_text(63, 'a');
  std::string short_binary = short_text.substr(0, 62) + '\x01';  // same size, last byte differs
  std::string long_text(600, 'a');
  const std::vector<std::string> bodies = {
      "hello\n",
      "hello",
      "<html><body>",
      "<html><head>",
      std::string("\x89PNG\r\n\x1a\n", 8),
      "",
      short_text,
      short_binary,
      std::string(64, 'a'),
      std::string(65, 'a'),
      long_text,
      long_text + '\x01',  // differs only past what is looked at
      std::string(1, '\0'),
  };
  SniffMemo memo;
  for (const std::string& before : bodies) {
    for (const std::string& body : bodies) {
      memo.detect(before);
      EXPECT_EQ(memo.detect(body), detect_content_type(body))
          << "\"" << body.substr(0, 16) << "\" after \"" << before.substr(0, 16) << "\"";
    }
  }
  SniffMemo off;
  off.enabled = false;
  for (const std::string& body : bodies) EXPECT_EQ(off.detect(body), detect_content_type(body));
}

void hello(ResponseWriter& w, const Request&) {
  w.write("hello\n");
}
void html(ResponseWriter& w, const Request&) {
  w.write("<html><body>hi</body></html>");
}
void empty(ResponseWriter&, const Request&) {}
void missing(ResponseWriter& w, const Request&) {
  w.write_header(404);
}
void no_content(ResponseWriter& w, const Request&) {
  w.write_header(204);
  w.write("dropped");
}
void own_line(ResponseWriter& w, const Request&) {
  w.header().set("X-Own", "1");
  w.write("hello\n");
}
void own_connection(ResponseWriter& w, const Request&) {
  w.header().set("Connection", "keep-alive");
  w.write("hello\n");
}
void large(ResponseWriter& w, const Request&) {
  w.write(std::string(3 * ResponseWriter::kBodyBuffer, 'x'));
}

struct ReplyCase {
  const char* what;
  std::string head;
  Handler handler;
  bool body_too_large = false;
};

const std::vector<ReplyCase> kReplies = {
    {"hello", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", hello},
    {"hello again", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", hello},
    {"HEAD", "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n", hello},
    {"HTTP/1.0", "GET /hello HTTP/1.0\r\n\r\n", hello},
    {"HTTP/1.0 keep-alive", "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", hello},
    {"close", "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", hello},
    {"body given up", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", hello, true},
    {"another type", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", html},
    {"empty", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", empty},
    {"404", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", missing},
    {"204", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", no_content},
    {"a handler line", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", own_line},
    {"a handler line dropped", "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
     own_connection},
    {"chunked", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", large},
    {"by length, framed early", "GET /hello HTTP/1.0\r\n\r\n", large},
};

// The reply to `c`, written by the rules alone or through `memo`.
std::string reply(const ReplyCase& c, ReplyHeadMemo* memo) {
  Parsed p(c.head);
  ResponseWriter w(p.req, nullptr);
  c.handler(w, p.req);
  w.begin_finish();
  w.settle(c.body_too_large);
  Buffer out;
  if (memo != nullptr) {
    memo->write(out, w);
  } else {
    w.write_reply(out, date_now());
  }
  return std::string(out.view());
}

TEST(ReplyHeadMemo, WritesWhatTheWriterWritesAfterAnyReply) {
  ReplyHeadMemo memo;
  for (const ReplyCase& before : kReplies) {
    for (const ReplyCase& c : kReplies) {
      SCOPED_TRACE(std::string(c.what) + " after " + before.what);
      // The Date line changes with the second: compared only between two
      // replies of the rules alone that agree.
      for (int attempt = 0; attempt < 3; ++attempt) {
        reply(before, &memo);
        std::string plain = reply(c, nullptr);
        std::string memoized = reply(c, &memo);
        if (plain != reply(c, nullptr)) continue;
        EXPECT_EQ(memoized, plain);
        break;
      }
    }
  }
}

void route_a(ResponseWriter& w, const Request&) {
  w.write("a");
}
void route_b(ResponseWriter& w, const Request&) {
  w.write("b");
}
void route_c(ResponseWriter& w, const Request&) {
  w.write("c");
}
void route_subtree(ResponseWriter& w, const Request&) {
  w.write("subtree");
}

// The reply `router` gives to GET `path`, with or without the memo. One Date
// for all, so that replies compare whole.
std::string routed(const Router& router, std::string_view path, RouteMemo* memo) {
  Parsed p("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  ResponseWriter w(p.req, nullptr);
  router.dispatch(w, p.req, memo);
  w.begin_finish();
  w.settle(false);
  DateCache date;
  date.second = 1;
  std::string_view text = "Thu, 01 Jan 1970 00:00:01 GMT";
  text.copy(date.text, sizeof date.text);
  Buffer out;
  w.write_reply(out, date);
  return std::string(out.view());
}

TEST(RouteMemo, DispatchesAsTheTableAlone) {
  const std::vector<std::string> paths = {"/a", "/a", "/b",   "/a/../b", "/b", "/c",
                                          "/c", "/",  "/s/x", "/s",      "/a"};
  Router router;
  router.handle("/a", route_a);
  router.handle("/b", route_b);
  RouteMemo memo;
  auto run = [&](const char* table) {
    for (const std::string& before : paths) {
      for (const std::string& path : paths) {
        routed(router, before, &memo);
        EXPECT_EQ(routed(router, path, &memo), routed(router, path, nullptr))
            << table << ": " << path << " after " << before;
      }
    }
  };
  run("two routes");
  routed(router, "/c", &memo);  // not found, and kept so
  router.handle("/c", route_c);
  EXPECT_EQ(routed(router, "/c", &memo), routed(router, "/c", nullptr)) << "a route added since";
  run("three routes");
  router.handle("/s/", route_subtree);
  run("with a subtree");
}

}  // namespace
}  // namespace http::testing
