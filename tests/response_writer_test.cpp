// The response writer's framing through handlers that do what `hello` never
// does: set their own fields, fix odd statuses, keep built values, write
// bodies around the body buffer's size. Each row runs through the connection
// loop like the greeting rows, so the bytes checked are the bytes sent.
#include <gtest/gtest.h>

#include <string>

#include "server/response.hpp"
#include "server/router.hpp"
#include "tests/support/table.hpp"

namespace http::testing {
namespace {

// Each entry in `fields` must bring its own "\r\n", because the last append adds just the blank
// line that ends the head. With no fields, get("/a") gives "GET /a HTTP/1.1", "Host: x" and the
// blank line. No body follows, so several results can be joined into one pipelined input.
std::string get(std::string_view path, std::string_view version = "HTTP/1.1",
                std::string_view fields = "") {
  std::string s = "GET ";
  s.append(path).append(" ").append(version).append("\r\nHost: x\r\n");
  return s.append(fields).append("\r\n");
}

std::string head(std::string_view path) {
  return "HEAD " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// Nine fields, one more than the set holds inline, added out of name order.
void nine_fields(ResponseWriter& w, const Request&) {
  // The order mixes high and low digits, so neither insertion order nor its reverse gives the
  // sorted block that the row expects.
  static constexpr std::string_view kNames[] = {"X-9", "X-1", "X-8", "X-2", "X-7",
                                                "X-3", "X-6", "X-4", "X-5"};
  // substr(2) cuts off "X-", so "X-9" carries the value "9" and a value paired with the wrong name
  // would show in the reply. Both views point into static literals, so no keep is needed.
  for (auto name : kNames) w.header().add(name, name.substr(2));
  w.write("ok");
}

// Nine values of one name: their order must survive the move out of the
// inline slots, and a delete must reach the moved ones.
void nine_values(ResponseWriter& w, const Request&) {
  auto& h = w.header();
  // The number string is a temporary that dies at the end of the statement, so it goes through
  // keep to last until the header block is written.
  for (int i = 1; i <= 9; ++i) h.add("X-V", w.keep(std::to_string(i)));
  h.add("X-Gone", "a");
  h.del("X-Gone");
  // The new value is read from the very field being replaced, so set has to cope with an argument
  // that comes out of its own entries. The row expects "X-V: 1" here and then "X-V: last" from the
  // add below.
  h.set("X-V", h.get("X-V"));  // replaces all nine with the first
  h.add("X-V", "last");
}

// Five built values: short ones live inside their strings, long ones on the
// heap; each must still read back whole when the header block is written.
void five_kept(ResponseWriter& w, const Request&) {
  static constexpr std::string_view kNames[] = {"X-K1", "X-K2", "X-K3", "X-K4", "X-K5"};
  for (int i = 1; i <= 5; ++i) {
    // The braces make a list of two characters: for i = 2 the string is "k2".
    std::string value = {'k', static_cast<char>('0' + i)};
    // Even i gives 42 characters, too long for the in-string storage of the common standard
    // libraries: i = 2 appends forty 'c' and i = 4 forty 'e'. The odd ones stay at two characters,
    // so both kinds of storage alternate.
    if (i % 2 == 0) value += std::string(40, static_cast<char>('a' + i));
    w.header().set(kNames[i - 1], w.keep(value));
  }
}

// Handler lines far longer than the output buffer's first block: the header
// block must grow the buffer while it is written, also behind replies already
// waiting there.
void big_fields(ResponseWriter& w, const Request&) {
  w.header().set("X-Big", w.keep(std::string(10000, 'b')));
  w.header().set("X-Bigger", w.keep(std::string(70000, 'c')));
  w.write("ok");
}

// A status code the phrase table lacks.
void odd_status(ResponseWriter& w, const Request&) {
  w.write_header(599);
}

// Handlers that set one field of the server's own before writing "hello".
void own_length(ResponseWriter& w, const Request&) {
  w.header().set("Content-Length", "5");
  w.write("hello");
}
void bad_length(ResponseWriter& w, const Request&) {
  // The row expects the body as one chunk, "5\r\nhello\r\n", then the closing "0\r\n\r\n".
  w.header().set("Content-Length", "5x");  // no length: chunked, and the line goes
  w.write("hello");
}
void own_date(ResponseWriter& w, const Request&) {
  w.header().set("X-After", "1");
  // Set after X-After but expected before it, since handler lines are sorted by name. The row uses
  // the same kDate text for this date as for the server's, so it is the position ahead of X-After,
  // and the lack of a second Date line, that show whose line it is.
  w.header().set("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
  w.write("hello");
}
void own_type(ResponseWriter& w, const Request&) {
  w.header().set("Content-Type", "application/x-mine");
  // A body that detection would call text/html, as the /html route shows, so the type in the reply
  // tells whether detection ran.
  w.write("<html>");
}
void empty_type(ResponseWriter& w, const Request&) {
  // Presence counts here, not content: the row expects the empty line to go out and no detected
  // type to replace it.
  w.header().set("Content-Type", "");
  w.write("<html>");
}
void encoded(ResponseWriter& w, const Request&) {
  // The body is not really compressed; the field alone is what makes the server leave out
  // Content-Type.
  w.header().set("Content-Encoding", "gzip");
  w.write("hello");
}
void empty_encoding(ResponseWriter& w, const Request&) {
  // Unlike an empty Content-Type, this does not stop detection: the empty line is sent and
  // text/plain is still added.
  w.header().set("Content-Encoding", "");
  w.write("hello");
}
void own_chunked(ResponseWriter& w, const Request&) {
  w.header().set("Transfer-Encoding", "chunked");
  w.write("hello");
}
void length_and_chunked(ResponseWriter& w, const Request&) {
  // The declared length wins and this field is dropped from the reply, yet it still has an effect:
  // the row expects no detected Content-Type.
  w.header().set("Transfer-Encoding", "chunked");
  w.header().set("Content-Length", "5");
  w.write("hello");
}
void own_close(ResponseWriter& w, const Request&) {
  w.header().set("Connection", "close");
  w.write("hello");
}
void messy_values(ResponseWriter& w, const Request&) {
  // The inner CR and LF each turn into a space and the outer whitespace is trimmed, so " \t a\r\nb
  // \r\n" goes out as "a  b" with two spaces. A line break kept in the value would split the
  // header block.
  w.header().set("X-Folded", " \t a\r\nb \r\n");
  w.header().add("B-First", "1");
  w.write("hello");
}

// Fields changed after the status is fixed never reach the wire.
void set_after_status(ResponseWriter& w, const Request&) {
  w.write_header(200);
  w.header().set("X-Late", "1");
  w.write("hello");
}
void change_after_status(ResponseWriter& w, const Request&) {
  // The reference is taken before the status is fixed, so the later calls through it show that the
  // reply uses the values as they stood at write_header, not the live set.
  HeaderSet& h = w.header();
  h.set("X-Early", "1");
  w.write_header(202);
  h.set("X-Early", "2");
  // If this reached the wire, the reply would declare 3 bytes for a body of 5. The row expects the
  // counted length, 5.
  h.set("Content-Length", "3");
  w.write("hello");
}
void set_after_first_write(ResponseWriter& w, const Request&) {
  // The first write fixes the status and the handler's fields, although these 5 bytes still fit in
  // the body buffer and the length is worked out later. The late type is therefore lost and the
  // detected text/plain is sent.
  w.write("hello");
  w.header().set("Content-Type", "application/x-late");
}

// A declared length the body does not meet.
void short_body(ResponseWriter& w, const Request&) {
  w.header().set("Content-Length", "10");
  // Five bytes of the promised ten are missing. A client would take the start of the next reply
  // for the rest, so the row expects the connection to close.
  w.write("hello");
}

// Bodies around the 2048-byte body buffer.
void body_2048(ResponseWriter& w, const Request&) {
  w.write(std::string(2048, 'a'));
}
void body_2048_in_two(ResponseWriter& w, const Request&) {
  w.write(std::string(1000, 'a'));
  // 1000 + 1048 fills the buffer exactly; a full buffer must not count as an overflow.
  w.write(std::string(1048, 'a'));
}
void body_2049(ResponseWriter& w, const Request&) {
  // One byte too many in a single write: the row expects one chunk of 2049 bytes, not a full
  // buffer and a remainder.
  w.write(std::string(2049, 'a'));
}
void body_2048_then_1(ResponseWriter& w, const Request&) {
  w.write(std::string(2000, 'a'));
  w.write(std::string(48, 'a'));
  // The two writes before this fill the buffer to exactly 2048, so this byte is the one that
  // forces chunking, and it travels in a chunk of its own.
  w.write("b");
}
// Neither status nor body is set, so the reply falls back to 200 with length 0 and no
// Content-Type, there being no bytes to detect from.
void nothing(ResponseWriter&, const Request&) {}

// Replies of server lines alone that differ in one thing each.
void body_a(ResponseWriter& w, const Request&) {
  w.write("a\n");
}
void body_b(ResponseWriter& w, const Request&) {
  // Same length and type as body_a, so the two heads match and just the body tells the replies
  // apart.
  w.write("b\n");
}
void body_bb(ResponseWriter& w, const Request&) {
  w.write("bb\n");
}
void body_html(ResponseWriter& w, const Request&) {
  w.write("<html>");
}
void body_png(ResponseWriter& w, const Request&) {
  // Eight bytes, the PNG signature. None of them is zero, so the literal's length is not cut
  // short.
  w.write("\x89PNG\r\n\x1a\n");
}
void body_gif(ResponseWriter& w, const Request&) {
  // "XY" pads the GIF signature to eight bytes, the length of the PNG body. As "image/png" and
  // "image/gif" are equally long too, the two heads differ in their text but not in any size.
  w.write("GIF89aXY");
}
void created_a(ResponseWriter& w, const Request&) {
  // Same body as body_a, so only the status line differs between the two replies.
  w.write_header(201);
  w.write("a\n");
}

// Built on the first call and shared by all tests in the file, which works because the handlers
// keep no state between requests. The router is deliberately not deleted, so it stays valid until
// the process ends.
const Router& writer_router() {
  static const Router* router = [] {
    auto* r = new Router;
    r->handle("/nine-fields", nine_fields);
    r->handle("/nine-values", nine_values);
    r->handle("/five-kept", five_kept);
    r->handle("/big-fields", big_fields);
    r->handle("/odd-status", odd_status);
    r->handle("/own-length", own_length);
    r->handle("/bad-length", bad_length);
    r->handle("/own-date", own_date);
    r->handle("/own-type", own_type);
    r->handle("/empty-type", empty_type);
    r->handle("/encoded", encoded);
    r->handle("/empty-encoding", empty_encoding);
    r->handle("/own-chunked", own_chunked);
    r->handle("/length-and-chunked", length_and_chunked);
    r->handle("/own-close", own_close);
    r->handle("/messy-values", messy_values);
    r->handle("/set-after-status", set_after_status);
    r->handle("/change-after-status", change_after_status);
    r->handle("/set-after-first-write", set_after_first_write);
    r->handle("/short-body", short_body);
    r->handle("/2048", body_2048);
    r->handle("/2048-in-two", body_2048_in_two);
    r->handle("/2049", body_2049);
    r->handle("/2048-then-1", body_2048_then_1);
    r->handle("/nothing", nothing);
    r->handle("/a", body_a);
    r->handle("/b", body_b);
    r->handle("/bb", body_bb);
    r->handle("/html", body_html);
    r->handle("/created-a", created_a);
    r->handle("/png", body_png);
    r->handle("/gif", body_gif);
    return r;
  }();
  return *router;
}

// "HTTP/1.1 200 OK", then `lines` (each with its "\r\n"), the blank line and `body`.
std::string ok(std::string_view lines, std::string_view body,
               std::string_view version = "HTTP/1.1") {
  // The status is fixed at 200, so rows that expect 201, 202 or 599 spell out their status line by
  // hand.
  return std::string(version) + " 200 OK\r\n" + std::string(lines) + "\r\n" + std::string(body);
}
// Held as std::string so that the rows can join it to literals with +.
const std::string kDate(kDateLine);
const std::string kText = "Content-Type: text/plain; charset=utf-8\r\n";
const std::string kHtml = "Content-Type: text/html; charset=utf-8\r\n";

TEST(ResponseWriter, HeaderSetsAndKeptValuesBeyondTheInlineRoom) {
  std::string nine = "HTTP/1.1 200 OK\r\n";
  // Single digits sort by name in the same order as by number, so counting up yields the sorted
  // block.
  for (int i = 1; i <= 9; ++i) nine += "X-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
  nine += std::string(kDateLine) + "Content-Length: 2\r\nContent-Type: " + std::string(kTextPlain) +
          "\r\n\r\nok";

  // The handler writes no body, hence the length of 0 and no Content-Type line; X-Gone must not
  // appear.
  std::string values = "HTTP/1.1 200 OK\r\nX-V: 1\r\nX-V: last\r\n" + std::string(kDateLine) +
                       "Content-Length: 0\r\n\r\n";

  std::string kept = "HTTP/1.1 200 OK\r\n";
  kept += "X-K1: k1\r\n";
  kept += "X-K2: k2" + std::string(40, 'c') + "\r\n";
  kept += "X-K3: k3\r\n";
  kept += "X-K4: k4" + std::string(40, 'e') + "\r\n";
  kept += "X-K5: k5\r\n";
  kept += std::string(kDateLine) + "Content-Length: 0\r\n\r\n";

  // X-Big comes before X-Bigger because a name that is a prefix of another sorts first.
  std::string big = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(10000, 'b') +
                    "\r\nX-Bigger: " + std::string(70000, 'c') + "\r\n" + std::string(kDateLine) +
                    "Content-Length: 2\r\nContent-Type: " + std::string(kTextPlain) + "\r\n\r\nok";

  check_rows(
      writer_router(),
      {
          {"nine fields all reach the wire, sorted", get("/nine-fields"), nine, Ending::open},
          {"header lines larger than the output buffer", get("/big-fields"), big, Ending::open},
          {"the same behind a reply already buffered", get("/five-kept") + get("/big-fields"),
           kept + big, Ending::open},
          {"nine values of one name, then set and del", get("/nine-values"), values, Ending::open},
          {"five kept strings", get("/five-kept"), kept, Ending::open},
      });
}

// The HEAD row expects no length because the handler wrote nothing: the server cannot tell whether
// a GET would have had a body.
TEST(ResponseWriter, StatusLines) {
  check_rows(
      writer_router(),
      {
          {"a code without a phrase", get("/odd-status"),
           "HTTP/1.1 599 status code 599\r\n" + std::string(kDateLine) +
               "Content-Length: 0\r\n\r\n",
           Ending::open},
          {"the same over HTTP/1.0 keep-alive",
           get("/odd-status", "HTTP/1.0", "Connection: keep-alive\r\n"),
           "HTTP/1.0 599 status code 599\r\n" + std::string(kDateLine) +
               "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n",
           Ending::open},
          {"HEAD of it has no length", head("/odd-status"),
           "HTTP/1.1 599 status code 599\r\n" + std::string(kDateLine) + "\r\n", Ending::open},
      });
}

// Replies made of server lines alone, one after another on one connection,
// each differing from the one before in one line or only in its body: the
// head formed for one reply is never another's.
TEST(ResponseWriter, RepliesThatDifferFromTheOneBefore) {
  // Two bytes are the letter and its newline, the length shared by /a, /b and /created-a.
  std::string length2 = "Content-Length: 2\r\n";
  // The HTTP/1.0 request asks for keep-alive because the connection would otherwise end before the
  // ninth request. That last one asks for the close, which is why the row expects Ending::closed.
  std::string requests = get("/a") + get("/b") + get("/bb") + get("/html") + get("/created-a") +
                         get("/a") + head("/a") +
                         get("/a", "HTTP/1.0", "Connection: keep-alive\r\n") +
                         get("/a", "HTTP/1.1", "Connection: close\r\n");
  // The HEAD reply keeps the length and type of the GET for /a but has an empty body, so the next
  // status line follows its blank line directly.
  std::string replies =
      ok(kDate + length2 + kText, "a\n") + ok(kDate + length2 + kText, "b\n") +
      ok(kDate + "Content-Length: 3\r\n" + kText, "bb\n") +
      ok(kDate + "Content-Length: 6\r\n" + kHtml, "<html>") + "HTTP/1.1 201 Created\r\n" + kDate +
      length2 + kText + "\r\na\n" + ok(kDate + length2 + kText, "a\n") +
      ok(kDate + length2 + kText, "") +
      ok(kDate + length2 + kText + "Connection: keep-alive\r\n", "a\n", "HTTP/1.0") +
      ok(kDate + length2 + kText + "Connection: close\r\n", "a\n");
  check_rows(
      writer_router(),
      {
          {"nine replies", requests, replies, Ending::closed},
          {"types of one length", get("/png") + get("/gif"),
           ok(kDate + "Content-Length: 8\r\nContent-Type: image/png\r\n", "\x89PNG\r\n\x1a\n") +
               ok(kDate + "Content-Length: 8\r\nContent-Type: image/gif\r\n", "GIF89aXY"),
           Ending::open},
          {"the version alone", get("/a") + get("/a", "HTTP/1.0"),
           ok(kDate + length2 + kText, "a\n") + ok(kDate + length2 + kText, "a\n", "HTTP/1.0"),
           Ending::closed},
          {"a reply with handler lines between two without",
           get("/a") + get("/own-type") + get("/a"),
           ok(kDate + length2 + kText, "a\n") +
               ok("Content-Type: application/x-mine\r\n" + kDate + "Content-Length: 6\r\n",
                  "<html>") +
               ok(kDate + length2 + kText, "a\n"),
           Ending::open},
      });
}

TEST(ResponseWriter, HandlerFieldsAgainstServerLines) {
  check_rows(
      writer_router(),
      {
          {"own Content-Length replaces the automatic one", get("/own-length"),
           ok("Content-Length: 5\r\n" + kDate + kText, "hello"), Ending::open},
          {"a Content-Length that is no number is dropped and the body chunked", get("/bad-length"),
           ok(kDate + kText + "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"),
           Ending::open},
          {"own Date among the handler lines, none of the server's", get("/own-date"),
           ok(kDate + "X-After: 1\r\nContent-Length: 5\r\n" + kText, "hello"), Ending::open},
          {"own Content-Type stops detection", get("/own-type"),
           ok("Content-Type: application/x-mine\r\n" + kDate + "Content-Length: 6\r\n", "<html>"),
           Ending::open},
          {"an empty Content-Type is still present", get("/empty-type"),
           ok("Content-Type: \r\n" + kDate + "Content-Length: 6\r\n", "<html>"), Ending::open},
          {"a Content-Encoding stops detection", get("/encoded"),
           ok("Content-Encoding: gzip\r\n" + kDate + "Content-Length: 5\r\n", "hello"),
           Ending::open},
          {"an empty Content-Encoding does not", get("/empty-encoding"),
           ok("Content-Encoding: \r\n" + kDate + "Content-Length: 5\r\n" + kText, "hello"),
           Ending::open},
          {"own Transfer-Encoding: no length, no detection, chunked", get("/own-chunked"),
           ok("Transfer-Encoding: chunked\r\n" + kDate + "Transfer-Encoding: chunked\r\n",
              "5\r\nhello\r\n0\r\n\r\n"),
           Ending::open},
          {"own Transfer-Encoding over HTTP/1.0 is dropped, the body ends at the close",
           get("/own-chunked", "HTTP/1.0"), ok(kDate, "hello", "HTTP/1.0"), Ending::closed},
          {"a declared length drops own Transfer-Encoding", get("/length-and-chunked"),
           ok("Content-Length: 5\r\n" + kDate, "hello"), Ending::open},
          {"own Connection: close is the only Connection line", get("/own-close"),
           ok("Connection: close\r\n" + kDate + "Content-Length: 5\r\n" + kText, "hello"),
           Ending::closed},
          {"own Connection: close over HTTP/1.0 keep-alive",
           get("/own-close", "HTTP/1.0", "Connection: keep-alive\r\n"),
           ok("Connection: close\r\n" + kDate + "Content-Length: 5\r\n" + kText, "hello",
              "HTTP/1.0"),
           Ending::closed},
          {"values lose line breaks and outer whitespace; names sort", get("/messy-values"),
           ok("B-First: 1\r\nX-Folded: a  b\r\n" + kDate + "Content-Length: 5\r\n" + kText,
              "hello"),
           Ending::open},
      });
}

// In all three rows the length is counted from the body, so fixing the status early does not stop
// the server from adding its own lines.
TEST(ResponseWriter, FieldsAfterTheStatusIsFixed) {
  check_rows(
      writer_router(),
      {
          {"a field set after the status", get("/set-after-status"),
           ok(kDate + "Content-Length: 5\r\n" + kText, "hello"), Ending::open},
          {"fields changed after the status keep their earlier values", get("/change-after-status"),
           "HTTP/1.1 202 Accepted\r\nX-Early: 1\r\n" + kDate + "Content-Length: 5\r\n" + kText +
               "\r\nhello",
           Ending::open},
          {"a field set after the first write", get("/set-after-first-write"),
           ok(kDate + "Content-Length: 5\r\n" + kText, "hello"), Ending::open},
      });
}

// A HEAD reply carries no body by definition, so a declared 10 leaves the client waiting for
// nothing and the connection can stay open, unlike the GET of the same path.
TEST(ResponseWriter, DeclaredLengths) {
  check_rows(
      writer_router(),
      {
          {"a body short of its declared length closes", get("/short-body"),
           ok("Content-Length: 10\r\n" + kDate + kText, "hello"), Ending::closed},
          {"HEAD writes no body, so its declared length holds", head("/short-body"),
           ok("Content-Length: 10\r\n" + kDate + kText, ""), Ending::open},
          {"writing nothing gives length 0", get("/nothing"),
           ok(kDate + "Content-Length: 0\r\n", ""), Ending::open},
          {"HEAD writing nothing gives no length", head("/nothing"), ok(kDate, ""), Ending::open},
      });
}

// Chunk sizes are hexadecimal: 2048 is 800 and 2049 is 801. A body that fits the buffer is
// complete before the head is written and can be counted, for HEAD as well; past that the head
// goes out first, without a length.
TEST(ResponseWriter, TheBodyBufferBoundary) {
  const std::string a2048(2048, 'a'), a2049(2049, 'a');
  check_rows(writer_router(),
             {
                 {"2048 bytes get a length", get("/2048"),
                  ok(kDate + "Content-Length: 2048\r\n" + kText, a2048), Ending::open},
                 {"2048 bytes in two writes get a length", get("/2048-in-two"),
                  ok(kDate + "Content-Length: 2048\r\n" + kText, a2048), Ending::open},
                 {"HEAD of 2048 bytes keeps the length", head("/2048"),
                  ok(kDate + "Content-Length: 2048\r\n" + kText, ""), Ending::open},
                 {"2049 bytes in one write are one chunk", get("/2049"),
                  ok(kDate + kText + "Transfer-Encoding: chunked\r\n",
                     "801\r\n" + a2049 + "\r\n0\r\n\r\n"),
                  Ending::open},
                 {"2049 bytes over HTTP/1.0 end at the close", get("/2049", "HTTP/1.0"),
                  ok(kDate + kText, a2049, "HTTP/1.0"), Ending::closed},
                 {"HEAD of 2049 bytes has neither length nor chunks", head("/2049"),
                  ok(kDate + kText, ""), Ending::open},
                 {"a full buffer and one byte more are two chunks", get("/2048-then-1"),
                  ok(kDate + kText + "Transfer-Encoding: chunked\r\n",
                     "800\r\n" + a2048 + "\r\n1\r\nb\r\n0\r\n\r\n"),
                  Ending::open},
             });
}

}  // namespace
}  // namespace http::testing
