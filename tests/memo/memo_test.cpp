// Each memo against the rule it stands in front of: whatever came before, what
// the rule gives through the memo is what the rule alone gives, and an input
// that differs in anything the rule reads is never answered from the memo.
// (The parsed-head cache has tests of its own.)
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http/parse.hpp"
#include "server/http/router.hpp"
#include "server/http/sniff.hpp"
#include "server/memo/date_memo.hpp"
#include "server/memo/repeat_reply_memo.hpp"
#include "server/memo/reply_head_memo.hpp"
#include "server/memo/route_memo.hpp"
#include "server/memo/sniff_memo.hpp"

namespace tests {
namespace {

struct Parsed {
  explicit Parsed(std::string b) : bytes(std::move(b)) {
    http::HeadParser parser;
    EXPECT_EQ(parser.feed(bytes.data(), bytes.size(), req), http::ParseStatus::complete) << bytes;
  }
  std::string bytes;
  http::Request req;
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
  memo::SniffMemo memo;
  for (const std::string& before : bodies) {
    for (const std::string& body : bodies) {
      memo.detect(before);
      EXPECT_EQ(memo.detect(body), http::detect_content_type(body))
          << "\"" << body.substr(0, 16) << "\" after \"" << before.substr(0, 16) << "\"";
    }
  }
  memo::SniffMemo off;
  off.enabled = false;
  for (const std::string& body : bodies)
    EXPECT_EQ(off.detect(body), http::detect_content_type(body));
}

// What a handler does: a status (0: none written), a field of its own (none
// when the name is empty), a body.
struct ReplyCase {
  const char* what;
  std::string head;
  int status = 0;
  std::string_view name, value;
  std::string body;
  bool body_too_large = false;
};

const std::string kGet = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kGet10 = "GET /hello HTTP/1.0\r\n\r\n";
const std::string kClose = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
const std::string kLarge(3 * http::ResponseWriter::kBodyBuffer, 'x');

const std::vector<ReplyCase> kReplies = {
    {"hello", kGet, 0, {}, {}, "hello\n"},
    {"hello again", kGet, 0, {}, {}, "hello\n"},
    {"HEAD", "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n", 0, {}, {}, "hello\n"},
    {"HTTP/1.0", kGet10, 0, {}, {}, "hello\n"},
    {"HTTP/1.0 keep-alive",
     "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     0,
     {},
     {},
     "hello\n"},
    {"close", kClose, 0, {}, {}, "hello\n"},
    {"body given up", kGet, 0, {}, {}, "hello\n", true},
    {"another type", kGet, 0, {}, {}, "<html><body>hi</body></html>"},
    {"empty", kGet, 0, {}, {}, ""},
    {"404", kGet, 404, {}, {}, ""},
    {"204", kGet, 204, {}, {}, "dropped"},
    {"a handler line", kGet, 0, "X-Own", "1", "hello\n"},
    {"a handler line dropped", kClose, 0, "Connection", "keep-alive", "hello\n"},
    {"chunked", kGet, 0, {}, {}, kLarge},
    {"by length, framed early", kGet10, 0, {}, {}, kLarge},
};

// The reply to `c`, written by the rules alone or through `memo`.
std::string reply(const ReplyCase& c, memo::ReplyHeadMemo* memo) {
  Parsed p(c.head);
  http::ResponseWriter w(p.req, {});
  if (!c.name.empty()) w.header().set(c.name, c.value);
  if (c.status != 0) w.write_header(c.status);
  w.write(c.body);
  w.begin_finish();
  w.settle(c.body_too_large);
  io::Buffer out;
  memo::DateMemo date;
  if (memo != nullptr) {
    memo->write(out, w, date.now());
  } else {
    w.write_reply(out, date.now());
  }
  return std::string(out.view());
}

TEST(ReplyHeadMemo, WritesWhatTheWriterWritesAfterAnyReply) {
  memo::ReplyHeadMemo memo;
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

// A Date of its own for each second `s`, so that a reply kept in one second
// and repeated in another shows whether its Date was written anew.
http::DateCache date_of(int s) {
  http::DateCache date;
  date.second = s;
  std::string text = "Thu, 01 Jan 1970 00:00:0" + std::to_string(s) + " GMT";
  text.copy(date.text, sizeof date.text);
  return date;
}

// The reply to `c` in second `s` and how it ends its exchange, framed by the
// rules alone or, where `memo` is given, as the connection does: a plain
// reply to a request without a body is repeated from the memo, or framed and
// kept.
std::pair<std::string, http::ReplyOutcome> repeated(const ReplyCase& c, int s,
                                                    memo::RepeatReplyMemo* memo) {
  Parsed p(c.head);
  http::ResponseWriter w(p.req, {});
  if (!c.name.empty()) w.header().set(c.name, c.value);
  if (c.status != 0) w.write_header(c.status);
  w.write(c.body);
  io::Buffer out;
  http::DateCache date = date_of(s);
  bool keep = memo != nullptr && !c.body_too_large && w.plain();
  http::PlainReplyKey key{};
  if (keep) {
    key = w.plain_key();
    http::ReplyOutcome outcome;
    if (memo->repeat(out, key, date, outcome)) return {std::string(out.view()), outcome};
  }
  w.begin_finish();
  w.settle(c.body_too_large);
  w.write_reply(out, date);
  if (keep) memo->keep(key, out, 0, w.outcome());
  return {std::string(out.view()), w.outcome()};
}

bool operator==(const http::ReplyOutcome& a, const http::ReplyOutcome& b) {
  return a.closes == b.closes && a.length_mismatch == b.length_mismatch &&
         a.body_given_up == b.body_given_up;
}

TEST(RepeatReplyMemo, RepeatsWhatTheWriterWritesAfterAnyReply) {
  memo::RepeatReplyMemo memo;
  for (const ReplyCase& before : kReplies) {
    for (const ReplyCase& c : kReplies) {
      SCOPED_TRACE(std::string(c.what) + " after " + before.what);
      repeated(before, 1, &memo);
      auto plain = repeated(c, 2, nullptr);
      auto kept = repeated(c, 2, &memo);
      auto again = repeated(c, 3, &memo);
      EXPECT_EQ(kept.first, plain.first);
      EXPECT_TRUE(kept.second == plain.second);
      EXPECT_EQ(again.first, repeated(c, 3, nullptr).first);
      EXPECT_TRUE(again.second == plain.second);
    }
  }
  memo::RepeatReplyMemo off;
  off.enabled = false;
  repeated(kReplies[0], 1, &off);
  io::Buffer out;
  http::ReplyOutcome outcome;
  Parsed p(kReplies[0].head);
  http::ResponseWriter w(p.req, {});
  w.write(kReplies[0].body);
  EXPECT_FALSE(off.repeat(out, w.plain_key(), date_of(1), outcome));
  EXPECT_EQ(out.size(), 0u);
}

void route_a(http::ResponseWriter& w, const http::Request&) {
  w.write("a");
}
void route_b(http::ResponseWriter& w, const http::Request&) {
  w.write("b");
}
void route_c(http::ResponseWriter& w, const http::Request&) {
  w.write("c");
}
void route_subtree(http::ResponseWriter& w, const http::Request&) {
  w.write("subtree");
}

// The reply `router` gives to GET `path`, with or without the memo. One Date
// for all, so that replies compare whole.
std::string routed(const http::Router& router, std::string_view path, memo::RouteMemo* memo) {
  Parsed p("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  http::ResponseWriter w(p.req, {});
  if (memo != nullptr) {
    memo->dispatch(router, w, p.req);
  } else {
    router.dispatch(w, p.req);
  }
  w.begin_finish();
  w.settle(false);
  http::DateCache date;
  date.second = 1;
  std::string_view text = "Thu, 01 Jan 1970 00:00:01 GMT";
  text.copy(date.text, sizeof date.text);
  io::Buffer out;
  w.write_reply(out, date);
  return std::string(out.view());
}

TEST(RouteMemo, DispatchesAsTheTableAlone) {
  const std::vector<std::string> paths = {"/a", "/a", "/b",   "/a/../b", "/b", "/c",
                                          "/c", "/",  "/s/x", "/s",      "/a"};
  http::Router router;
  router.handle("/a", route_a);
  router.handle("/b", route_b);
  memo::RouteMemo memo;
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
}  // namespace tests
