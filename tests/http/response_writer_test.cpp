// The response writer's framing through handlers that do what `hello` never
// does: set their own fields, fix odd statuses, keep built values, write
// bodies around the body buffer's size. Each case is what its handlers do, the
// requests that call them on one connection, and the exact reply (Date
// masked); it runs through the connection loop like the greeting rows, so the
// bytes checked are the bytes sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/http/response.hpp"
#include "server/http/router.hpp"
#include "server/http/status.hpp"
#include "tests/support/table.hpp"

namespace tests {
namespace {

// One thing a handler does, through `w.header()` where it touches a field.
struct Step {
  enum class Op { set, add, del, set_kept, add_kept, set_to_first, status, write };
  Op op;
  std::string name;  // the field, or the bytes written
  std::string value;
  int code = 0;
};
using Action = std::vector<Step>;

Step set(std::string name, std::string value) {
  return {Step::Op::set, name, value};
}
Step add(std::string name, std::string value) {
  return {Step::Op::add, name, value};
}
Step del(std::string name) {
  return {Step::Op::del, name, ""};
}
// The value goes through `w.keep`, as a value the handler built.
Step set_kept(std::string name, std::string value) {
  return {Step::Op::set_kept, name, value};
}
Step add_kept(std::string name, std::string value) {
  return {Step::Op::add_kept, name, value};
}
// Replaces every value of `name` with its first.
Step set_to_first(std::string name) {
  return {Step::Op::set_to_first, name, ""};
}
Step status(int code) {
  return {Step::Op::status, "", "", code};
}
Step write(std::string bytes) {
  return {Step::Op::write, bytes, ""};
}

// A request calling an action; fields each end in "\r\n".
struct Call {
  Action action;
  std::string method = "GET";
  std::string version = "HTTP/1.1";
  std::string fields = "";
};
Call get(Action action, std::string version = "HTTP/1.1", std::string fields = "") {
  return {std::move(action), "GET", std::move(version), std::move(fields)};
}
Call head(Action action) {
  return {std::move(action), "HEAD"};
}

struct Case {
  std::string name;
  std::vector<Call> calls;  // on one connection, in order
  std::string reply;        // exact bytes, Date masked
  Ending ending;
};

// The actions of the case running: call K of a case requests "/K".
std::vector<const Action*> running;

void act(http::ResponseWriter& w, const http::Request& req) {
  const Action& action = *running.at(std::stoul(std::string(req.path.substr(1))));
  for (const Step& step : action) {
    switch (step.op) {
      case Step::Op::set:
        w.header().set(step.name, step.value);
        break;
      case Step::Op::add:
        w.header().add(step.name, step.value);
        break;
      case Step::Op::del:
        w.header().del(step.name);
        break;
      case Step::Op::set_kept:
        w.header().set(step.name, w.keep(step.value));
        break;
      case Step::Op::add_kept:
        w.header().add(step.name, w.keep(step.value));
        break;
      case Step::Op::set_to_first:
        w.header().set(step.name, w.header().get(step.name));
        break;
      case Step::Op::status:
        w.write_header(step.code);
        break;
      case Step::Op::write:
        w.write(step.name);
        break;
    }
  }
}

const http::Router& writer_router() {
  static const http::Router* router = [] {
    auto* r = new http::Router;
    r->handle("/", act);
    return r;
  }();
  return *router;
}

void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    running.clear();
    std::string request;
    for (const Call& call : c.calls) {
      request += call.method + " /" + std::to_string(running.size()) + " " + call.version +
                 "\r\nHost: x\r\n" + call.fields + "\r\n";
      running.push_back(&call.action);
    }
    check_row(writer_router(), {c.name, request, c.reply, c.ending});
  }
}

// ---- actions ----------------------------------------------------------------

// Nine fields, one more than the set holds inline, added out of name order.
const Action kNineFields = {add("X-9", "9"), add("X-1", "1"), add("X-8", "8"), add("X-2", "2"),
                            add("X-7", "7"), add("X-3", "3"), add("X-6", "6"), add("X-4", "4"),
                            add("X-5", "5"), write("ok")};

// Nine values of one name: their order must survive the move out of the
// inline slots, and a delete must reach the moved ones.
const Action kNineValues = [] {
  Action a;
  for (int i = 1; i <= 9; ++i) a.push_back(add_kept("X-V", std::to_string(i)));
  a.push_back(add("X-Gone", "a"));
  a.push_back(del("X-Gone"));
  a.push_back(set_to_first("X-V"));  // replaces all nine with the first
  a.push_back(add("X-V", "last"));
  return a;
}();

// Five built values: short ones live inside their strings, long ones on the
// heap; each must still read back whole when the header block is written.
const Action kFiveKept = [] {
  Action a;
  for (int i = 1; i <= 5; ++i) {
    std::string value = {'k', static_cast<char>('0' + i)};
    if (i % 2 == 0) value += std::string(40, static_cast<char>('a' + i));
    a.push_back(set_kept("X-K" + std::to_string(i), value));
  }
  return a;
}();

// Handler lines far longer than the output buffer's first block: the header
// block must grow the buffer while it is written, also behind replies already
// waiting there.
const Action kBigFields = {set_kept("X-Big", std::string(10000, 'b')),
                           set_kept("X-Bigger", std::string(70000, 'c')), write("ok")};

// A status code the phrase table lacks.
const Action kOddStatus = {status(599)};

// Replies of server lines alone that differ in one thing each.
const Action kWriteA = {write("a\n")};
const Action kOwnType = {set("Content-Type", "application/x-mine"), write("<html>")};
const Action kOwnChunked = {set("Transfer-Encoding", "chunked"), write("hello")};
const Action kOwnClose = {set("Connection", "close"), write("hello")};
// A declared length the body does not meet.
const Action kShortBody = {set("Content-Length", "10"), write("hello")};
const Action kNothing = {};
// Bodies around the 2048-byte body buffer.
const Action k2048 = {write(std::string(2048, 'a'))};
const Action k2049 = {write(std::string(2049, 'a'))};

// "HTTP/1.1 200 OK", then `lines` (each with its "\r\n"), the blank line and `body`.
std::string ok(std::string_view lines, std::string_view body,
               std::string_view version = "HTTP/1.1") {
  return std::string(version) + " 200 OK\r\n" + std::string(lines) + "\r\n" + std::string(body);
}
const std::string kDate(kDateLine);
const std::string kText = "Content-Type: text/plain; charset=utf-8\r\n";
const std::string kHtml = "Content-Type: text/html; charset=utf-8\r\n";

TEST(ResponseWriter, HeaderSetsAndKeptValuesBeyondTheInlineRoom) {
  std::string nine = "HTTP/1.1 200 OK\r\n";
  for (int i = 1; i <= 9; ++i) nine += "X-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
  nine += std::string(kDateLine) + "Content-Length: 2\r\nContent-Type: " + std::string(kTextPlain) +
          "\r\n\r\nok";

  std::string values = "HTTP/1.1 200 OK\r\nX-V: 1\r\nX-V: last\r\n" + std::string(kDateLine) +
                       "Content-Length: 0\r\n\r\n";

  std::string kept = "HTTP/1.1 200 OK\r\n";
  kept += "X-K1: k1\r\n";
  kept += "X-K2: k2" + std::string(40, 'c') + "\r\n";
  kept += "X-K3: k3\r\n";
  kept += "X-K4: k4" + std::string(40, 'e') + "\r\n";
  kept += "X-K5: k5\r\n";
  kept += std::string(kDateLine) + "Content-Length: 0\r\n\r\n";

  std::string big = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(10000, 'b') +
                    "\r\nX-Bigger: " + std::string(70000, 'c') + "\r\n" + std::string(kDateLine) +
                    "Content-Length: 2\r\nContent-Type: " + std::string(kTextPlain) + "\r\n\r\nok";

  check_cases({
      {"nine fields all reach the wire, sorted", {get(kNineFields)}, nine, Ending::open},
      {"header lines larger than the output buffer", {get(kBigFields)}, big, Ending::open},
      {"the same behind a reply already buffered",
       {get(kFiveKept), get(kBigFields)},
       kept + big,
       Ending::open},
      {"nine values of one name, then set and del", {get(kNineValues)}, values, Ending::open},
      {"five kept strings", {get(kFiveKept)}, kept, Ending::open},
  });
}

TEST(ResponseWriter, StatusLines) {
  check_cases({
      {"a code without a phrase",
       {get(kOddStatus)},
       "HTTP/1.1 599 status code 599\r\n" + std::string(kDateLine) + "Content-Length: 0\r\n\r\n",
       Ending::open},
      {"the same over HTTP/1.0 keep-alive",
       {get(kOddStatus, "HTTP/1.0", "Connection: keep-alive\r\n")},
       "HTTP/1.0 599 status code 599\r\n" + std::string(kDateLine) +
           "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n",
       Ending::open},
      {"HEAD of it has no length",
       {head(kOddStatus)},
       "HTTP/1.1 599 status code 599\r\n" + std::string(kDateLine) + "\r\n",
       Ending::open},
  });
}

// The phrase table's ends and its neighbours, and codes it lacks.
TEST(ResponseWriter, StatusPhrases) {
  const std::vector<std::pair<int, std::string_view>> cases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {226, "IM Used"},
      {301, "Moved Permanently"},
      {404, "Not Found"},
      {418, "I'm a teapot"},
      {431, "Request Header Fields Too Large"},
      {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
      {-1, ""},
      {0, ""},
      {99, ""},
      {209, ""},
      {306, ""},
      {512, ""},
      {599, ""},
      {65536 + 200, ""},
  };
  for (auto [code, phrase] : cases) EXPECT_EQ(http::status_text(code), phrase) << code;
}

// Replies made of server lines alone, one after another on one connection,
// each differing from the one before in one line or only in its body: the
// head formed for one reply is never another's.
TEST(ResponseWriter, RepliesThatDifferFromTheOneBefore) {
  std::string length2 = "Content-Length: 2\r\n";
  std::vector<Call> requests = {get(kWriteA),
                                get({write("b\n")}),
                                get({write("bb\n")}),
                                get({write("<html>")}),
                                get({status(201), write("a\n")}),
                                get(kWriteA),
                                head(kWriteA),
                                get(kWriteA, "HTTP/1.0", "Connection: keep-alive\r\n"),
                                get(kWriteA, "HTTP/1.1", "Connection: close\r\n")};
  std::string replies =
      ok(kDate + length2 + kText, "a\n") + ok(kDate + length2 + kText, "b\n") +
      ok(kDate + "Content-Length: 3\r\n" + kText, "bb\n") +
      ok(kDate + "Content-Length: 6\r\n" + kHtml, "<html>") + "HTTP/1.1 201 Created\r\n" + kDate +
      length2 + kText + "\r\na\n" + ok(kDate + length2 + kText, "a\n") +
      ok(kDate + length2 + kText, "") +
      ok(kDate + length2 + kText + "Connection: keep-alive\r\n", "a\n", "HTTP/1.0") +
      ok(kDate + length2 + kText + "Connection: close\r\n", "a\n");
  check_cases({
      {"nine replies", requests, replies, Ending::closed},
      {"types of one length",
       {get({write("\x89PNG\r\n\x1a\n")}), get({write("GIF89aXY")})},
       ok(kDate + "Content-Length: 8\r\nContent-Type: image/png\r\n", "\x89PNG\r\n\x1a\n") +
           ok(kDate + "Content-Length: 8\r\nContent-Type: image/gif\r\n", "GIF89aXY"),
       Ending::open},
      {"the version alone",
       {get(kWriteA), get(kWriteA, "HTTP/1.0")},
       ok(kDate + length2 + kText, "a\n") + ok(kDate + length2 + kText, "a\n", "HTTP/1.0"),
       Ending::closed},
      {"a reply with handler lines between two without",
       {get(kWriteA), get(kOwnType), get(kWriteA)},
       ok(kDate + length2 + kText, "a\n") +
           ok("Content-Type: application/x-mine\r\n" + kDate + "Content-Length: 6\r\n", "<html>") +
           ok(kDate + length2 + kText, "a\n"),
       Ending::open},
  });
}

// Handlers that set one field of the server's own before writing a body.
TEST(ResponseWriter, HandlerFieldsAgainstServerLines) {
  check_cases({
      {"own Content-Length replaces the automatic one",
       {get({set("Content-Length", "5"), write("hello")})},
       ok("Content-Length: 5\r\n" + kDate + kText, "hello"),
       Ending::open},
      // No length: chunked, and the line goes.
      {"a Content-Length that is no number is dropped and the body chunked",
       {get({set("Content-Length", "5x"), write("hello")})},
       ok(kDate + kText + "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"),
       Ending::open},
      {"own Date among the handler lines, none of the server's",
       {get({set("X-After", "1"), set("Date", "Sun, 06 Nov 1994 08:49:37 GMT"), write("hello")})},
       ok(kDate + "X-After: 1\r\nContent-Length: 5\r\n" + kText, "hello"),
       Ending::open},
      {"own Content-Type stops detection",
       {get(kOwnType)},
       ok("Content-Type: application/x-mine\r\n" + kDate + "Content-Length: 6\r\n", "<html>"),
       Ending::open},
      {"an empty Content-Type is still present",
       {get({set("Content-Type", ""), write("<html>")})},
       ok("Content-Type: \r\n" + kDate + "Content-Length: 6\r\n", "<html>"),
       Ending::open},
      {"a Content-Encoding stops detection",
       {get({set("Content-Encoding", "gzip"), write("hello")})},
       ok("Content-Encoding: gzip\r\n" + kDate + "Content-Length: 5\r\n", "hello"),
       Ending::open},
      {"an empty Content-Encoding does not",
       {get({set("Content-Encoding", ""), write("hello")})},
       ok("Content-Encoding: \r\n" + kDate + "Content-Length: 5\r\n" + kText, "hello"),
       Ending::open},
      {"own Transfer-Encoding: no length, no detection, chunked",
       {get(kOwnChunked)},
       ok("Transfer-Encoding: chunked\r\n" + kDate + "Transfer-Encoding: chunked\r\n",
          "5\r\nhello\r\n0\r\n\r\n"),
       Ending::open},
      {"own Transfer-Encoding over HTTP/1.0 is dropped, the body ends at the close",
       {get(kOwnChunked, "HTTP/1.0")},
       ok(kDate, "hello", "HTTP/1.0"),
       Ending::closed},
      {"a declared length drops own Transfer-Encoding",
       {get({set("Transfer-Encoding", "chunked"), set("Content-Length", "5"), write("hello")})},
       ok("Content-Length: 5\r\n" + kDate, "hello"),
       Ending::open},
      {"own Connection: close is the only Connection line",
       {get(kOwnClose)},
       ok("Connection: close\r\n" + kDate + "Content-Length: 5\r\n" + kText, "hello"),
       Ending::closed},
      {"own Connection: close over HTTP/1.0 keep-alive",
       {get(kOwnClose, "HTTP/1.0", "Connection: keep-alive\r\n")},
       ok("Connection: close\r\n" + kDate + "Content-Length: 5\r\n" + kText, "hello", "HTTP/1.0"),
       Ending::closed},
      {"values lose line breaks and outer whitespace; names sort",
       {get({set("X-Folded", " \t a\r\nb \r\n"), add("B-First", "1"), write("hello")})},
       ok("B-First: 1\r\nX-Folded: a  b\r\n" + kDate + "Content-Length: 5\r\n" + kText, "hello"),
       Ending::open},
  });
}

// Fields changed after the status is fixed never reach the wire.
TEST(ResponseWriter, FieldsAfterTheStatusIsFixed) {
  check_cases({
      {"a field set after the status",
       {get({status(200), set("X-Late", "1"), write("hello")})},
       ok(kDate + "Content-Length: 5\r\n" + kText, "hello"),
       Ending::open},
      {"fields changed after the status keep their earlier values",
       {get({set("X-Early", "1"), status(202), set("X-Early", "2"), set("Content-Length", "3"),
             write("hello")})},
       "HTTP/1.1 202 Accepted\r\nX-Early: 1\r\n" + kDate + "Content-Length: 5\r\n" + kText +
           "\r\nhello",
       Ending::open},
      {"a field set after the first write",
       {get({write("hello"), set("Content-Type", "application/x-late")})},
       ok(kDate + "Content-Length: 5\r\n" + kText, "hello"),
       Ending::open},
  });
}

TEST(ResponseWriter, DeclaredLengths) {
  check_cases({
      {"a body short of its declared length closes",
       {get(kShortBody)},
       ok("Content-Length: 10\r\n" + kDate + kText, "hello"),
       Ending::closed},
      {"HEAD writes no body, so its declared length holds",
       {head(kShortBody)},
       ok("Content-Length: 10\r\n" + kDate + kText, ""),
       Ending::open},
      {"writing nothing gives length 0",
       {get(kNothing)},
       ok(kDate + "Content-Length: 0\r\n", ""),
       Ending::open},
      {"HEAD writing nothing gives no length", {head(kNothing)}, ok(kDate, ""), Ending::open},
  });
}

TEST(ResponseWriter, TheBodyBufferBoundary) {
  const std::string a2048(2048, 'a'), a2049(2049, 'a');
  check_cases({
      {"2048 bytes get a length",
       {get(k2048)},
       ok(kDate + "Content-Length: 2048\r\n" + kText, a2048),
       Ending::open},
      {"2048 bytes in two writes get a length",
       {get({write(std::string(1000, 'a')), write(std::string(1048, 'a'))})},
       ok(kDate + "Content-Length: 2048\r\n" + kText, a2048),
       Ending::open},
      {"HEAD of 2048 bytes keeps the length",
       {head(k2048)},
       ok(kDate + "Content-Length: 2048\r\n" + kText, ""),
       Ending::open},
      {"2049 bytes in one write are one chunk",
       {get(k2049)},
       ok(kDate + kText + "Transfer-Encoding: chunked\r\n", "801\r\n" + a2049 + "\r\n0\r\n\r\n"),
       Ending::open},
      {"2049 bytes over HTTP/1.0 end at the close",
       {get(k2049, "HTTP/1.0")},
       ok(kDate + kText, a2049, "HTTP/1.0"),
       Ending::closed},
      {"HEAD of 2049 bytes has neither length nor chunks",
       {head(k2049)},
       ok(kDate + kText, ""),
       Ending::open},
      {"a full buffer and one byte more are two chunks",
       {get({write(std::string(2000, 'a')), write(std::string(48, 'a')), write("b")})},
       ok(kDate + kText + "Transfer-Encoding: chunked\r\n",
          "800\r\n" + a2048 + "\r\n1\r\nb\r\n0\r\n\r\n"),
       Ending::open},
  });
}

}  // namespace
}  // namespace tests
