// The two engines side by side. One set of request sequences, drawn from the
// tables of the connection rules (and of the loopback tests), goes over
// loopback to a server on each engine, every sequence on several connections,
// all of them at once, many pipelined. Per connection the bytes received
// (Date masked) and how the connection ended must be the same on both
// engines, and the same on every connection that sent the same sequence the
// same way: still open after the reply; an end of stream alone; a reset
// after it, at once (the socket was closed) or at the end of the delayed
// close's wait (input was left unread); or a reset alone. Every other
// connection of a sequence sends one byte once it has seen the end of
// stream: a closed socket refuses it at once, a delayed close leaves it
// unread for the reset at its end, and a server that took it sends none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/loopback.hpp"
#include "tests/support/scripted_peers.hpp"
#include "tests/support/table.hpp"

namespace tests {
namespace {

using std::chrono::milliseconds;

const std::string kGet = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kHead = "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kS(kSmuggled);
const std::string kLast = "0\r\n\r\n";

std::string post(std::string_view fields, std::string_view body = "",
                 std::string_view version = "HTTP/1.1") {
  return "POST /hello " + std::string(version) + "\r\nHost: x\r\n" + std::string(fields) + "\r\n" +
         std::string(body);
}
std::string with_length(std::size_t length, char fill = 'a') {
  return post("Content-Length: " + std::to_string(length) + "\r\n", std::string(length, fill));
}
std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}
// A chunked POST of `length` bytes in chunks of at most 4096, ended.
std::string chunked(std::size_t length) {
  std::string s = post("Transfer-Encoding: chunked\r\n");
  for (; length > 0; length -= std::min<std::size_t>(length, 4096))
    s += chunk(std::string(std::min<std::size_t>(length, 4096), 'b'));
  return s + kLast;
}
// A GET /hello whose one long field makes the head exactly `size` bytes.
std::string head_of_size(std::size_t size) {
  std::string start = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}
std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Sequence {
  std::string name;
  std::vector<std::string> steps;  // sent in turn, a short pause between
  int copies = 4;                  // the even ones send a byte after the end of stream
  bool shut_write = false;         // the peer shuts down its sending side after the last step
};

// `OPTIONS /x` with a body, then in the same write a GET head just over the
// head budget: the GET is served only because what the first read took into
// the 4,096-byte buffer is behind it when its budget is set.
std::string options_then_big_head() {
  return "OPTIONS /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\n\r\n" + std::string(3000, 'o') +
         head_of_size(conn::kHeadBudget + 70);
}

std::vector<Sequence> sequences() {
  const std::string kMix = kGet + "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n" +
                           "GET /a/../hello HTTP/1.1\r\nHost: x\r\n\r\n" + kHead + with_length(3) +
                           "GET //hello HTTP/1.1\r\nHost: x\r\n\r\n" +
                           "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n" +
                           "HEAD /nowhere HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string next10 = "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  const std::string post5 = with_length(5);
  return {
      // The greeting and persistence.
      {"GET", {kGet}},
      {"HEAD", {kHead}},
      {"HTTP/1.0", {"GET /hello HTTP/1.0\r\n\r\n"}},
      {"HTTP/1.0 keep-alive, twice", {next10 + next10}},
      {"Connection: close", {"GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}},
      {"HTTP/1.0 close beside keep-alive, then more",
       {"GET /hello HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n" + next10}},
      {"HTTP/1.0 POST closing, then more",
       {"POST /hello HTTP/1.0\r\nConnection: keep-alive, close\r\nContent-Length: 5\r\n\r\nhello" +
        next10}},
      {"a request, then the peer shuts down its sending side", {kGet}, 3, true},
      {"GET in pieces", {"GET /hel", "lo HTTP/1.1\r\nHo", "st: x\r\n", "\r\n"}},
      {"a request, then one more", {kGet, kGet}},
      {"a GET, then a line of 70,000 bytes without an end", {kGet + std::string(70000, 'g')}},
      // Pipelining.
      {"every kind of reply, 60 rounds in one write", {times(kMix, 60)}},
      {"2,000 GETs in one write", {times(kGet, 2000)}},
      {"300 GETs, then one that closes",
       {times(kGet, 300) + "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}},
      // Heads around failures.
      {"GET then an extra CRLF", {kGet + "\r\n"}},
      {"POST, CRLF, GET", {post5 + "\r\n" + kGet}},
      {"POST, five line breaks, GET", {post5 + "\r\n\r\n\n" + kGet}},
      {"requests behind a failed head", {kGet + "GET /x HTTP/1.1\r\n\r\n" + kGet + kGet}},
      {"earlier replies first", {kGet + "GET /nope HTTP/1.1\r\nHost: x\r\n\r\nBAD\r\n\r\n" + kGet}},
      {"HTTP/2.0", {"GET /hello HTTP/2.0\r\nHost: x\r\n\r\n"}},
      {"the HTTP/2 preface", {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"}},
      {"Transfer-Encoding: gzip", {post("Transfer-Encoding: gzip\r\n")}},
      {"a TLS-like start, then a line feed",
       {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\n", 12)}},
      {"Expect: something", {"GET /hello HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n"}},
      // The head budget.
      {"a head of exactly the budget, then a GET", {head_of_size(conn::kHeadBudget) + kGet}, 2},
      {"a head one byte over the budget", {head_of_size(conn::kHeadBudget + 1)}, 2},
      {"a GET, then a head without an end",
       {kGet +
        "GET /hello HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(conn::kHeadBudget + 8192, 'p')},
       2},
      {"OPTIONS with a body, then a GET head just over the budget", {options_then_big_head()}, 6},
      {"a head near the budget, a GET, then a head just over the budget",
       {head_of_size(conn::kHeadBudget - 60) + kGet + head_of_size(conn::kHeadBudget + 20)},
       2},
      {"a head of 20,000 in pieces of 4,096, then a GET",
       {head_of_size(20000).substr(0, 4096), head_of_size(20000).substr(4096, 4096),
        head_of_size(20000).substr(8192) + kGet}},
      {"the same, the OPTIONS head first",
       {options_then_big_head().substr(0, 40), options_then_big_head().substr(40)},
       6},
      // Bodies and their limits.
      {"a declared length of 262,143", {with_length(262143)}, 2},
      {"a declared length of 262,144", {with_length(262144)}, 2},
      {"a declared length of 300,000, 1,000 bytes sent",
       {post("Content-Length: 300000\r\n", std::string(1000, 'a'))}},
      {"a declared length of 300,000, 6,000 bytes sent",
       {post("Content-Length: 300000\r\n", std::string(6000, 'a'))}},
      {"a declared length of 262,143 in two pieces, then a GET",
       {with_length(262143).substr(0, 100000), with_length(262143).substr(100000) + kGet},
       2},
      {"a chunked body of 262,144", {chunked(262144)}, 2},
      {"a chunked body in three pieces, then a GET",
       {chunked(10000).substr(0, 3000), chunked(10000).substr(3000, 4000),
        chunked(10000).substr(7000) + kGet}},
      {"a chunked body of 262,145", {chunked(262145)}, 2},
      {"a chunked body of 300,000, then a GET", {chunked(300000) + kGet}, 2},
      {"a chunked body, the request behind it",
       {post("Transfer-Encoding: chunked\r\n") + chunk(kS) + kLast + kS}},
      {"a malformed chunked body", {post("Transfer-Encoding: chunked\r\n", "zz\r\n") + kS}},
      {"Content-Length beside chunked",
       {post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n") + chunk(kS) + kLast + kS}},
      {"a length too large to read, 2^63 - 1",
       {post("Content-Length: 9223372036854775807\r\n", "hello") + kS}},
      {"a body held back for 100-continue",
       {"POST /hello HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"}},
      {"the early close of a body held back",
       {"POST /hello HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
        "300000\r\n\r\n"}},
      {"a body held back for 100-continue, then sent",
       {"POST /hello HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n",
        "0123456789"}},
      {"OPTIONS * with a body held back, then sent",
       {"OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
        "hello"}},
      {"OPTIONS * with a body held back",
       {"OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"}},
      {"OPTIONS * with a body of 4,097",
       {"OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4097\r\n\r\n" + std::string(4097, 'o')}},
      // More than one read takes, and less than an accepted socket's
      // receive window: all of it is queued when the server closes, so it
      // drains it all and the end is clean. (Beyond the window, the rest
      // comes as the server drains, and whether it comes before the close or
      // meets a reset is a race on either engine.)
      {"HTTP/1.0 POST with 10,000 bytes queued behind it",
       {"POST /hello HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello" + std::string(10000, 'z')}},
  };
}

// How a connection ended, as the comparison sees it: a reset after an end of
// stream is told by when it came, at once or with the close after a wait.
std::string ending(const PeerResult& r, bool probed) {
  bool at_once = r.reset_after < milliseconds(250);
  switch (r.end) {
    case PeerEnd::open:
      return "open after the reply";
    case PeerEnd::end_of_stream:
      return probed ? "end of stream, and the byte sent after it taken" : "end of stream";
    case PeerEnd::reset_after_end:
      if (probed)
        return at_once ? "closed: the byte sent after the end of stream refused at once"
                       : "delayed close: the byte sent after the half-close left unread";
      return at_once ? "end of stream, then a reset at once"
                     : "end of stream, then a reset at the end of the wait";
    case PeerEnd::reset:
      return "reset without an end of stream";
  }
  return "?";
}

struct Seen {
  std::string bytes;  // Date masked
  std::string end;
  bool operator==(const Seen&) const = default;
};

std::string show(const Seen& s) {
  std::ostringstream os;
  std::size_t line = s.bytes.find("\r\n");
  os << s.bytes.size() << " bytes (\"" << s.bytes.substr(0, std::min<std::size_t>(line, 60))
     << "\"...), " << s.end;
  return os.str();
}

// Where two records first differ, for messages.
std::string first_difference(const Seen& a, const Seen& b) {
  if (a.bytes == b.bytes) return "the same bytes, another ending";
  std::size_t i = 0;
  while (i < a.bytes.size() && i < b.bytes.size() && a.bytes[i] == b.bytes[i]) ++i;
  return "the bytes differ from offset " + std::to_string(i);
}

bool probes(const Sequence& q, int copy) {
  return !q.shut_write && copy % 2 == 0;
}

// Every connection of every sequence on `engine`, all at once.
std::vector<std::vector<Seen>> run_all(process::Engine engine, std::size_t loops,
                                       const std::vector<Sequence>& seqs) {
  std::vector<PeerScript> scripts;
  for (const Sequence& q : seqs) {
    for (int i = 0; i < q.copies; ++i)
      scripts.push_back({q.name, q.steps, probes(q, i), q.shut_write});
  }
  TestServer server(greeting_router(), loops, engine);
  std::vector<PeerResult> results = run_peers(server.port(), scripts);
  std::vector<std::vector<Seen>> seen;
  std::size_t at = 0;
  for (const Sequence& q : seqs) {
    seen.emplace_back();
    for (int i = 0; i < q.copies; ++i, ++at)
      seen.back().push_back({mask_date(results[at].received), ending(results[at], probes(q, i))});
  }
  return seen;
}

class EngineDifferential : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { SKIP_UNLESS_AVAILABLE(process::Engine::io_uring); }
};
INSTANTIATE_TEST_SUITE_P(Loops, EngineDifferential, ::testing::Values(1, 3),
                         [](const ::testing::TestParamInfo<std::size_t>& p) {
                           return std::to_string(p.param) + "_loops";
                         });

TEST_P(EngineDifferential, EveryConnectionEndsAlikeWithTheSameBytes) {
  const std::vector<Sequence> seqs = sequences();
  const process::Engine engines[] = {process::Engine::epoll, process::Engine::io_uring};
  std::vector<std::vector<Seen>> by_engine[2];
  for (int e = 0; e < 2; ++e) by_engine[e] = run_all(engines[e], GetParam(), seqs);
  for (std::size_t q = 0; q < seqs.size(); ++q) {
    SCOPED_TRACE(seqs[q].name);
    for (int e = 0; e < 2; ++e) {
      for (std::size_t i = 0; i < by_engine[e][q].size(); ++i) {
        // Each against epoll's first connection that sent the same way.
        const Seen& reference = by_engine[0][q][i % 2];
        const Seen& s = by_engine[e][q][i];
        if (s == reference) continue;
        ADD_FAILURE() << process::engine_name(engines[e]) << ", connection " << i << ": " << show(s)
                      << "\nepoll, connection " << i % 2 << ": " << show(reference) << "\n"
                      << first_difference(s, reference);
      }
    }
  }
}

// The known difference of old, with its expected bytes: each of the
// sequence's connections gets the 404 for the OPTIONS and then the greeting,
// on each engine.
TEST_P(EngineDifferential, WhatOneReadTookDecidesTheNextHeadsBudgetAlike) {
  const std::string whole = options_then_big_head();
  std::vector<Sequence> seqs = {{"whole", {whole}, 8},
                                {"in two", {whole.substr(0, 40), whole.substr(40)}, 8}};
  const std::string want = not_found() + greeting();
  for (process::Engine engine : {process::Engine::epoll, process::Engine::io_uring}) {
    SCOPED_TRACE(process::engine_name(engine));
    std::vector<std::vector<Seen>> seen = run_all(engine, GetParam(), seqs);
    for (std::size_t q = 0; q < seqs.size(); ++q) {
      for (const Seen& s : seen[q]) {
        EXPECT_EQ(s.bytes, want) << seqs[q].name;
        EXPECT_EQ(s.end, "open after the reply") << seqs[q].name;
      }
    }
  }
}

}  // namespace
}  // namespace tests
