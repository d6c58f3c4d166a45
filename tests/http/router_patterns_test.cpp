// Route patterns the server's one route does not use, through a router of the
// tests' own: registration errors, subtree order, host-qualified patterns and
// the trailing-slash redirect. Each handler answers with its own name.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "server/http/router.hpp"
#include "tests/support/table.hpp"

namespace tests {
namespace {

// The handlers set no status or content type, so the 200 line and the `text/plain` field that
// `named` expects have to come from the server side.
void a(http::ResponseWriter& w, const http::Request&) {
  w.write("a\n");
}
void b(http::ResponseWriter& w, const http::Request&) {
  w.write("b\n");
}
void c(http::ResponseWriter& w, const http::Request&) {
  w.write("c\n");
}
void d(http::ResponseWriter& w, const http::Request&) {
  w.write("d\n");
}
void host_exact(http::ResponseWriter& w, const http::Request&) {
  w.write("host\n");
}
void host_tree(http::ResponseWriter& w, const http::Request&) {
  w.write("host tree\n");
}
void plain(http::ResponseWriter& w, const http::Request&) {
  w.write("plain\n");
}

// The tests that take this router share one instance, built on the first call and kept until the
// process ends. The rows depend on the whole set of patterns, so a pattern added here can change
// which one wins in rows that never mention it.
const http::Router& pattern_router() {
  static const http::Router* router = [] {
    auto* r = new http::Router;
    r->handle("/a/", a);
    r->handle("/a/b/", b);  // longer, so tried first though registered later
    // There is no trailing slash, so this matches just the one path: "/a/b/c/d" falls back to
    // "/a/b/".
    r->handle("/a/b/c", c);
    r->handle("/dir/", d);
    r->handle("example.com/h", host_exact);
    r->handle("example.com/hs/", host_tree);
    // The same path as the host-qualified pattern above, so a request for "/h" shows whether the
    // host was taken into account.
    r->handle("/h", plain);
    // No plain "/only/" stands beside it, so a request for another host has nothing to fall back
    // to.
    r->handle("other.org/only/", host_tree);
    return r;
  }();
  return *router;
}

// The default host "x" belongs to none of the host-qualified patterns, so a row that passes no
// host exercises the plain ones. The request ends at the blank line and carries no body.
std::string req(std::string_view method, std::string_view target, std::string_view host = "x") {
  std::string s(method);
  s.append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n\r\n");
  return s;
}

// The reply of a handler above.
std::string named(std::string_view name) {
  // The newline the handlers write is added before the size is taken: "a" gives a Content-Length
  // of 2, "host tree" one of 10.
  std::string body = std::string(name) + "\n";
  // The order of the fields is part of the expected text: date, then length, then type.
  return "HTTP/1.1 200 OK\r\n" + std::string(kDateLine) +
         "Content-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

TEST(RouterPatterns, SubtreesLongestFirstAndExactBeforeThem) {
  // "/a/b/x" lies below both "/a/" and "/a/b/", and the longer one must win. "/ab" starts with
  // "/a" but not with "/a/", so the slash that ends a subtree pattern counts in the comparison.
  check_rows(
      pattern_router(),
      {
          {"below the shorter subtree", req("GET", "/a/x"), named("a"), Ending::open},
          {"the subtree itself", req("GET", "/a/"), named("a"), Ending::open},
          {"below the longer subtree", req("GET", "/a/b/x"), named("b"), Ending::open},
          {"the exact pattern inside a subtree", req("GET", "/a/b/c"), named("c"), Ending::open},
          {"below the exact pattern is the subtree again", req("GET", "/a/b/c/d"), named("b"),
           Ending::open},
          {"a prefix that is not a whole segment", req("GET", "/ab"), not_found(), Ending::open},
      });
}

TEST(RouterPatterns, HostQualifiedPatterns) {
  // "/h" exists with and without a host, so a wrong choice shows as the other handler's name. In
  // the absolute-form row the Host field says "x", which alone would lead to "plain"; the reply
  // "host" proves that the authority in the target was used. "Example.com" differs in one capital
  // letter and therefore drops to the plain pattern.
  check_rows(
      pattern_router(),
      {
          {"the host's own pattern first", req("GET", "/h", "example.com"), named("host"),
           Ending::open},
          {"the port does not count", req("GET", "/h", "example.com:8090"), named("host"),
           Ending::open},
          {"another host falls back to the plain pattern", req("GET", "/h", "example.org"),
           named("plain"), Ending::open},
          {"host names match byte for byte", req("GET", "/h", "Example.com"), named("plain"),
           Ending::open},
          {"an absolute-form authority is the host",
           "GET http://example.com/h HTTP/1.1\r\nHost: x\r\n\r\n", named("host"), Ending::open},
          {"a host subtree", req("GET", "/hs/x", "example.com"), named("host tree"), Ending::open},
          {"a host subtree is not there for other hosts", req("GET", "/hs/x", "example.org"),
           not_found(), Ending::open},
      });
}

TEST(RouterPatterns, TrailingSlashRedirect) {
  // The first argument of `redirect_get` is the Location, the second the same target as it stands
  // in the HTML body, which is why "&" turns into "&amp;" only there. "/x/../dir" is cleaned and
  // given its slash in one step, straight to "/dir/". "/a/b" also lies below "/a/", yet the
  // redirect to the longer subtree comes before that handler. For "/only" the host decides whether
  // there is a redirect, but the Location does not name it.
  check_rows(
      pattern_router(),
      {
          {"a subtree without its slash", req("GET", "/dir"), redirect_get("/dir/", "/dir/"),
           Ending::open},
          {"the query follows", req("GET", "/dir?q=1&r"),
           redirect_get("/dir/?q=1&r", "/dir/?q=1&amp;r"), Ending::open},
          {"an empty query does not", req("GET", "/dir?"), redirect_get("/dir/", "/dir/"),
           Ending::open},
          {"after cleaning", req("GET", "/x/../dir"), redirect_get("/dir/", "/dir/"), Ending::open},
          {"HEAD", req("HEAD", "/dir"), redirect_head("/dir/"), Ending::open},
          {"POST", req("POST", "/dir"), redirect_other("/dir/"), Ending::open},
          {"a nested subtree", req("GET", "/a/b"), redirect_get("/a/b/", "/a/b/"), Ending::open},
          {"not when the path itself is a pattern", req("GET", "/a/b/c"), named("c"), Ending::open},
          {"through a host pattern", req("GET", "/only", "other.org"),
           redirect_get("/only/", "/only/"), Ending::open},
          {"not for other hosts", req("GET", "/only", "example.org"), not_found(), Ending::open},
          {"CONNECT gets it without cleaning", req("CONNECT", "/dir"), redirect_other("/dir/"),
           Ending::open},
      });
}

// Small tables are searched one pattern after another, larger ones through a
// hash: every size up to past the change finds each pattern and nothing else,
// and a duplicate is refused at every size.
TEST(RouterPatterns, ExactPatternsAtEveryTableSize) {
  for (int size = 1; size <= 12; ++size) {
    SCOPED_TRACE("patterns: " + std::to_string(size));
    http::Router r;
    // Neighbouring patterns get different handlers, "/p0" `a` and "/p1" `b`, so a lookup that
    // lands one entry off is seen in the reply.
    for (int i = 0; i < size; ++i) r.handle("/p" + std::to_string(i), i % 2 == 0 ? a : b);
    std::vector<Row> rows;
    for (int i = 0; i < size; ++i) {
      std::string path = "/p" + std::to_string(i);
      rows.push_back({path, req("GET", path), named(i % 2 == 0 ? "a" : "b"), Ending::open});
    }
    // From size 10 on, the missing path has two digits: "/p10" begins with the registered "/p1",
    // so a comparison that stopped at the shorter length would wrongly match.
    rows.push_back({"one more is not there", req("GET", "/p" + std::to_string(size)), not_found(),
                    Ending::open});
    // "/p0" is registered at each size, so this path always meets a pattern of its own length and
    // must be told apart by its bytes.
    rows.push_back({"same length, other bytes", req("GET", "/q0"), not_found(), Ending::open});
    rows.push_back({"a prefix of a pattern", req("GET", "/p"), not_found(), Ending::open});
    check_rows(r, rows, Grind::few_offsets);
    // This comes after the rows and offers a different handler, so the refusal depends on the
    // pattern alone. "/p0" is the first one registered and so is present at each size.
    EXPECT_THROW(r.handle("/p0", c), std::logic_error);
  }
}

// Patterns of every length up to past two words, each asked for as itself and
// with each of its bytes changed: only itself is found.
TEST(RouterPatterns, EveryByteOfAPatternCounts) {
  // The slash and twenty letters make 21 bytes, which goes past two 8-byte words and leaves a
  // remainder of five.
  const std::string full = "/abcdefghijklmnopqrst";
  // Size 1 gives the pattern "/", which ends in a slash. It is asked for only as itself, because
  // the loop over changed bytes has nothing to do at that size.
  for (std::size_t size = 1; size <= full.size(); ++size) {
    std::string pattern = full.substr(0, size);
    SCOPED_TRACE("pattern: " + pattern);
    http::Router r;
    r.handle(pattern, a);
    std::vector<Row> rows = {{"itself", req("GET", pattern), named("a"), Ending::open}};
    // Byte 0 is left alone so that the target still starts with a slash and remains a path. The
    // pattern has no capitals, so 'Z' is a real change at each place, and the full 21-byte pattern
    // gets 20 such rows.
    for (std::size_t at = 1; at < size; ++at) {
      std::string other = pattern;
      other[at] = 'Z';
      rows.push_back({"byte " + std::to_string(at) + " changed", req("GET", other), not_found(),
                      Ending::open});
    }
    check_rows(r, rows, Grind::few_offsets);
  }
}

// A thread remembers the handler it found for the last path: that must never
// answer for another router, for a table changed since, or where more than
// the path decides.
TEST(RouterPatterns, EachRouterAndEachRegistrationDecidesForItself) {
  // The routers exist side by side and share the path "/x" except for `growing`, which starts
  // without it. An answer carried over from one to another would therefore give a wrong name.
  http::Router first, second, growing, by_host, with_tree;
  first.handle("/x", a);
  second.handle("/x", b);
  growing.handle("/y", a);
  by_host.handle("example.com/x", host_exact);
  by_host.handle("/x", b);
  with_tree.handle("/x", a);
  with_tree.handle("/x/", c);
  // The second round asks the same questions after the other routers have answered theirs, so
  // whatever was remembered in the first round is put to the test.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    check_row(first, {"the first router", req("GET", "/x"), named("a"), Ending::open},
              Grind::few_offsets);
    check_row(second, {"the same path in another", req("GET", "/x"), named("b"), Ending::open},
              Grind::few_offsets);
    // One router and one path with two possible answers: remembering by path alone would hand the
    // next row, with its other host, the reply of this one.
    check_row(by_host,
              {"the host decides", req("GET", "/x", "example.com"), named("host"), Ending::open},
              Grind::few_offsets);
    check_row(by_host, {"another host", req("GET", "/x", "example.org"), named("b"), Ending::open},
              Grind::few_offsets);
    check_row(with_tree, {"the exact pattern", req("GET", "/x"), named("a"), Ending::open},
              Grind::few_offsets);
    check_row(with_tree, {"below it, the subtree", req("GET", "/x/z"), named("c"), Ending::open},
              Grind::few_offsets);
  }
  // The miss has to come before the registration below: it gives the router the chance to remember
  // that "/x" has no handler, which must not outlive the change to the table.
  check_row(growing, {"not there yet", req("GET", "/x"), not_found(), Ending::open},
            Grind::few_offsets);
  growing.handle("/x", c);
  check_row(growing, {"registered since", req("GET", "/x"), named("c"), Ending::open},
            Grind::few_offsets);
  // `first` knows only "/x". The slash redirect adds a slash where a subtree exists and does not
  // take one away, so "/x/" is simply not found.
  check_row(first, {"a redirect is no route", req("GET", "/x/"), not_found(), Ending::open},
            Grind::few_offsets);
}

// Where a registration breaks two rules at once, the rows fix which error is reported: the empty
// pattern comes first, then the missing handler, then the duplicate.
TEST(RouterPatterns, RegistrationErrors) {
  struct Case {
    std::string name;
    std::string pattern;
    http::Handler handler;
    std::string error;  // empty: registers
  };
  const std::vector<Case> cases = {
      {"empty pattern", "", a, "http: invalid pattern"},
      {"empty pattern is checked before the handler", "", nullptr, "http: invalid pattern"},
      {"no handler", "/new", nullptr, "http: nil handler"},
      {"no handler is checked before a duplicate", "/taken", nullptr, "http: nil handler"},
      {"duplicate", "/taken", b, "http: multiple registrations for /taken"},
      {"duplicate subtree", "/tree/", b, "http: multiple registrations for /tree/"},
      {"duplicate host pattern", "h.example/p", b, "http: multiple registrations for h.example/p"},
      {"the subtree of an exact pattern is another pattern", "/taken/", b, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new router for each case keeps the one registration that succeeds, "/taken/", out of the
    // other cases.
    http::Router r;
    r.handle("/taken", a);
    r.handle("/tree/", a);
    r.handle("h.example/p", a);
    // This stays empty when `handle` returns normally, so the comparison below covers both
    // outcomes: a missing error and an unexpected one each fail.
    std::string error;
    try {
      r.handle(k.pattern, k.handler);
    } catch (const std::logic_error& e) {
      // The whole message is compared, including the pattern quoted at its end, so a change of
      // wording in the router has to be made in the table too.
      error = e.what();
    }
    EXPECT_EQ(error, k.error);
    // A failed registration leaves the table as it was.
    check_row(r, {"the first registration still answers", req("GET", "/taken"), named("a"),
                  Ending::open});
  }
}

}  // namespace
}  // namespace tests
