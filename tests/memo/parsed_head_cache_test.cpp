// The cache of the last head parsed whole: a head equal byte for byte is
// given back exactly as the parser would give it, views into the new bytes,
// and nothing else is ever taken from it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/http/parse.hpp"
#include "server/memo/parsed_head_cache.hpp"

namespace tests {
namespace {

// Every field of `req`; views as their offset from `base` and their text, so
// a view into the wrong bytes shows even where the text matches.
std::string describe(const http::Request& req, const char* base) {
  std::string out;
  http::for_each_view(
      [&](auto, std::string_view name, std::string_view v) {
        out.append(name).append("=");
        if (!v.empty()) out.append(std::to_string(v.data() - base)).append("+");
        out.append(v).append(" ");
      },
      req);
  http::for_each_value(
      [&](auto, std::string_view name, const auto& v) {
        out.append(name)
            .append("=")
            .append(std::to_string(static_cast<std::int64_t>(v)))
            .append(" ");
      },
      req);
  return out;
}

struct Parsed {
  explicit Parsed(std::string b) : bytes(std::move(b)) {}
  std::string bytes;  // the head and whatever follows it
  http::Request req;
  std::size_t length = 0;
  bool rewritten = false;
};

// Parses the head at the start of `bytes`, which must be complete.
void parse(Parsed& p) {
  http::HeadParser parser;
  ASSERT_EQ(parser.feed(p.bytes.data(), p.bytes.size(), p.req), http::ParseStatus::complete)
      << p.bytes;
  p.length = parser.head_length();
  p.rewritten = parser.rewrote_head();
}

const std::vector<std::string> kKept = {
    "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:8090\r\n\r\n",
    "GET /hello HTTP/1.1\r\nHost: x\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n",
    "GET /a/b?x=1&y HTTP/1.1\r\nHost: x\r\n\r\n",
    "GET /hello? HTTP/1.1\r\nHost: x\r\n\r\n",
    "GET /a/../hello HTTP/1.1\r\nHost: x\r\n\r\n",
    "GET http://example.com:80/hello?q HTTP/1.1\r\nHost: other\r\n\r\n",
    "GET mailto:someone HTTP/1.1\r\nHost: x\r\n\r\n",
    "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
    "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
    "PRI * HTTP/2.0\r\n\r\n",
    "HEAD /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    "GET /hello HTTP/1.0\r\n\r\n",
    "GET /hello HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
    "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\nconnection: CLOSE\r\n\r\n",
    "GET /hello HTTP/1.1\r\nhOsT: x\r\nCONNECTION: close\r\n\r\n",
    "POST /hello HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
    "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
    "POST /hello HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
    "GET /hello HTTP/1.1\nHost: x\n\n",
    "GET / HTTP/1.0\n\n",
    "A / HTTP/1.0\n\n",
    "GET /hello HTTP/1.1\r\nHost: x\r\nX:\ta\tb \r\n\r\n",
};

TEST(ParsedHeadCache, GivesBackWhatTheParserGives) {
  memo::ParsedHeadCache cache;
  for (const std::string& head : kKept) {
    SCOPED_TRACE(head);
    Parsed first(head + "GET /next");
    parse(first);
    ASSERT_FALSE(first.rewritten);
    cache.keep(first.bytes.data(), first.length, first.req, first.rewritten);

    // The same bytes elsewhere, with other bytes behind them.
    Parsed again(head + "XYZ");
    parse(again);
    http::Request taken;
    ASSERT_EQ(cache.take(again.bytes.data(), again.bytes.size(), taken), again.length);
    EXPECT_EQ(describe(taken, again.bytes.data()), describe(again.req, again.bytes.data()));
    // Exactly the head: nothing behind it is needed.
    http::Request exact;
    EXPECT_EQ(cache.take(again.bytes.data(), again.length, exact), again.length);
  }
}

// A connection takes head after head into one request, noting which kept
// head filled it: the same head again moves only the views, and a head kept
// in between (by another connection of the loop, say) fills it whole.
TEST(ParsedHeadCache, TakesHeadAfterHeadIntoOneRequest) {
  memo::ParsedHeadCache cache;
  http::Request req;
  std::uint64_t filled = 0;
  for (std::size_t i = 0; i < kKept.size(); ++i) {
    const std::string& head = kKept[i];
    SCOPED_TRACE(head);
    Parsed first(head);
    parse(first);
    cache.keep(first.bytes.data(), first.length, first.req, first.rewritten);
    // Three times, each at another place behind other bytes.
    for (std::string before : {"", "x", "GET / HTTP/1.1\r\n\r\n"}) {
      Parsed again(before + head + "NEXT");
      const char* at = again.bytes.data() + before.size();
      std::size_t length = cache.take(at, again.bytes.size() - before.size(), req, filled);
      ASSERT_EQ(length, first.length);
      Parsed alone(head);
      parse(alone);
      EXPECT_EQ(describe(req, at), describe(alone.req, alone.bytes.data()));
    }
  }
}

TEST(ParsedHeadCache, TakesNothingButTheSameBytes) {
  memo::ParsedHeadCache cache;
  for (const std::string& head : kKept) {
    SCOPED_TRACE(head);
    Parsed first(head);
    parse(first);
    cache.keep(first.bytes.data(), first.length, first.req, first.rewritten);
    for (std::size_t i = 0; i < head.size(); ++i) {
      std::string other = head;
      other[i] = static_cast<char>(other[i] ^ 0x20);
      http::Request r;
      EXPECT_EQ(cache.take(other.data(), other.size(), r), 0u) << "byte " << i;
    }
    http::Request r;
    EXPECT_EQ(cache.take(head.data(), head.size() - 1, r), 0u) << "all but the last byte";
  }
}

// Heads that all differ are kept only every eighth after a run of eight; a
// head taken again makes every head count once more.
TEST(ParsedHeadCache, AfterARunOfHeadsThatDifferKeepsEveryEighth) {
  auto head = [](int i) {
    return "GET /hello?" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  };
  memo::ParsedHeadCache cache;
  auto keep = [&](int i) {
    Parsed p(head(i));
    parse(p);
    cache.keep(p.bytes.data(), p.length, p.req, p.rewritten);
  };
  auto taken = [&](int i) {
    std::string bytes = head(i);
    http::Request r;
    return cache.take(bytes.data(), bytes.size(), r) != 0;
  };
  for (int i = 1; i <= 12; ++i) keep(i);
  for (int i = 9; i <= 12; ++i) EXPECT_FALSE(taken(i)) << i;
  for (int i = 13; i <= 16; ++i) keep(i);
  EXPECT_TRUE(taken(16));  // the sixteenth is kept again
  keep(17);
  EXPECT_TRUE(taken(17));  // and after a head taken, the next one at once
}

TEST(ParsedHeadCache, KeepsNoHeadItCannotGiveBackExactly) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"an escaped path, decoded into the request's own string",
       "GET /h%65llo HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a scheme in upper case, lowered into the request's own string",
       "GET HTTP://x/hello HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a folded line, joined in place", "GET /hello HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n"},
      {"longer than the cache holds",
       "GET /hello HTTP/1.1\r\nHost: x\r\nX: " + std::string(300, 'a') + "\r\n\r\n"},
  };
  for (const auto& [what, head] : rows) {
    SCOPED_TRACE(what);
    memo::ParsedHeadCache cache;
    Parsed kept(kKept[0]);
    parse(kept);
    cache.keep(kept.bytes.data(), kept.length, kept.req, kept.rewritten);

    Parsed p(head);
    parse(p);
    cache.keep(p.bytes.data(), p.length, p.req, p.rewritten);
    // Neither the bytes as received nor the parser's rewriting of them,
    // which, parsed afresh, would be another head.
    http::Request r;
    EXPECT_EQ(cache.take(head.data(), head.size(), r), 0u);
    http::Request rewritten;
    EXPECT_EQ(cache.take(p.bytes.data(), p.bytes.size(), rewritten), 0u);
  }
}

}  // namespace
}  // namespace tests
