// Reading and validating request heads: line endings, the request line, header
// syntax, the framing fields, then version, Host and field checks in that
// order (the first failure decides), the head budget, and what happens to the
// requests around a failed head.
#include <gtest/gtest.h>

#include "server/conn/conn.hpp"
#include "tests/support/table.hpp"

namespace tests {
namespace {

// The end-of-stream table passes `kGet.data()`, a bare pointer whose length is found from its
// terminating NUL. Keep this a view of a whole literal, since a view of part of one would send too
// much there.
constexpr std::string_view kGet = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";

// GET /hello with `fields` (each ending in "\r\n") after the request line.
std::string get_with(std::string_view fields, std::string_view version = "HTTP/1.1") {
  // The last "\r\n" is the blank line that ends the head, so callers append a body directly after
  // the result. With empty `fields` the request line is followed at once by that blank line, which
  // gives a head with no fields at all, not even a Host.
  return "GET /hello " + std::string(version) + "\r\n" + std::string(fields) + "\r\n";
}

// The tables compare the connection's output with what these helpers build. Literal sizes tie the
// helpers to something outside themselves: an edit that adds or loses a byte in a fixed reply
// fails here by name.
TEST(HeadValidation, FixedRepliesHaveTheirSizes) {
  EXPECT_EQ(bad_request().size(), 103u);
  EXPECT_EQ(too_large().size(), 143u);
  EXPECT_EQ(bad_transfer().size(), 121u);
  EXPECT_EQ(missing_host().size(), 163u);
  EXPECT_EQ(bad_version().size(), 193u);
}

// Only a line feed ends a line, and a carriage return counts as part of the ending only directly
// before it. In the last row the first line therefore runs on to the first "\r\n", its version
// text would be "HTTP/1.1\rHost: x", and the request line is refused.
TEST(HeadValidation, LineEndings) {
  check_rows({
      {"bare line feeds", "GET /hello HTTP/1.1\nHost: x\n\n", greeting(), Ending::open},
      {"mixed endings", "GET /hello HTTP/1.1\r\nHost: x\n\r\n", greeting(), Ending::open},
      {"a carriage return alone ends nothing", "GET /hello HTTP/1.1\rHost: x\r\n\r\n",
       bad_request(), Ending::closed},
  });
}

// The line is split at its first two spaces and the rest is the version, so "HTTP/1.1 " with a
// trailing blank is not a version, and two spaces in a row leave an empty target. The last row
// holds every punctuation mark allowed in a token plus both ends of the digit and letter ranges.
// It gets the greeting because the route does not look at the method.
TEST(HeadValidation, RequestLine) {
  check_rows({
      {"one space", "GET /hello\r\nHost: x\r\n\r\n", bad_request(), Ending::closed},
      {"no space", "GET\r\nHost: x\r\n\r\n", bad_request(), Ending::closed},
      {"empty line", "\r\n", bad_request(), Ending::closed},
      {"empty method", " /hello HTTP/1.1\r\nHost: x\r\n\r\n", bad_request(), Ending::closed},
      {"empty target", "GET  HTTP/1.1\r\nHost: x\r\n\r\n", bad_request(), Ending::closed},
      {"a third space joins the version", "GET /hello HTTP/1.1 \r\nHost: x\r\n\r\n", bad_request(),
       Ending::closed},
      {"method with (", "GE(T /hello HTTP/1.1\r\nHost: x\r\n\r\n", bad_request(), Ending::closed},
      {"method with @", "G@T /hello HTTP/1.1\r\nHost: x\r\n\r\n", bad_request(), Ending::closed},
      {"method of every token char", "!#$%&'*+-.^_`|~09azAZ /hello HTTP/1.1\r\nHost: x\r\n\r\n",
       greeting(), Ending::open},
  });
}

TEST(HeadValidation, Versions) {
  check_rows({
      {"HTTP/1.0", get_with("", "HTTP/1.0"), greeting("HTTP/1.0"), Ending::closed},
      {"HTTP/1.2 is 1.x", get_with("Host: x\r\n", "HTTP/1.2"), greeting(), Ending::open},
      {"HTTP/1.2 needs a Host", get_with("", "HTTP/1.2"), missing_host(), Ending::closed},
      {"leading zeros", get_with("Host: x\r\n", "HTTP/01.01"), greeting(), Ending::open},
      {"HTTP/2.0", get_with("Host: x\r\n", "HTTP/2.0"), bad_version(), Ending::closed},
      {"HTTP/0.9", get_with("", "HTTP/0.9"), bad_version(), Ending::closed},
      {"HTTP/1000000.0 parses", get_with("Host: x\r\n", "HTTP/1000000.0"), bad_version(),
       Ending::closed},
      {"HTTP/1.1000000 parses", get_with("Host: x\r\n", "HTTP/1.1000000"), greeting(),
       Ending::open},
      {"HTTP/1000001.0", get_with("Host: x\r\n", "HTTP/1000001.0"), bad_request(), Ending::closed},
      {"HTTP/1.1000001", get_with("Host: x\r\n", "HTTP/1.1000001"), bad_request(), Ending::closed},
      {"HTTP/2", get_with("Host: x\r\n", "HTTP/2"), bad_request(), Ending::closed},
      {"HTTP/+1.1", get_with("Host: x\r\n", "HTTP/+1.1"), bad_request(), Ending::closed},
      {"HTTP/1.-1", get_with("Host: x\r\n", "HTTP/1.-1"), bad_request(), Ending::closed},
      {"HTTP/.1", get_with("Host: x\r\n", "HTTP/.1"), bad_request(), Ending::closed},
      {"HTTP/1.", get_with("Host: x\r\n", "HTTP/1."), bad_request(), Ending::closed},
      {"lower-case http", get_with("Host: x\r\n", "http/1.1"), bad_request(), Ending::closed},
      {"HTTP/1.1.1", get_with("Host: x\r\n", "HTTP/1.1.1"), bad_request(), Ending::closed},
  });
}

TEST(HeadValidation, Targets) {
  // The rest of the request is valid, Host included, so only the target can cause the 400.
  auto target = [](std::string_view t) {
    return "GET " + std::string(t) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  };
  // A hex escape in a C++ literal swallows every hex digit after it. "\x01lo" works because 'l' is
  // not one; a letter from 'a' to 'f' there would change the byte. Control bytes are refused in
  // the query as well as in the path, while a bad percent escape counts only outside the query:
  // "/hello?%zz" is served in a later table. In "/hello%6" the space that ends the target leaves
  // the escape one digit short.
  check_rows({
      {"control byte", target("/hel\x01lo"), bad_request(), Ending::closed},
      {"tab", target("/hel\tlo"), bad_request(), Ending::closed},
      {"DEL", target("/hello\x7f"), bad_request(), Ending::closed},
      {"control byte in the query", target("/hello?\x01"), bad_request(), Ending::closed},
      {"escape cut short", target("/hello%6"), bad_request(), Ending::closed},
      {"escape at the end", target("/hello%"), bad_request(), Ending::closed},
      {"escape not hex", target("/hello%zz"), bad_request(), Ending::closed},
      {"bad escape before the query", target("/%g1?x"), bad_request(), Ending::closed},
      {"bad escape in the authority", target("http://a%zz/hello"), bad_request(), Ending::closed},
      {"no form", target("hello"), bad_request(), Ending::closed},
      {"starts with a colon", target(":hello"), bad_request(), Ending::closed},
  });
}

// A line that starts with a blank continues the field before it, so "Host:" followed by " x" has
// the value "x". The first field line has nothing to continue and is refused. Faults of line
// structure, such as this one or a missing colon, get the plain 400; a bad byte in a name or value
// gets a 400 that says which.
TEST(HeadValidation, HeaderSyntax) {
  check_rows({
      {"continuation lines join", get_with("Host: x\r\nX-A: a\r\n b\r\n\t c\r\n"), greeting(),
       Ending::open},
      {"a continued Host is one field", get_with("Host:\r\n x\r\n"), greeting(), Ending::open},
      {"first field line starts with a space", get_with(" Host: x\r\n"), bad_request(),
       Ending::closed},
      {"first field line starts with a tab", get_with("\tHost: x\r\n"), bad_request(),
       Ending::closed},
      {"line without a colon", get_with("Host: x\r\nNoColon\r\n"), bad_request(), Ending::closed},
      {"names are case-insensitive", get_with("hOST: x\r\n"), greeting(), Ending::open},
      {"a field without a value", get_with("Host: x\r\nX-Empty:\r\n"), greeting(), Ending::open},
  });
}

// Lines that arrive whole are read in one pass, sixteen bytes at a time; the
// rows are cut at every offset too, so each is also read line feed first.
TEST(HeadValidation, LinesReadInOnePass) {
  // This text shows that the line itself was split correctly and only its value was refused. In
  // "X: a\r\r\n" the second carriage return belongs to the line ending and the first stays in the
  // value. The same extra byte on the request line spoils the version instead and gives the plain
  // 400.
  auto bad_value = status_error("400 Bad Request", "invalid header value");
  // The lengths are chosen around sixteen. "0123456789abcdef" fills one step exactly, so the \x01
  // after it is the first byte of the next, and the '(' in the long name comes after 21 good
  // bytes. The short head has only five bytes, "A:b\n\n", after its request line, too few for a
  // full step.
  check_rows({
      {"a carriage return before the request line's end",
       "GET /hello HTTP/1.1\r\r\nHost: x\r\n\r\n", bad_request(), Ending::closed},
      {"a carriage return before a field line's end", get_with("Host: x\r\nX: a\r\r\n"), bad_value,
       Ending::closed},
      {"blanks around values", get_with("Host:\t x \t\r\nX: \t\r\n"), greeting(), Ending::open},
      {"an escape in the query only", "GET /hello?%zz HTTP/1.1\r\nHost: x\r\n\r\n", greeting(),
       Ending::open},
      {"a bad escape in the path", "GET /hel%zlo HTTP/1.1\r\nHost: x\r\n\r\n", bad_request(),
       Ending::closed},
      {"a head shorter than sixteen bytes after its request line", "GET /hello HTTP/1.0\nA:b\n\n",
       greeting("HTTP/1.0"), Ending::closed},
      {"a value longer than sixteen bytes",
       get_with("Host: x\r\nX-Long: 0123456789abcdef0123456789abcdef\r\n"), greeting(),
       Ending::open},
      {"a control byte after sixteen plain ones",
       get_with("Host: x\r\nX: 0123456789abcdef\x01\r\n"), bad_value, Ending::closed},
      {"a control byte in the last bytes of the head", get_with("Host: x\r\nX: a\x01\r\n"),
       bad_value, Ending::closed},
      {"a name longer than sixteen bytes", get_with("Host: x\r\nX-A-Rather-Long-Field-Name: 1\r\n"),
       greeting(), Ending::open},
      {"a bad byte in a name longer than sixteen bytes",
       get_with("Host: x\r\nX-A-Rather-Long-Field(Name: 1\r\n"),
       status_error("400 Bad Request", "invalid header name"), Ending::closed},
  });
}

// The fields the server reads are known by name in any case, and only by
// their exact name: a carriage return differs from '-' by the case bit alone.
TEST(HeadValidation, NamesTheServerReads) {
  // "z" is not an expectation the server can meet, so a recognised Expect field gives this reply
  // and an unrecognised one gives the greeting.
  std::string expect_failed = "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\n" +
                              std::string(kDateLine) + "Content-Length: 0\r\n\r\n";
  // Each near miss carries a value that would change the reply if its name were matched. '\r' is
  // 0x0D and '-' is 0x2D, so a comparison that merely sets bit 0x20 would take "Content\rLength"
  // for Content-Length; the value "z" would then give the plain 400 instead of "invalid header
  // name". In the cONTENT-lENGTH row the connection stays open only if "ab" is consumed as the
  // body, since otherwise it would be read as the start of another head.
  check_rows({
      {"hOsT", get_with("hOsT: x\r\n"), greeting(), Ending::open},
      {"hosu is no Host", get_with("hosu: x\r\n"), missing_host(), Ending::closed},
      {"Hist is no Host", get_with("Hist: x\r\n"), missing_host(), Ending::closed},
      {"cONTENT-lENGTH", get_with("Host: x\r\ncONTENT-lENGTH: 2\r\n") + "ab", greeting(),
       Ending::open},
      {"Content\\rLength is no Content-Length", get_with("Host: x\r\nContent\rLength: z\r\n"),
       status_error("400 Bad Request", "invalid header name"), Ending::closed},
      {"Content_Length is no Content-Length", get_with("Host: x\r\nContent_Length: z\r\n"),
       greeting(), Ending::open},
      {"tRANSFER-eNCODING", get_with("Host: x\r\ntRANSFER-eNCODING: gzip\r\n"), bad_transfer(),
       Ending::closed},
      {"Transfer\\rEncoding is no Transfer-Encoding",
       get_with("Host: x\r\nTransfer\rEncoding: gzip\r\n"),
       status_error("400 Bad Request", "invalid header name"), Ending::closed},
      {"Transfer-Encodinh", get_with("Host: x\r\nTransfer-Encodinh: gzip\r\n"), greeting(),
       Ending::open},
      {"cONNECTION", get_with("Host: x\r\ncONNECTION: close\r\n"),
       greeting("HTTP/1.1", "Connection: close\r\n"), Ending::closed},
      {"Connectiom", get_with("Host: x\r\nConnectiom: close\r\n"), greeting(), Ending::open},
      {"eXPECT", get_with("Host: x\r\neXPECT: z\r\n"), expect_failed, Ending::closed},
      {"Expecu", get_with("Host: x\r\nExpecu: z\r\n"), greeting(), Ending::open},
  });
}

// A lone "chunked", trimmed and in any case, is the value accepted here. Two fields are refused
// even though each would do alone, and an empty value is refused rather than treated as an absent
// field. In the accepted row "0\r\n\r\n" is a complete empty chunked body, and the open ending
// shows that it was consumed.
TEST(HeadValidation, TransferEncoding) {
  check_rows({
      {"gzip", get_with("Host: x\r\nTransfer-Encoding: gzip\r\n"), bad_transfer(), Ending::closed},
      {"gzip is no fault on HTTP/1.0, but the reply closes",
       get_with("Transfer-Encoding: gzip\r\n", "HTTP/1.0"),
       greeting("HTTP/1.0", "Connection: close\r\n"), Ending::closed},
      {"two fields",
       get_with("Host: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
       bad_transfer(), Ending::closed},
      {"padded and capitalised",
       get_with("Host: x\r\nTransfer-Encoding:  Chunked \r\n") + "0\r\n\r\n", greeting(),
       Ending::open},
      {"empty value", get_with("Host: x\r\nTransfer-Encoding:\r\n"), bad_transfer(),
       Ending::closed},
  });
}

TEST(HeadValidation, VersionAndHostChecks) {
  // The head ends at the first blank line, after 18 bytes. "SM\r\n\r\n" is left behind it and
  // draws no reply of its own, because the connection closes after the first.
  std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // The exemption from the version check needs the method PRI, the target "*" and the exact text
  // "HTTP/2.0". The exemption from Host also needs a head without fields: adding "X: y" brings the
  // missing-Host reply back. The row with a NUL passes the length 17 explicitly, because a string
  // built from the bare pointer would stop after "X: a", at 13 bytes. Bytes above 0x7F are refused
  // in Host but accepted in other values.
  check_rows({
      {"missing Host", get_with(""), missing_host(), Ending::closed},
      {"missing Host is fine on HTTP/1.0", get_with("", "HTTP/1.0"), greeting("HTTP/1.0"),
       Ending::closed},
      {"missing Host is fine for CONNECT", "CONNECT /hello HTTP/1.1\r\n\r\n", greeting(),
       Ending::open},
      {"the HTTP/2 preface is answered as a \"*\" target", preface, star_reply(), Ending::closed},
      {"the preface line with a field needs a Host", "PRI * HTTP/2.0\r\nX: y\r\n\r\n",
       missing_host(), Ending::closed},
      {"the preface line with a Host", "PRI * HTTP/2.0\r\nHost: x\r\n\r\n", star_reply(),
       Ending::closed},
      {"PRI with another target is 505", "PRI /hello HTTP/2.0\r\n\r\n", bad_version(),
       Ending::closed},
      {"only the preface's own version text is exempt", "PRI * HTTP/2.00\r\n\r\n", bad_version(),
       Ending::closed},
      {"the same numbers in another text are 505 with a Host too",
       "PRI * HTTP/02.0\r\nHost: x\r\n\r\n", bad_version(), Ending::closed},
      {"too many Host headers", get_with("Host: a\r\nHost: a\r\n"),
       status_error("400 Bad Request", "too many Host headers"), Ending::closed},
      {"Host with a space", get_with("Host: a b\r\n"),
       status_error("400 Bad Request", "malformed Host header"), Ending::closed},
      {"Host with a slash", get_with("Host: a/b\r\n"),
       status_error("400 Bad Request", "malformed Host header"), Ending::closed},
      {"Host with non-ASCII", get_with("Host: \xc3\xa9\r\n"),
       status_error("400 Bad Request", "malformed Host header"), Ending::closed},
      {"Host with @", get_with("Host: a@b\r\n"),
       status_error("400 Bad Request", "malformed Host header"), Ending::closed},
      {"Host of every allowed byte", get_with("Host: aZ09!$%&'()*+,-.:;=[]_~\r\n"), greeting(),
       Ending::open},
      {"name with a space", get_with("Host: x\r\nFo o: x\r\n"),
       status_error("400 Bad Request", "invalid header name"), Ending::closed},
      {"name with (", get_with("Host: x\r\nFoo(: x\r\n"),
       status_error("400 Bad Request", "invalid header name"), Ending::closed},
      {"empty name", get_with("Host: x\r\n: x\r\n"),
       status_error("400 Bad Request", "invalid header name"), Ending::closed},
      {"value with a NUL", get_with(std::string("Host: x\r\nX: a\0b\r\n", 17)),
       status_error("400 Bad Request", "invalid header value"), Ending::closed},
      {"value with a bare CR", get_with("Host: x\r\nX: a\rb\r\n"),
       status_error("400 Bad Request", "invalid header value"), Ending::closed},
      {"value with DEL", get_with("Host: x\r\nX: a\x7f\r\n"),
       status_error("400 Bad Request", "invalid header value"), Ending::closed},
      {"value with a tab", get_with("Host: x\r\nX: a\tb\r\n"), greeting(), Ending::open},
      {"value with non-ASCII", get_with("Host: x\r\nX: \xc3\xa9\r\n"), greeting(), Ending::open},
  });
}

// Each row holds two faults; the one checked first decides the reply.
TEST(HeadValidation, FirstFailureDecides) {
  // The order of the checks decides, not the order of the fields: "Fo o" stands before the
  // malformed Host in its row, yet the Host is reported. Transfer-Encoding is let pass on HTTP/1.0
  // alone, so on HTTP/0.9 gzip is still a framing fault and hides the 505. A bare CR in Host would
  // also be an invalid value, but the Host check comes earlier.
  check_rows({
      {"request line before fields", "GET /hello\r\n Host: x\r\n\r\n", bad_request(),
       Ending::closed},
      {"syntax before framing", get_with("Host: x\r\nTransfer-Encoding: gzip\r\nNoColon\r\n"),
       bad_request(), Ending::closed},
      {"framing before version, also on HTTP/0.9",
       get_with("Transfer-Encoding: gzip\r\n", "HTTP/0.9"), bad_transfer(), Ending::closed},
      {"framing before version", get_with("Host: x\r\nTransfer-Encoding: gzip\r\n", "HTTP/2.0"),
       bad_transfer(), Ending::closed},
      {"Content-Length before version", get_with("Content-Length: x\r\n", "HTTP/0.9"),
       bad_request(), Ending::closed},
      {"Transfer-Encoding before missing Host", get_with("Transfer-Encoding: gzip\r\n"),
       bad_transfer(), Ending::closed},
      {"version before missing Host", get_with("", "HTTP/2.0"), bad_version(), Ending::closed},
      {"missing Host before a bad name", get_with("Fo o: x\r\n"), missing_host(), Ending::closed},
      {"too many Hosts before a malformed one", get_with("Host: a b\r\nHost: c\r\n"),
       status_error("400 Bad Request", "too many Host headers"), Ending::closed},
      {"malformed Host before a bad name", get_with("Fo o: x\r\nHost: a b\r\n"),
       status_error("400 Bad Request", "malformed Host header"), Ending::closed},
      {"a bare CR in Host is a malformed Host", get_with("Host: a\rb\r\n"),
       status_error("400 Bad Request", "malformed Host header"), Ending::closed},
  });
}

TEST(HeadValidation, EndOfStreamAndForeignProtocols) {
  std::string hello_tls = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
  hello_tls += std::string(40, '\x07');
  // End of stream is a fault only once part of a head has arrived. Before the first byte, or
  // between two requests, it draws no reply and the ending remains `open`; after "GET /hel" it is
  // a 400.
  check_rows({
      {"nothing at all", "", "", Ending::open},
      {"end of stream inside the request line", "GET /hel", bad_request(), Ending::closed},
      {"end of stream inside the fields", "GET /hello HTTP/1.1\r\nHost: x\r\n", bad_request(),
       Ending::closed},
      {"end of stream after a request", kGet.data(), greeting(), Ending::open},
      {"a TLS ClientHello once a line feed arrives", hello_tls + "\n", bad_request(),
       Ending::closed},
      {"a TLS ClientHello cut off", hello_tls, bad_request(), Ending::closed},
      {"an Upgrade field changes nothing",
       get_with("Host: x\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n"), greeting(), Ending::open},
  });
}

TEST(HeadValidation, RequestsAroundAFailedHead) {
  std::string get(kGet);
  std::string post = "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
  // After a request with a body, up to four CR or LF bytes are skipped before the next head.
  // "\r\n\n\r" is exactly four and the GET behind it is served; in "\r\n\r\n\n" the fifth byte is
  // left over and reads as an empty request line, a 400. A GET without a body earns no such
  // allowance, so one CRLF after it already fails. Once a head has failed, nothing behind it is
  // answered, however valid.
  check_rows({
      {"two GETs in one write", get + get, greeting() + greeting(), Ending::open},
      {"GET then an extra CRLF", get + "\r\n", greeting() + bad_request(), Ending::closed},
      {"POST, CRLF, GET", post + "\r\n" + get, greeting() + greeting(), Ending::open},
      {"POST, four line breaks, GET", post + "\r\n\n\r" + get, greeting() + greeting(),
       Ending::open},
      {"POST, five line breaks, GET", post + "\r\n\r\n\n" + get, greeting() + bad_request(),
       Ending::closed},
      {"POST, CRLF, end of stream", post + "\r\n", greeting(), Ending::open},
      {"requests behind a failed head are never answered",
       get + "GET /x HTTP/1.1\r\n\r\n" + get + get, greeting() + missing_host(), Ending::closed},
      {"earlier responses come first, in order",
       get + "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n" + "BAD\r\n\r\n" + get,
       greeting() + not_found() + bad_request(), Ending::closed},
  });
}

// ---- the head budget --------------------------------------------------------

constexpr std::size_t kBudget = 1'052'672;
// The value is 1 MiB plus 4096 bytes. It is written out above so that changing the server's
// constant stops the build here, instead of silently moving the sizes used below.
static_assert(kBudget == conn::kHeadBudget);

// A GET /hello whose one long field makes the head exactly `size` bytes.
std::string head_of_size(std::size_t size) {
  // With "X-Pad: " this is 37 bytes, and `end` adds 4, so the padding is `size` - 41: for the full
  // budget, 1,052,631 bytes. `size` must be at least 41, because the subtraction is unsigned and
  // would wrap to a huge count.
  std::string start = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

TEST(HeadBudget, AHeadFillingTheBudgetIsServed) {
  // The limit is inclusive: the final line feed may be the last byte the budget allows. The GET in
  // the second row shows that a head of full size leaves the connection usable. Inputs of over a
  // megabyte are too long to cut at every offset, hence `few_offsets`.
  check_rows({{"head of exactly the budget", head_of_size(kBudget), greeting(), Ending::open},
              {"head of the budget, then a GET", head_of_size(kBudget) + std::string(kGet),
               greeting() + greeting(), Ending::open}},
             Grind::few_offsets);
}

TEST(HeadBudget, AHeadNotEndedWithinItGets431AndADelayedClose) {
  // The field starts after 37 bytes and its value alone is as long as the budget, so no line
  // ending for it can fall within the limit.
  std::string endless = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(kBudget, 'p');
  // This input has complete lines but no blank line. From 21 bytes it grows by 6 at a time and
  // stops at 1,052,673, one byte over the budget. It also lacks a Host, yet the size decides,
  // since the head never ends within the limit and its fields are not checked.
  std::string many_fields = "GET /hello HTTP/1.1\r\n";
  while (many_fields.size() <= kBudget) many_fields += "X: y\r\n";
  // The first row differs from a served head by one byte: its final line feed is the first byte
  // past the budget. The blank line and GET behind the endless field are not answered, because the
  // connection gives up on the stream instead of looking for the next head.
  check_rows(
      {
          {"one byte over", head_of_size(kBudget + 1), too_large(), Ending::delayed_close},
          {"an endless field", endless + "\r\n\r\n" + std::string(kGet), too_large(),
           Ending::delayed_close},
          {"endless fields", many_fields + "\r\n", too_large(), Ending::delayed_close},
          {"an endless request line", "GET /" + std::string(kBudget + 10, 'a'), too_large(),
           Ending::delayed_close},
      },
      Grind::few_offsets);

  // Nothing beyond the budget is taken from the peer, however it cuts its bytes.
  std::string input = endless + std::string(1 << 16, 'p');
  // Each inner list holds offsets at which the input is cut, the empty one meaning a single piece.
  // The first element spells out its type because the bare braces after it cannot supply one.
  // {4096} is a vector holding one offset, not 4096 zeros. The last three cuts fall just before,
  // at and just after the limit.
  for (std::vector<std::size_t> cuts :
       {std::vector<std::size_t>{}, {1}, {4096}, {kBudget - 1}, {kBudget}, {kBudget + 1}}) {
    Outcome out = run_split(greeting_router(), input, cuts);
    EXPECT_EQ(out.output, too_large());
    // The count must be exact, not merely bounded. The input has 1,118,245 bytes, so 65,573 must
    // still be unread, even when a piece reaches across the limit.
    EXPECT_EQ(out.bytes_read, kBudget);
  }
}

// The budget is per request: a second head of nearly the budget is served too,
// and a head behind another request may take only the budget beyond what was
// read early, with the first request, into the 4096-byte read buffer.
TEST(HeadBudget, ResetsForEveryRequest) {
  // Together the two heads take 2,105,144 bytes, almost twice the budget, so a count kept for the
  // whole connection would refuse the second.
  std::string big = head_of_size(kBudget - 100);
  check_rows({{"two heads near the budget", big + big, greeting() + greeting(), Ending::open}},
             Grind::few_offsets);
  // Twice the budget of padding ensures that the limit is reached before the input runs out;
  // otherwise the end of the stream would give a 400 instead.
  std::string endless = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(2 * kBudget, 'p');
  Outcome out = run_connection(greeting_router(), {std::string(kGet) + endless});
  // The first request is answered in full before the refusal, and its reply carries a Date, so the
  // output is masked before the comparison.
  EXPECT_EQ(mask_date(out.output), greeting() + too_large());
  EXPECT_EQ(out.ending, Ending::delayed_close);
  EXPECT_GE(out.bytes_read, kBudget);
  // The first GET is 32 bytes, so a first read that fills the buffer also brings up to 4064 bytes
  // of the second head. Those do not count against its budget, which puts the most that can be
  // read at 32 + 4064 + `kBudget`.
  EXPECT_LE(out.bytes_read, kBudget + 4096);
}

}  // namespace
}  // namespace tests
