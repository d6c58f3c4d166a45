// Routing outcomes end to end: which requests reach `hello`, which get the
// not-found reply, the redirects to canonical paths with their Location and
// anchor body, CONNECT, absolute-form targets, "*" and OPTIONS "*".
#include <gtest/gtest.h>

#include "server/http/router.hpp"
#include "tests/support/table.hpp"

namespace tests {
namespace {

// A request with one Host field and `fields` after it.
std::string req(std::string_view method, std::string_view target, std::string_view fields = "",
                std::string_view version = "HTTP/1.1") {
  // The target goes in exactly as given, escapes and raw bytes included. `fields` must consist of
  // complete lines, each with its own CRLF, because only the blank line that ends the header is
  // added here; a body is appended by the caller.
  std::string s(method);
  s.append(" ").append(target).append(" ").append(version).append("\r\nHost: x\r\n");
  return s.append(fields).append("\r\n");
}

TEST(Routing, HelloWhateverTheMethodAndQuery) {
  // No router is passed here, unlike in the pattern tests. The path is matched after decoding:
  // "%6F" is "o" and "%68" is "h", so both spellings arrive at "/hello". The query takes no part
  // in the match, which is why even the malformed "%zz" does no harm there.
  check_rows({
      {"GET", req("GET", "/hello"), greeting(), Ending::open},
      {"HEAD", req("HEAD", "/hello"), greeting_head(), Ending::open},
      {"POST with a body", req("POST", "/hello", "Content-Length: 5\r\n") + "hello", greeting(),
       Ending::open},
      {"PUT", req("PUT", "/hello"), greeting(), Ending::open},
      {"DELETE", req("DELETE", "/hello"), greeting(), Ending::open},
      {"OPTIONS", req("OPTIONS", "/hello"), greeting(), Ending::open},
      {"lower-case get is an ordinary method", req("get", "/hello"), greeting(), Ending::open},
      {"query", req("GET", "/hello?x=1"), greeting(), Ending::open},
      {"empty query", req("GET", "/hello?"), greeting(), Ending::open},
      {"query escapes are not checked", req("GET", "/hello?%zz"), greeting(), Ending::open},
      {"escaped last letter", req("GET", "/hell%6F"), greeting(), Ending::open},
      {"escaped first letter", req("GET", "/%68ello"), greeting(), Ending::open},
  });
}

TEST(Routing, OtherPathsAreNotFound) {
  check_rows({
      {"upper case", req("GET", "/HELLO"), not_found(), Ending::open},
      {"trailing slash", req("GET", "/hello/"), not_found(), Ending::open},
      {"below hello", req("GET", "/hello/x"), not_found(), Ending::open},
      {"escaped slash", req("GET", "/hello%2F"), not_found(), Ending::open},
      {"escaped space", req("GET", "/hello%20"), not_found(), Ending::open},
      {"root", req("GET", "/"), not_found(), Ending::open},
      {"three dots are a segment", req("GET", "/a/.../b"), not_found(), Ending::open},
      {"OPTIONS /* is a path", req("OPTIONS", "/*"), not_found(), Ending::open},
      {"non-ASCII path", req("GET", "/h\xc3\xa9"), not_found(), Ending::open},
      {"HEAD upper case", req("HEAD", "/HELLO"), not_found("HTTP/1.1", true), Ending::open},
      {"HEAD trailing slash", req("HEAD", "/hello/"), not_found("HTTP/1.1", true), Ending::open},
      {"HEAD below hello", req("HEAD", "/hello/x"), not_found("HTTP/1.1", true), Ending::open},
      {"HEAD escaped slash", req("HEAD", "/hello%2F"), not_found("HTTP/1.1", true), Ending::open},
      {"HEAD escaped space", req("HEAD", "/hello%20"), not_found("HTTP/1.1", true), Ending::open},
      {"HEAD root", req("HEAD", "/"), not_found("HTTP/1.1", true), Ending::open},
  });
}

TEST(Routing, NonCanonicalPathsRedirect) {
  // Cleaning comes before the lookup: "/a/../nothing" is sent to "/nothing" although no route
  // waits there, and "/hello//" to "/hello/", which is itself not found. Escapes are decoded
  // first, so "/%2e%2e/hello" is cleaned as "/../hello". The method picks the form of the reply,
  // and it is compared with its case: "get" is answered like POST, not like GET.
  check_rows({
      {"double slash", req("GET", "//hello"), redirect_get("/hello", "/hello"), Ending::open},
      {"dot segment", req("GET", "/./hello"), redirect_get("/hello", "/hello"), Ending::open},
      {"dot-dot segment", req("GET", "/a/../hello"), redirect_get("/hello", "/hello"),
       Ending::open},
      {"dot-dot at the root", req("GET", "/../hello"), redirect_get("/hello", "/hello"),
       Ending::open},
      {"trailing dot", req("GET", "/hello/."), redirect_get("/hello", "/hello"), Ending::open},
      {"escaped dots", req("GET", "/%2e%2e/hello"), redirect_get("/hello", "/hello"), Ending::open},
      {"trailing double slash keeps one", req("GET", "/hello//"),
       redirect_get("/hello/", "/hello/"), Ending::open},
      {"trailing dot slash keeps the slash", req("GET", "/hello/./"),
       redirect_get("/hello/", "/hello/"), Ending::open},
      {"a path without a route is still redirected", req("GET", "/a/../nothing"),
       redirect_get("/nothing", "/nothing"), Ending::open},
      {"HEAD gets the type and no length", req("HEAD", "/a/../hello"), redirect_head("/hello"),
       Ending::open},
      {"POST gets length 0 and no type", req("POST", "/a/../hello"), redirect_other("/hello"),
       Ending::open},
      {"lower-case get is not GET", req("get", "/a/../hello"), redirect_other("/hello"),
       Ending::open},
  });
}

TEST(Routing, RedirectTargetsAreEscaped) {
  // The helper takes the body's form of the target already escaped, so each row spells out both
  // versions by hand and does not depend on an escaping routine.
  std::string amp = redirect_get("/hello?x=1&y=2", "/hello?x=1&amp;y=2");
  // This checks the helper against a fixed number: the escaped target has 18 bytes and the markup
  // around it 35, together 53.
  ASSERT_EQ(redirect_body("/hello?x=1&amp;y=2").size(), 53u);
  // Path and query are treated differently. The path is decoded and encoded anew, so "%c3%a9"
  // comes back as "%C3%A9", while the query is passed on as received, apart from a raw non-ASCII
  // byte, which becomes lower-case "%e9" in the Location only. An empty query keeps its "?" here,
  // whereas the trailing-slash redirect drops it. Quotes and angle brackets stay raw in the
  // Location but turn into entities such as "&#34;" in the body.
  check_rows({
      {"the query is kept and the anchor escapes &", req("GET", "/a/../hello?x=1&y=2"), amp,
       Ending::open},
      {"an empty query keeps its ?", req("GET", "/a/../hello?"), redirect_get("/hello?", "/hello?"),
       Ending::open},
      {"decoded bytes are percent-encoded in upper case", req("GET", "/a/../%c3%a9"),
       redirect_get("/%C3%A9", "/%C3%A9"), Ending::open},
      {"a raw query byte shows as %e9 in Location and raw in the body",
       req("GET", "/a/../hello?x=\xe9"), redirect_get("/hello?x=%e9", "/hello?x=\xe9"),
       Ending::open},
      {"bytes outside the kept set are encoded", req("GET", "/a/../%20%22%3C%27"),
       redirect_get("/%20%22%3C%27", "/%20%22%3C%27"), Ending::open},
      {"quote, angle brackets and apostrophe in the query", req("GET", "//x?a=\"<'>\""),
       redirect_get("/x?a=\"<'>\"", "/x?a=&#34;&lt;&#39;&gt;&#34;"), Ending::open},
  });
}

TEST(Routing, ConnectIsNotCleaned) {
  // The path is looked up as it came, so "/a/../hello" is not found where a GET would be
  // redirected to "/hello". A target in the form of an authority, such as "example.com:443", leads
  // to no route, and a slash within it does not start a path. The last row shows that the Host
  // field may be absent for CONNECT even over HTTP/1.1.
  check_rows({
      {"CONNECT /hello", req("CONNECT", "/hello"), greeting(), Ending::open},
      {"CONNECT /a/../hello", req("CONNECT", "/a/../hello"), not_found(), Ending::open},
      {"CONNECT host and port", req("CONNECT", "example.com:443"), not_found(), Ending::open},
      {"a slash inside the authority is no path", req("CONNECT", "x:1/hello"), not_found(),
       Ending::open},
      {"CONNECT needs no Host", "CONNECT /hello HTTP/1.1\r\n\r\n", greeting(), Ending::open},
  });
}

TEST(Routing, AbsoluteFormTargets) {
  check_rows({
      {"clean path", req("GET", "http://a.example/hello"), greeting(), Ending::open},
      {"dot-dot", req("GET", "http://a.example/a/../hello"),
       redirect_get("http://a.example/hello", "http://a.example/hello"), Ending::open},
      {"scheme lower-cased", req("GET", "HTTP://A.example/a/../hello?q"),
       redirect_get("http://A.example/hello?q", "http://A.example/hello?q"), Ending::open},
      {"no authority: the scheme, \"://\" and the cleaned path", req("GET", "http:/a/../hello?q"),
       redirect_get("http:///hello?q", "http:///hello?q"), Ending::open},
      {"empty path", req("GET", "http://a.example"),
       redirect_get("http://a.example/", "http://a.example/"), Ending::open},
      {"opaque target redirects to itself", req("GET", "mailto:a@b"),
       redirect_get("mailto:a@b", "mailto:a@b"), Ending::open},
      {"the authority wins over the Host field", req("GET", "http://other:8090/hello"), greeting(),
       Ending::open},
  });
}

TEST(Routing, HostValuesChangeNothing) {
  // `req` always writes "Host: x", so rows that vary the host need a builder of their own.
  auto with_host = [](std::string_view host, std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
  };
  // The route in use names no host, so the value must neither help nor hinder: "hello" as a host
  // does not make "/" match. The redirect row expects a Location without a host.
  check_rows({
      {"empty Host", with_host("", "/hello"), greeting(), Ending::open},
      {"Host with port", with_host("example.com:8090", "/hello"), greeting(), Ending::open},
      {"Host named hello", with_host("hello", "/"), not_found(), Ending::open},
      {"IPv6 Host", with_host("[::1]:8090", "/hello"), greeting(), Ending::open},
      {"Host and redirect", with_host("h:1", "/./hello"), redirect_get("/hello", "/hello"),
       Ending::open},
  });
}

TEST(Routing, StarTarget) {
  // The connection's fate depends on the version and its fields: HTTP/1.1 closes after this reply,
  // while HTTP/1.0 with keep-alive stays open and says so. In the last row a complete GET is
  // already waiting behind the first request, and it must remain unanswered. The method is
  // compared with its case, so "options" gets this reply and not the one for OPTIONS.
  check_rows({
      {"GET * over HTTP/1.1 closes", req("GET", "*"), star_reply(), Ending::closed},
      {"GET * over HTTP/1.0", "GET * HTTP/1.0\r\n\r\n", star_reply("HTTP/1.0"), Ending::closed},
      {"GET * over HTTP/1.0 with keep-alive", "GET * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       star_reply("HTTP/1.0", "Connection: keep-alive\r\n"), Ending::open},
      {"lower-case options is not OPTIONS", req("options", "*"), star_reply(), Ending::closed},
      {"nothing behind it is answered", req("GET", "*") + req("GET", "/hello"), star_reply(),
       Ending::closed},
  });
}

TEST(Routing, ServerWideOptions) {
  // The largest body that still keeps the connection; the row for 4097 bytes adds one more "b".
  std::string b4096(4096, 'b');
  // The GET behind each body shows whether the body was consumed in full: a leftover byte would be
  // read as the start of the next request. Up to 4096 bytes the greeting follows; at 4097 the
  // connection closes and the GET gets no answer. In the chunked row "1000" is hexadecimal for
  // 4096, so the same limit is met through the other framing.
  check_rows({
      {"OPTIONS *", req("OPTIONS", "*"), options_reply(), Ending::open},
      {"OPTIONS * then GET", req("OPTIONS", "*") + req("GET", "/hello"),
       options_reply() + greeting(), Ending::open},
      {"body of 4096 bytes keeps the connection",
       req("OPTIONS", "*", "Content-Length: 4096\r\n") + b4096 + req("GET", "/hello"),
       options_reply() + greeting(), Ending::open},
      {"body of 4097 bytes closes it",
       req("OPTIONS", "*", "Content-Length: 4097\r\n") + b4096 + "b" + req("GET", "/hello"),
       options_reply(true), Ending::closed},
      {"chunked body of 4096 bytes",
       req("OPTIONS", "*", "Transfer-Encoding: chunked\r\n") + "1000\r\n" + b4096 +
           "\r\n0\r\n\r\n" + req("GET", "/hello"),
       options_reply() + greeting(), Ending::open},
  });
}

// A redirect body above the 2048-byte body buffer is handed over as one piece:
// one chunk over HTTP/1.1, a close-delimited body over HTTP/1.0.
TEST(Routing, LongRedirectBodies) {
  // "/a/.." is cleaned away, leaving "/" and the x's: 35 + 2013 bytes is 2048.
  std::string fits = std::string("/a/../").append(2012, 'x');
  // One more "x" makes the target 2014 bytes and the body 35 + 2014 = 2049, the first size above
  // the buffer.
  std::string over = std::string("/a/../").append(2013, 'x');
  std::string fits_to = std::string("/").append(2012, 'x');
  std::string over_to = std::string("/").append(2013, 'x');
  // This ties the lengths above to the boundary. If the text of the body changes its length, this
  // fails at once, before the rows below test the wrong side of the limit without anyone noticing.
  ASSERT_EQ(redirect_body(fits_to).size(), 2048u);

  // The expected head is written out by hand because this reply carries no Content-Length.
  std::string head = "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n";
  head += "Location: " + over_to + "\r\n" + std::string(kDateLine);
  // "801" is 2049 in hexadecimal, the whole body in one chunk. The zero chunk marks the end, so
  // the connection can stay open and the pipelined GET in the rows below can be answered.
  std::string chunked =
      head + "Transfer-Encoding: chunked\r\n\r\n801\r\n" + redirect_body(over_to) + "\r\n0\r\n\r\n";
  // HTTP/1.0 has no chunked encoding, so the end of the body can only be shown by closing. The
  // head therefore has neither a length nor a transfer encoding, and its row expects the
  // connection to be closed.
  std::string head10 =
      "HTTP/1.0 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n";
  head10 += "Location: " + over_to + "\r\n" + std::string(kDateLine);
  std::string close_delimited = head10 + "\r\n" + redirect_body(over_to);

  check_rows(
      {
          {"2048 bytes keep a Content-Length", req("GET", fits), redirect_get(fits_to, fits_to),
           Ending::open},
          {"2049 bytes are one chunk", req("GET", over), chunked, Ending::open},
          {"chunked, then the next request", req("GET", over) + req("GET", "/hello"),
           chunked + greeting(), Ending::open},
          {"close-delimited over HTTP/1.0", "GET " + over + " HTTP/1.0\r\n\r\n", close_delimited,
           Ending::closed},
      },
      Grind::few_offsets);
}

// ---- path cleaning and encoding ---------------------------------------------

TEST(CleanPath, Table) {
  struct Case {
    std::string_view in, out;
  };
  // A result always begins with a slash, even for an empty or relative input, and ".." at the root
  // has nothing to remove. "/a/b/c/../../d" loses "c" and then "b", leaving "/a/d". A slash at the
  // end survives, also in "/hello/./", but a final "." does not leave one: "/hello/." gives
  // "/hello". Dots matter only as a whole segment, so "..a" and "b.." are kept.
  const Case cases[] = {
      {"", "/"},
      {"a", "/a"},
      {"a/b/", "/a/b/"},
      {"/", "/"},
      {"//", "/"},
      {"/hello", "/hello"},
      {"//hello", "/hello"},
      {"/a//b", "/a/b"},
      {"/./hello", "/hello"},
      {"/a/./b", "/a/b"},
      {"/a/../hello", "/hello"},
      {"/../hello", "/hello"},
      {"/..", "/"},
      {"/.", "/"},
      {"/./", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/../../..", "/"},
      {"/a/b/c/../../d", "/a/d"},
      {"/hello/.", "/hello"},
      {"/hello//", "/hello/"},
      {"/hello/./", "/hello/"},
      {"/hello/", "/hello/"},
      {"/a/.../b", "/a/.../b"},
      {"/..a/.b/b..", "/..a/.b/b.."},
      {"/a/b/..//c/", "/a/c/"},
  };
  for (const Case& c : cases) {
    // The storage is declared outside the call so that it outlives the comparison, since the
    // result may refer to it. A new one for each row keeps earlier results out.
    std::string storage;
    EXPECT_EQ(http::clean_path(c.in, storage), c.out) << "path \"" << c.in << "\"";
  }
}

TEST(EscapePath, Table) {
  struct Case {
    std::string_view in, out;
  };
  // The second row lists the bytes that are kept; the later rows show others turning into
  // upper-case escapes. "%" becomes "%25", so the input has to be a decoded path: one already
  // escaped would be escaped twice. The last input contains a NUL, so its length of 5 is given
  // explicitly; without it the view would end after the slash.
  const Case cases[] = {
      {"/hello", "/hello"},
      {"/AZaz09-._~$&+,/:;=@", "/AZaz09-._~$&+,/:;=@"},
      {"/\xc3\xa9", "/%C3%A9"},
      {"/ ", "/%20"},
      {"/?#%", "/%3F%23%25"},
      {"/!*'()", "/%21%2A%27%28%29"},
      {"/\"<>\\^`{|}[]", "/%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
      {std::string_view("/\0\x1f\x7f\xff", 5), "/%00%1F%7F%FF"},
  };
  for (const Case& c : cases) {
    // Starting from an empty string for each row means that the result holds nothing but this
    // row's path.
    std::string out;
    http::escape_path(c.in, out);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
}  // namespace tests
