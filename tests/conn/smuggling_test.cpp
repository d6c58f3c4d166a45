// Request smuggling: framing headers written to confuse a server about where a
// body ends. Every row carries a smuggled GET for a path without a route
// (kSmuggled) inside or behind the body. Its 404 may appear only where it
// truly follows a fully framed body on a connection kept open, and then
// exactly once and in order; the exact reply bytes prove both ways.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/table.hpp"

namespace tests {
namespace {

// Held as a string so that rows can append it to bodies with +. Its 404 in the output means that
// it was read as a request; no 404 means that it was taken as body or never read.
const std::string kS(kSmuggled);

// Adds a valid Host on every version, so a refusal comes from the framing fields under test. Each
// field in `fields` must bring its own "\r\n"; the last one added here ends the head, and the
// caller appends the body.
std::string post(std::string_view fields, std::string_view version = "HTTP/1.1") {
  return "POST /hello " + std::string(version) + "\r\nHost: x\r\n" + std::string(fields) + "\r\n";
}

// Writes the size in lower-case hex without leading zeros: "hello" becomes "5\r\nhello\r\n", and
// 262,144 bytes start with "40000\r\n". Empty data would give "0\r\n\r\n", which is the end of a
// body and not a chunk, so callers pass at least one byte.
std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

// The zero-size chunk and the empty line that closes an empty trailer section. At 5 bytes it is
// also a complete chunked body, and rows use that number as a Content-Length.
const std::string kLast = "0\r\n\r\n";
// The greeting when the body could not be decoded: the connection closes.
const std::string kGreetingThenClose = greeting("HTTP/1.1", "Connection: close\r\n");
// Declares the size of what it is given, which need not be all that the row sends. Rows pass only
// a part to leave bytes behind the declared end, or more to cover a smuggled request.
std::string length_field(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n";
}

// Chunked coding frames a body that also has a Content-Length, but a party
// before the server that went by the length would see another end: nothing
// behind the body is read, the reply says close and the connection closes.
TEST(Smuggling, ContentLengthAgainstTransferEncoding) {
  // Framed by its chunks this is one body with the smuggled request as its data, so by itself it
  // must never lead to a 404.
  std::string hidden = chunk(kS) + kLast;
  // In the first row the length covers "0\r\n\r\n" and the smuggled request, while the chunks end
  // after 5 bytes; whoever follows the length sees one request, whoever follows the chunks sees
  // two. The TE.CL rows turn this round: a length of 3 ends inside the first chunk. The last two
  // rows have no length and act as the control: the same bytes now keep the connection open, and
  // the request behind the body is answered, which shows that the other rows close because of the
  // second framing field.
  check_rows({
      {"CL.TE: chunked frames, and the request behind its end is never read",
       post("Content-Length: " + std::to_string(kLast.size() + kS.size()) +
            "\r\nTransfer-Encoding: chunked\r\n") +
           kLast + kS,
       kGreetingThenClose, Ending::closed},
      {"CL.TE: a byte behind the last chunk never starts a request",
       post("Content-Length: 6\r\nTransfer-Encoding: chunked\r\n") + kLast + "X" + kS,
       kGreetingThenClose, Ending::closed},
      {"TE.CL: the request inside a chunk is body",
       post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n") + hidden, kGreetingThenClose,
       Ending::closed},
      {"TE.CL: the request behind the last chunk is never read",
       post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n") + hidden + kS,
       kGreetingThenClose, Ending::closed},
      {"keep-alive asked for changes nothing",
       post("Connection: keep-alive\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n") +
           hidden + kS,
       kGreetingThenClose, Ending::closed},
      {"a zero length changes nothing",
       post("Content-Length: 0\r\nTransfer-Encoding: chunked\r\n") + kLast + kS, kGreetingThenClose,
       Ending::closed},
      {"chunked ignores even conflicting lengths",
       post("Content-Length: 5\r\nContent-Length: 6\r\nTransfer-Encoding: chunked\r\n") + hidden +
           kS,
       kGreetingThenClose, Ending::closed},
      {"chunked ignores a malformed length",
       post("Content-Length: -1\r\nTransfer-Encoding: chunked\r\n") + hidden + kS,
       kGreetingThenClose, Ending::closed},
      {"HEAD with chunked ignores its length",
       "HEAD /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "chunked\r\n\r\n" +
           hidden + kS,
       greeting("HTTP/1.1", "Connection: close\r\n", true), Ending::closed},
      {"a malformed chunked body closes as well",
       post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n") + "zz\r\n" + kS,
       kGreetingThenClose, Ending::closed},
      {"chunked alone keeps the connection: the request behind is served",
       post("Transfer-Encoding: chunked\r\n") + hidden + kS, greeting() + not_found(),
       Ending::open},
      {"a last-chunk inside chunk data ends nothing",
       post("Transfer-Encoding: chunked\r\n") + chunk(kLast + kS) + kLast, greeting(),
       Ending::open},
  });
}

// Transfer-Encoding values that are, or only look like, "chunked". The body is
// framed both ways: chunked holding kS, and a Content-Length covering it all.
// Recognised as chunked, the body has two framings, so the connection closes
// after the greeting; framed by its length alone, it stays open.
TEST(Smuggling, TransferEncodingObfuscations) {
  // Both framings end at the same byte and both hide the smuggled request, so no row here should
  // show a 404. What tells them apart is whether the connection closes.
  std::string body = chunk(kS) + kLast;
  // Puts the Transfer-Encoding lines under test before a length that covers `body` exactly. If
  // such a line is not recognised, the length consumes everything and nothing is left to be read
  // as a request.
  auto te = [&](std::string_view te_fields) {
    return post(std::string(te_fields) + length_field(body)) + body;
  };
  // Shorter name for the reply of rows where the value was recognised as "chunked".
  const std::string& chunked = kGreetingThenClose;
  // Spaces and tabs around the value are trimmed and folded lines are joined before the
  // comparison, so those forms still count as chunked. A vertical tab is not trimmed and makes the
  // value unknown. Its literal is split in two because 'c' is a hex digit and "\x0bc" would be
  // read as one escape. A blank before the colon belongs to the name and makes it invalid. Only
  // the last two rows keep the connection open, since neither holds a Transfer-Encoding field.
  check_rows({
      {"CHUNKED", te("Transfer-Encoding: CHUNKED\r\n"), chunked, Ending::closed},
      {"leading space", te("Transfer-Encoding:  chunked\r\n"), chunked, Ending::closed},
      {"tab", te("Transfer-Encoding:\tchunked\r\n"), chunked, Ending::closed},
      {"trailing tab", te("Transfer-Encoding: chunked\t\r\n"), chunked, Ending::closed},
      {"folded onto the next line", te("Transfer-Encoding:\r\n chunked\r\n"), chunked,
       Ending::closed},
      {"chunked, identity", te("Transfer-Encoding: chunked, identity\r\n"), bad_transfer(),
       Ending::closed},
      {"identity, chunked", te("Transfer-Encoding: identity, chunked\r\n"), bad_transfer(),
       Ending::closed},
      {"folded into chunked , identity", te("Transfer-Encoding: chunked\r\n , identity\r\n"),
       bad_transfer(), Ending::closed},
      {"xchunked", te("Transfer-Encoding: xchunked\r\n"), bad_transfer(), Ending::closed},
      {"chunk", te("Transfer-Encoding: chunk\r\n"), bad_transfer(), Ending::closed},
      {"chunked with a parameter", te("Transfer-Encoding: chunked;q=1\r\n"), bad_transfer(),
       Ending::closed},
      {"identity", te("Transfer-Encoding: identity\r\n"), bad_transfer(), Ending::closed},
      {"vertical tab",
       te("Transfer-Encoding: \x0b"
          "chunked\r\n"),
       bad_transfer(), Ending::closed},
      {"duplicate chunked", te("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
       bad_transfer(), Ending::closed},
      {"chunked then identity", te("Transfer-Encoding: chunked\r\ntransfer-encoding: identity\r\n"),
       bad_transfer(), Ending::closed},
      {"space before the colon", te("Transfer-Encoding : chunked\r\n"),
       status_error("400 Bad Request", "invalid header name"), Ending::closed},
      {"a look-alike name is an ordinary field: Content-Length frames",
       te("Transfer_Encoding: chunked\r\n"), greeting(), Ending::open},
      {"a folded line belongs to the field before it",
       te("X-A: a\r\n Transfer-Encoding: chunked\r\n"), greeting(), Ending::open},
  });
}

// On HTTP/1.0 Transfer-Encoding frames nothing: Content-Length does. A party
// before the server may have read it otherwise, so the connection ends with
// the reply, which says so, whatever the request asked for.
TEST(Smuggling, TransferEncodingOnHttp10) {
  // Asks for keep-alive, which would hold an HTTP/1.0 connection open, as the look-alike row at
  // the end shows. The close in the other rows is therefore due to the Transfer-Encoding field.
  std::string ka = "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n";
  // Says close in words. An ordinary HTTP/1.0 reply without keep-alive closes too, but is expected
  // without this field.
  std::string closing = greeting("HTTP/1.0", "Connection: close\r\n");
  // In the first row the length covers only the 5 bytes of the last chunk, so the smuggled request
  // sits right behind the body and must be dropped with the connection. Without a length there is
  // no body at all, and the chunk bytes themselves are what must stay unread. The value does not
  // matter: gzip and an empty field close as well. In the last row the replies carry HTTP/1.0 and
  // then HTTP/1.1, so the version goes by request and not by connection.
  check_rows({
      {"Content-Length frames; the request behind is never read",
       post(ka + length_field(kLast), "HTTP/1.0") + kLast + kS, closing, Ending::closed},
      {"a Content-Length covering the request hides it",
       post(ka + length_field(kLast + kS), "HTTP/1.0") + kLast + kS, closing, Ending::closed},
      {"without keep-alive nothing behind is read",
       post("Transfer-Encoding: chunked\r\n" + length_field(kLast), "HTTP/1.0") + kLast + kS,
       closing, Ending::closed},
      {"without a length there is no body; what follows is never read",
       post(ka, "HTTP/1.0") + kLast + kS, closing, Ending::closed},
      {"a request behind with no body at all", post(ka, "HTTP/1.0") + kS, closing, Ending::closed},
      {"HEAD with keep-alive",
       "HEAD /hello HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + kS,
       greeting("HTTP/1.0", "Connection: close\r\n", true), Ending::closed},
      {"gzip is no fault, but closes too",
       post("Connection: keep-alive\r\nTransfer-Encoding: gzip\r\n", "HTTP/1.0") + kS, closing,
       Ending::closed},
      {"an empty Transfer-Encoding counts",
       post("Connection: keep-alive\r\nTransfer-Encoding:\r\n", "HTTP/1.0") + kS, closing,
       Ending::closed},
      {"a look-alike name is an ordinary field",
       post("Connection: keep-alive\r\nTransfer_Encoding: chunked\r\n" + length_field(kLast),
            "HTTP/1.0") +
           kLast + kS,
       greeting("HTTP/1.0", "Connection: keep-alive\r\n") + not_found("HTTP/1.1"), Ending::open},
  });
}

// Every way of writing a length, each with a smuggled request behind a 5-byte
// body: served after the body only where the length is valid and read.
TEST(Smuggling, ContentLengthValues) {
  // The smuggled request starts exactly 5 bytes into the body. It is answered only if the fields
  // were read as the length 5; any other accepted value would cut it in the middle or swallow it.
  auto cl = [](std::string_view fields) { return post(fields) + "hello" + kS; };
  // A HEAD sent without body bytes, so the smuggled request follows the head directly.
  auto head = [](std::string_view fields) {
    return "HEAD /hello HTTP/1.1\r\nHost: x\r\n" + std::string(fields) + "\r\n" + kS;
  };
  // Digits only are accepted, with a value up to 2^63 - 1. The value is what counts, not the
  // number of digits: twenty digits that amount to 5 are fine. 2^64 + 5 would become 5 in wrapping
  // 64-bit arithmetic and let the smuggled request be served, so overflow has to be refused. Valid
  // but huge lengths, and 300000, get the greeting and a delayed close instead of a 400. HEAD is
  // stricter than POST: "0" passes, but "00" is refused while a POST may send "005".
  check_rows({
      {"equal duplicates count as one", cl("Content-Length: 5\r\nContent-Length: 5\r\n"),
       greeting() + not_found(), Ending::open},
      {"duplicates equal once trimmed", cl("Content-Length: 5\r\nContent-Length:  5\r\n"),
       greeting() + not_found(), Ending::open},
      {"padded", cl("Content-Length: \t5 \r\n"), greeting() + not_found(), Ending::open},
      {"conflicting", cl("Content-Length: 5\r\nContent-Length: 41\r\n"), bad_request(),
       Ending::closed},
      {"conflicting, the larger first", cl("Content-Length: 41\r\nContent-Length: 5\r\n"),
       bad_request(), Ending::closed},
      {"a list", cl("Content-Length: 5, 5\r\n"), bad_request(), Ending::closed},
      {"plus sign", cl("Content-Length: +5\r\n"), bad_request(), Ending::closed},
      {"minus sign", cl("Content-Length: -5\r\n"), bad_request(), Ending::closed},
      {"minus one", cl("Content-Length: -1\r\n"), bad_request(), Ending::closed},
      {"hex", cl("Content-Length: 0x5\r\n"), bad_request(), Ending::closed},
      {"two numbers", cl("Content-Length: 5 5\r\n"), bad_request(), Ending::closed},
      {"empty", cl("Content-Length:\r\n"), bad_request(), Ending::closed},
      {"leading zeros", cl("Content-Length: 005\r\n"), greeting() + not_found(), Ending::open},
      {"twenty digits with leading zeros", cl("Content-Length: 00000000000000000005\r\n"),
       greeting() + not_found(), Ending::open},
      {"2^63 - 1 behind a zero", cl("Content-Length: 09223372036854775807\r\n"), kGreetingThenClose,
       Ending::delayed_close},
      {"2^63 - 1 is given up unread", cl("Content-Length: 9223372036854775807\r\n"),
       kGreetingThenClose, Ending::delayed_close},
      {"2^63", cl("Content-Length: 9223372036854775808\r\n"), bad_request(), Ending::closed},
      {"2^64", cl("Content-Length: 18446744073709551616\r\n"), bad_request(), Ending::closed},
      {"2^64 + 5 wraps to nothing", cl("Content-Length: 18446744073709551621\r\n"), bad_request(),
       Ending::closed},
      {"many digits", cl("Content-Length: 99999999999999999999999999\r\n"), bad_request(),
       Ending::closed},
      {"a declared length too large to read", cl("Content-Length: 300000\r\n"), kGreetingThenClose,
       Ending::delayed_close},
      {"HEAD with 5", head("Content-Length: 5\r\n"), bad_request(), Ending::closed},
      {"HEAD with 0", head("Content-Length: 0\r\n"), greeting_head() + not_found(), Ending::open},
      {"HEAD with 00", head("Content-Length: 00\r\n"), bad_request(), Ending::closed},
  });
}

TEST(Smuggling, ControlBytesAndFoldsInFramingFields) {
  // As in the test before: a 404 follows only if the fields amount to a length of 5.
  auto cl = [](std::string_view fields) { return post(fields) + "hello" + kS; };
  std::string body = chunk(kS) + kLast;
  // This wording comes from the field check that runs after framing, so a row that expects it says
  // that the framing checks let the value through.
  std::string bad_value = status_error("400 Bad Request", "invalid header value");
  // A carriage return at the end of a value passes the framing checks and is caught by the later
  // value check, while one in the middle, as in "5\r5", already fails as a number. A NUL fails in
  // framing even at the end. The two NUL rows give their full lengths, 20 and 29, since a string
  // built from the bare literal would stop at the NUL. A fold joins lines with a blank, so "5\r\n
  // 5" is refused like "5 5".
  check_rows({
      {"bare CR inside Content-Length", cl("Content-Length: 5\r5\r\n"), bad_request(),
       Ending::closed},
      {"bare CR after Content-Length", cl("Content-Length: 5\r\r\n"), bad_value, Ending::closed},
      {"bare CR after chunked", post("Transfer-Encoding: chunked\r\r\n") + body, bad_value,
       Ending::closed},
      {"bare CR hiding a field", post("Transfer-Encoding: chunked\rX: y\r\n") + body,
       bad_transfer(), Ending::closed},
      {"NUL after Content-Length", cl(std::string("Content-Length: 5\0\r\n", 20)), bad_request(),
       Ending::closed},
      {"NUL after chunked", post(std::string("Transfer-Encoding: chunked\0\r\n", 29)) + body,
       bad_transfer(), Ending::closed},
      {"Content-Length folded onto its own line", cl("Content-Length:\r\n 5\r\n"),
       greeting() + not_found(), Ending::open},
      {"a folded second number", cl("Content-Length: 5\r\n 5\r\n"), bad_request(), Ending::closed},
  });
}

// A body that cannot be decoded is a read error: the greeting says the
// connection closes, and nothing behind the body is ever read as a request.
TEST(Smuggling, MalformedChunkedBodies) {
  // The smuggled request follows the body without a gap. A decoder that stops too early or too
  // late would hand it on damaged or lose it, and the 404 would be missing.
  auto chunked = [](std::string_view body) {
    return post("Transfer-Encoding: chunked\r\n") + std::string(body) + kS;
  };
  // Accepted bodies get both replies. The 404 shows that decoding ended at the right byte and not
  // merely without an error.
  std::string served = greeting() + not_found();
  // Chunk data must be followed by CRLF at exactly its size. For "5\r\nhell\r\n" the five data
  // bytes are "hell\r", and the "\n" stands where the "\r" should be. Without a last chunk the
  // decoder takes the smuggled GET for a size line and fails at its 'G', which is no hex digit.
  // The row with sixteen 'f' closes either way: as a size it is beyond 63 bits.
  check_rows({
      {"well formed", chunked("5\r\nhello\r\n0\r\n\r\n"), served, Ending::open},
      {"upper-case hex", chunked("A\r\nhellohello\r\n0\r\n\r\n"), served, Ending::open},
      {"sixteen hex digits", chunked("0000000000000005\r\nhello\r\n0\r\n\r\n"), served,
       Ending::open},
      {"seventeen hex digits, the value small", chunked("00000000000000005\r\nhello\r\n0\r\n\r\n"),
       served, Ending::open},
      {"space before the extension", chunked("5 ;ext\r\nhello\r\n0\r\n\r\n"), served, Ending::open},
      {"an extension", chunked("5;ext\r\nhello\r\n0\r\n\r\n"), served, Ending::open},
      {"extensions with values", chunked("5;a=1;b=\"x\"\r\nhello\r\n0;c\r\n\r\n"), served,
       Ending::open},
      {"a long extension within the line limit",
       chunked("5;" + std::string(4000, 'e') + "\r\nhello\r\n0\r\n\r\n"), served, Ending::open},
      {"trailers", chunked("5\r\nhello\r\n0\r\nX: y\r\nZ: w\r\n\r\n"), served, Ending::open},
      {"non-hex size", chunked("zz\r\nhello\r\n0\r\n\r\n"), kGreetingThenClose, Ending::closed},
      {"empty size line", chunked("\r\nhello\r\n0\r\n\r\n"), kGreetingThenClose, Ending::closed},
      {"space before the size", chunked(" 5\r\nhello\r\n0\r\n\r\n"), kGreetingThenClose,
       Ending::closed},
      {"minus sign", chunked("-5\r\nhello\r\n0\r\n\r\n"), kGreetingThenClose, Ending::closed},
      {"plus sign", chunked("+5\r\nhello\r\n0\r\n\r\n"), kGreetingThenClose, Ending::closed},
      {"0x prefix", chunked("0x5\r\nhello\r\n0\r\n\r\n"), kGreetingThenClose, Ending::closed},
      {"data longer than its size", chunked("5\r\nhelloX\r\n0\r\n\r\n"), kGreetingThenClose,
       Ending::closed},
      {"data shorter than its size", chunked("5\r\nhell\r\n0\r\n\r\n"), kGreetingThenClose,
       Ending::closed},
      {"a size line over 4096 bytes",
       chunked("5;" + std::string(4200, 'e') + "\r\nhello\r\n0\r\n\r\n"), kGreetingThenClose,
       Ending::closed},
      {"a trailer not ended within 4096 bytes",
       chunked("0\r\nX: " + std::string(5000, 'a') + "\r\n\r\n"), kGreetingThenClose,
       Ending::closed},
      {"a trailer line without a colon", chunked("0\r\nbad\r\n\r\n"), kGreetingThenClose,
       Ending::closed},
      {"a huge chunk swallows the rest", chunked("ffffffffffffffff\r\n"), kGreetingThenClose,
       Ending::closed},
      {"no last chunk", chunked("5\r\nhello\r\n"), kGreetingThenClose, Ending::closed},
  });
}

// Chunk sizes, extensions and trailers by the exact grammar. Accepted bodies
// let the request behind them be served on the open connection.
TEST(Smuggling, ChunkedGrammarAccepted) {
  auto chunked = [](std::string_view body) {
    return post("Transfer-Encoding: chunked\r\n") + std::string(body) + kS;
  };
  std::string served = greeting() + not_found();
  // Completes any size line under test. It carries exactly five data bytes, so each size line
  // given to `accepted` must have the value 5, whatever its digits and extensions look like.
  std::string rest = "\r\nhello\r\n0\r\n\r\n";
  // Takes the size line without its line end, which `rest` supplies. It holds references to the
  // locals above and is used only inside this test.
  auto accepted = [&](std::string name, std::string size_line) {
    return Row{std::move(name), chunked(size_line + rest), served, Ending::open};
  };
  // Limits are inclusive and count line ends. The long size line is "5;", 4092 bytes and "\r\n",
  // together 4096. The trailer section is "X: ", 4089 bytes, the "\r\n" of its line and the "\r\n"
  // of the empty line, again 4096; the "0\r\n" before it does not count. Leading zeros have no
  // limit of their own: a hundred of them still give 5.
  check_rows({
      accepted("blanks around ';' and '='", "5 ; a = b"),
      accepted("tabs around ';' and '='", "5\t;\ta\t=\tb"),
      accepted("blanks before each of several ';'", "5 ;a ;b=c ;d"),
      accepted("a quoted value holding ';' and '='", "5;c=\"d;e=f\""),
      accepted("quoted pairs", "5;c=\"a\\\"b\\\\c\\\td\""),
      accepted("an empty quoted value", "5;c=\"\""),
      accepted("obs-text in a quoted value", "5;c=\"\xe9\x80\xff\""),
      accepted("a blank after a quoted value, before ';'", "5;c=\"x\" ;d"),
      accepted("token characters in names and values", "5;!#$%&'*+-.^_`|~=!#$%&'*+-.^_`|~"),
      accepted("seventeen hex digits", "00000000000000005"),
      accepted("a hundred leading zeros", std::string(100, '0') + "5"),
      {"extensions on the last chunk", chunked("5\r\nhello\r\n0 ; a = \"b\"\r\n\r\n"), served,
       Ending::open},
      {"zeros as the last chunk", chunked("5\r\nhello\r\n000\r\n\r\n"), served, Ending::open},
      {"a trailer with blanks, obs-text and an empty value",
       chunked("0\r\nX: \t a \xe9 b \t\r\nEmpty:\r\n\r\n"), served, Ending::open},
      {"a folded trailer line, as in the head", chunked("0\r\nX: a\r\n b\r\n\tc\r\n\r\n"), served,
       Ending::open},
      {"a trailer section of exactly 4096 bytes",
       chunked("0\r\nX: " + std::string(4096 - 7, 'a') + "\r\n\r\n"), served, Ending::open},
      {"a size line of exactly 4096 bytes",
       chunked("5;" + std::string(4096 - 4, 'e') + "\r\nhello\r\n0\r\n\r\n"), served, Ending::open},
  });
}

// Bodies refused by the grammar, each given through the byte that breaks it.
// Whatever follows, the reply is the greeting with Connection: close and the
// connection closes: nothing behind is read as a request.
struct Refused {
  std::string name;
  std::string body;  // ends with the first byte no valid body could have there
};

// Built on the first call and kept until the program ends, so both tests below go through the same
// rows and may hold references into them.
const std::vector<Refused>& refused_bodies() {
  // A new row must stop exactly at its first impossible byte. If it stops earlier, the server
  // rightly waits for more; if it runs on, a late refusal goes unnoticed. The size of 2^63 fails
  // at its sixteenth digit, while "1" with sixteen zeros is still 2^60 before its last digit. The
  // size line limit strikes one byte early: "5;", 4093 bytes and "\r" make 4096, and the "\n" that
  // must follow would be the 4097th. The trailer row ends before its last "\n" for the same
  // reason.
  static const std::vector<Refused> rows = {
      {"an empty extension name", "5;\r"},
      {"an extension name of '='", "5;="},
      {"'[' after an extension name", "5;bad["},
      {"NUL in an extension name", std::string("5;a\0", 4)},
      {"a bare CR in an extension", "5;a\rX"},
      {"a blank not followed by ';'", "5 \r"},
      {"a blank after the last extension", "5;a \r"},
      {"a blank after a value", "5;a=b \r"},
      {"an empty extension value", "5;a=\r"},
      {"a blank as the extension value", "5;a= \r"},
      {"a line end inside a quoted value", "5;a=\"b\r"},
      {"DEL inside a quoted value", "5;a=\"\x7f"},
      {"a quoted pair with a control byte", "5;a=\"\\\x01"},
      {"a token glued to a quoted value", "5;a=\"b\"c"},
      {"a size line ended by a lone LF", "5\n"},
      {"a size line with CR CR", "5\r\r"},
      {"a bare CR after the size", "5\rh"},
      {"a blank before the size", " "},
      {"';' before the size", ";"},
      {"an empty size line", "\r"},
      {"a size line that is a word", "h"},
      {"a sign before the size", "+"},
      {"a 0x prefix", "0x"},
      {"a size of 2^63",
       "800000000000000"
       "0"},
      {"seventeen digits beyond 63 bits",
       "1000000000000000"
       "0"},
      {"chunk data ended by a lone LF", "5\r\nhello\n"},
      {"chunk data ended by a bare CR", "5\r\nhello\rX"},
      {"chunk data longer than its size", "5\r\nhelloX"},
      {"a last chunk ended by a lone LF", "0\n"},
      {"a lone LF after the last chunk", "0\r\n\n"},
      {"a bare CR after the last chunk", "0\r\n\rX"},
      {"a trailer line ended by a lone LF", "0\r\nX: y\n"},
      {"a bare CR in a trailer line", "0\r\nX: y\rZ"},
      {"NUL in a trailer value", std::string("0\r\nX: a\0", 8)},
      {"DEL in a trailer value", "0\r\nX: a\x7f"},
      {"an empty trailer name", "0\r\n:"},
      {"a blank inside a trailer name", "0\r\nX "},
      {"a trailer line without a colon", "0\r\nbad\r"},
      {"a first trailer line starting with a blank", "0\r\n "},
      {"a size line of 4097 bytes", "5;" + std::string(4096 - 3, 'e') + "\r"},
      {"a trailer section of 4097 bytes", "0\r\nX: " + std::string(4096 - 6, 'a') + "\r\n\r"},
  };
  return rows;
}

TEST(Smuggling, ChunkedGrammarRefused) {
  std::vector<Row> rows;
  for (const Refused& r : refused_bodies()) {
    // Here the smuggled request follows the wrong byte at once, so a decoder that skipped ahead
    // and picked up again at the next line would give itself away with a 404.
    rows.push_back({r.name, post("Transfer-Encoding: chunked\r\n") + r.body + kS,
                    kGreetingThenClose, Ending::closed});
  }
  check_rows(rows);
}

// A refused body is answered at its first wrong byte: the peer holds the
// connection open and sends nothing more, and the reply and the close come all
// the same, however the bytes were cut.
TEST(Smuggling, ChunkedGrammarRefusedWithoutWaiting) {
  for (const Refused& r : refused_bodies()) {
    SCOPED_TRACE("row: " + r.name);
    // Ends with the wrong byte and has no smuggled request behind it, so the refusal cannot lean
    // on later input.
    std::string input = post("Transfer-Encoding: chunked\r\n") + r.body;
    // Starts with one empty list of cuts, which sends the whole input in one piece.
    std::vector<std::vector<std::size_t>> ways = {{}};
    std::vector<std::size_t> bytes;
    // Adds a way for each single cut, between the first and second byte up to just before the last
    // one. `bytes` gathers all of these positions for a final way that sends one byte at a time.
    // An input of n bytes is thus run n + 1 times.
    for (std::size_t i = 1; i < input.size(); ++i) {
      ways.push_back({i});
      bytes.push_back(i);
    }
    ways.push_back(std::move(bytes));
    for (const auto& cuts : ways) {
      // The peer neither closes nor sends more, so the end of the stream cannot trigger the
      // refusal. A decoder that wants one more byte shows up as `waiting`.
      Outcome o = run_split(greeting_router(), input, cuts, Peer::holds_open);
      if (o.waiting || mask_date(o.output) != kGreetingThenClose || o.ending != Ending::closed) {
        ADD_FAILURE() << (o.waiting ? "waits for more input" : "wrong reply") << " with "
                      << cuts.size() << " cuts" << (cuts.empty() ? "" : ", the first at ")
                      << (cuts.empty() ? std::string() : std::to_string(cuts[0]));
        EXPECT_EQ(mask_date(o.output), kGreetingThenClose);
        // One failing cut is enough for a row; without the break, one fault would be reported
        // again for nearly every offset.
        break;
      }
    }
  }
}

// The waiting check itself: a body that is merely incomplete is waited for.
TEST(Smuggling, IncompleteChunkedBodyIsWaitedFor) {
  // Each of these is the start of some valid body: "5" may go on with more digits or an extension,
  // and "0\r\n\r" lacks only its line feed. None may be refused yet.
  for (std::string body : {"5", "5;a=\"b", "5\r\nhel", "5\r\nhello\r", "0\r\nX: y", "0\r\n\r"}) {
    SCOPED_TRACE("body: " + body);
    Outcome o = run_connection(greeting_router(), {post("Transfer-Encoding: chunked\r\n") + body},
                               Peer::holds_open);
    // The refusal test relies on this flag being false. If it were never set, a server stuck
    // waiting could not be told from one that had decided.
    EXPECT_TRUE(o.waiting);
    // Not even the greeting may be sent yet, because whether it says close depends on how the body
    // ends.
    EXPECT_EQ(o.output, "");
  }
}

// Bodies at the discard limits: only a body read to its end lets the bytes
// behind it be a request.
TEST(Smuggling, BodiesAtTheDiscardLimits) {
  // 256 * 1024 bytes, the size at which the two kinds of framing part ways in the rows below.
  constexpr std::size_t kLimit = 262'144;
  std::string data(kLimit, 'd');
  std::string delayed = kGreetingThenClose;
  // The limit is exclusive for a declared length and inclusive for chunked data. A length of
  // 262,143 is read and the next request served, while 262,144 is read to its end and closes all
  // the same. Chunked data may reach 262,144, and one more byte closes the connection; only the
  // data counts, since the size lines and the last chunk come on top.
  check_rows(
      {
          {"declared 262,143, sent", post(length_field(data.substr(1))) + data.substr(1) + kS,
           greeting() + not_found(), Ending::open},
          {"declared 262,144: read whole, then closed", post(length_field(data)) + data + kS,
           delayed, Ending::delayed_close},
          {"chunked 262,144", post("Transfer-Encoding: chunked\r\n") + chunk(data) + kLast + kS,
           greeting() + not_found(), Ending::open},
          {"chunked 262,145",
           post("Transfer-Encoding: chunked\r\n") + chunk(data) + chunk("d") + kLast + kS, delayed,
           Ending::delayed_close},
      },
      Grind::few_offsets);
}

// What the discard rules take from the peer: a body given up is not read
// beyond the 4096-byte read buffer that held its head, one at the limit is
// read to its end and no further.
TEST(Smuggling, BodiesGivenUpAreNotRead) {
  constexpr std::size_t kReadBuffer = 4096;
  std::string big(300'000, 'd');
  std::string head = post("Content-Length: 300000\r\n");
  // The declared 300000 is over the limit, so the body is given up on the strength of its head
  // alone, although all of it is there to be read.
  Outcome given_up = run_connection(greeting_router(), {head + big + kS});
  EXPECT_EQ(mask_date(given_up.output), kGreetingThenClose);
  // Whatever came in with the read that held the head cannot be avoided, so the bound is one
  // buffer and not the size of the head.
  EXPECT_LE(given_up.bytes_read, kReadBuffer);

  std::string limit(262'144, 'd');
  std::string at_limit = post(length_field(limit)) + limit;
  // Plenty of bytes wait behind the body, so a server that read on past its end would break the
  // upper bound below.
  Outcome read_whole = run_connection(greeting_router(), {at_limit + big});
  EXPECT_EQ(mask_date(read_whole.output), kGreetingThenClose);
  EXPECT_GE(read_whole.bytes_read, at_limit.size());
  // The read that reaches the end of the body may bring up to a buffer of what follows, hence the
  // allowance. The lower bound shows that the body itself was read in full.
  EXPECT_LE(read_whole.bytes_read, at_limit.size() + kReadBuffer);
}

}  // namespace
}  // namespace tests
