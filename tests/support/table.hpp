// Table-driven end-to-end checks over the in-memory transport: each row is the
// request bytes, the exact reply (Date masked) and how the connection ended.
// Every row is also run split in two at every offset and fed one byte at a
// time, and must give the same masked output and ending each way: the head
// parser and the body decoders may never depend on how a peer cut its bytes.
// Each of those runs is repeated over a hostile stream (short reads and
// writes, "try again" anywhere) under a seed of its own, and the whole input
// under a few more seeds: nor may the loop depend on how the socket behaves.
// Then every read and every write the row makes is failed in turn (see
// `check_failures`): a connection whose stream fails part-way must end, closed,
// having sent only what the row sends. All of it runs twice: with the caches
// off, so the message rules answer every request themselves, and with them on,
// where a row may be answered from what the rows and runs before it left.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/memory_stream.hpp"

namespace tests {

inline void PrintTo(Ending e, std::ostream* os) {
  switch (e) {
    case Ending::open:
      *os << "open";
      break;
    case Ending::closed:
      *os << "closed";
      break;
    case Ending::delayed_close:
      *os << "delayed_close";
      break;
  }
}

struct Row {
  std::string name;
  std::string request;
  std::string reply;  // exact bytes, Date masked
  Ending ending;
};

// How many ways a row's input is cut. Huge inputs take a handful of cuts only.
enum class Grind { every_offset, few_offsets };

inline std::string ending_name(Ending e) {
  std::ostringstream os;
  PrintTo(e, &os);
  return os.str();
}

// Hostile seeds the whole input runs under besides one per way of cutting.
inline constexpr std::uint64_t kWholeSeeds = 4;

inline std::string caches_name(Caches c) {
  return c == Caches::on ? "caches on" : "caches off";
}

inline void check_failures(const http::Router& router, const Row& row, Grind grind, Caches caches);

// Runs `row` whole and then cut every way `grind` says, with the caches as
// `caches` says. Stops at the first cut that differs, so one fault gives one
// failure.
inline void check_row_with(const http::Router& router, const Row& row, Grind grind, Caches caches) {
  SCOPED_TRACE("row: " + row.name + ", " + caches_name(caches));
  Outcome whole = run_connection(router, {row.request}, Peer::closes, 0, {}, caches);
  std::string got = mask_date(whole.output);
  EXPECT_EQ(got, row.reply);
  EXPECT_EQ(ending_name(whole.ending), ending_name(row.ending));
  if (got != row.reply || whole.ending != row.ending) return;

  std::size_t n = row.request.size();
  std::vector<std::vector<std::size_t>> ways;
  if (grind == Grind::every_offset) {
    for (std::size_t i = 1; i < n; ++i) ways.push_back({i});
    std::vector<std::size_t> bytes;
    for (std::size_t i = 1; i < n; ++i) bytes.push_back(i);
    ways.push_back(std::move(bytes));
  } else {
    for (std::size_t i : {std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{4097},
                          n / 2, n - 2, n - 1})
      ways.push_back({i});
    ways.push_back({4096, 8192, 65536, n / 3, 2 * n / 3});
  }
  ways.push_back({});  // whole, for the extra seeds below
  std::uint64_t seed = 0;
  for (const auto& cuts : ways) {
    // The polite stream first, then hostile ones; the whole input polite ran above.
    std::uint64_t first = cuts.empty() ? 1 : 0, last = cuts.empty() ? kWholeSeeds : 1;
    for (std::uint64_t k = first; k <= last; ++k) {
      std::uint64_t s = k == 0 ? 0 : ++seed * 0x9e3779b97f4a7c15ull;
      Outcome split = run_split(router, row.request, cuts, Peer::closes, s, {}, caches);
      std::string split_got = mask_date(split.output);
      if (split_got != row.reply || split.ending != row.ending) {
        std::string where = cuts.empty() ? "whole"
                            : cuts.size() > 1 && cuts.size() + 1 == n
                                ? "one byte at a time"
                                : "cut at " + std::to_string(cuts[0]);
        std::string stream = s == 0 ? "polite" : "hostile, seed " + std::to_string(s);
        ADD_FAILURE() << "differs when " << where << " (" << cuts.size() << " cuts), " << stream
                      << " stream: ending " << ending_name(split.ending);
        EXPECT_EQ(split_got, row.reply);
        return;
      }
    }
  }
  check_failures(router, row, grind, caches);
}

// `check_row_with` the caches off, then on.
inline void check_row(const http::Router& router, const Row& row,
                      Grind grind = Grind::every_offset) {
  for (Caches caches : {Caches::off, Caches::on}) check_row_with(router, row, grind, caches);
}

inline void check_row(const Row& row, Grind grind = Grind::every_offset) {
  check_row(greeting_router(), row, grind);
}

inline void check_rows(const http::Router& router, const std::vector<Row>& rows,
                       Grind grind = Grind::every_offset) {
  for (const Row& row : rows) check_row(router, row, grind);
}

inline void check_rows(const std::vector<Row>& rows, Grind grind = Grind::every_offset) {
  check_rows(greeting_router(), rows, grind);
}

// ---- expected replies -------------------------------------------------------

inline constexpr std::string_view kDateLine = "Date: Xxx, 00 Xxx 0000 00:00:00 GMT\r\n";
inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// `hello` through the response writer; `extra` holds server lines after
// Content-Type (a Connection line).
inline std::string greeting(std::string_view version = "HTTP/1.1", std::string_view extra = "",
                            bool head = false) {
  std::string s(version);
  s += " 200 OK\r\n";
  s += kDateLine;
  s += "Content-Length: 17\r\nContent-Type: text/plain; charset=utf-8\r\n";
  s += extra;
  s += "\r\n";
  if (!head) s += "hello from GO!!!\n";
  return s;
}
inline std::string greeting_head(std::string_view version = "HTTP/1.1") {
  return greeting(version, "", true);
}

inline std::string not_found(std::string_view version = "HTTP/1.1", bool head = false,
                             std::string_view extra = "") {
  std::string s(version);
  s += " 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n";
  s += "X-Content-Type-Options: nosniff\r\n";
  s += kDateLine;
  s += "Content-Length: 19\r\n";
  s += extra;
  s += "\r\n";
  if (!head) s += "404 page not found\n";
  return s;
}

// The anchor body of a redirect; `href` is the target already HTML-escaped.
inline std::string redirect_body(std::string_view href) {
  return "<a href=\"" + std::string(href) + "\">Moved Permanently</a>.\n\n";
}

// A redirect answering GET, with a Content-Length.
inline std::string redirect_get(std::string_view location, std::string_view href,
                                std::string_view version = "HTTP/1.1") {
  std::string body = redirect_body(href);
  std::string s(version);
  s += " 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: ";
  s += location;
  s += "\r\n";
  s += kDateLine;
  s += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return s + body;
}

inline std::string redirect_head(std::string_view location) {
  std::string s = "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n";
  s += "Location: ";
  s += location;
  s += "\r\n";
  s += kDateLine;
  return s + "\r\n";
}

// A redirect answering any method but GET and HEAD: no type, no body.
inline std::string redirect_other(std::string_view location) {
  std::string s = "HTTP/1.1 301 Moved Permanently\r\nLocation: ";
  s += location;
  s += "\r\n";
  s += kDateLine;
  return s + "Content-Length: 0\r\n\r\n";
}

// The reply to a "*" target that is not OPTIONS.
inline std::string star_reply(std::string_view version = "HTTP/1.1", std::string_view extra = "") {
  std::string s(version);
  s += " 400 Bad Request\r\n";
  if (version == "HTTP/1.1") s += "Connection: close\r\n";
  s += kDateLine;
  s += "Content-Length: 0\r\n";
  s += extra;
  return s + "\r\n";
}

inline std::string options_reply(bool closes = false) {
  std::string s = "HTTP/1.1 200 OK\r\n";
  if (closes) s += "Connection: close\r\n";
  s += "Content-Length: 0\r\n";
  s += kDateLine;
  return s + "\r\n";
}

// The fixed replies to failed heads, written straight to the socket.
inline constexpr std::string_view kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

inline std::string bad_request() {
  return "HTTP/1.1 400 Bad Request" + std::string(kErrorHeaders) + "400 Bad Request";
}
inline std::string too_large() {
  return "HTTP/1.1 431 Request Header Fields Too Large" + std::string(kErrorHeaders) +
         "431 Request Header Fields Too Large";
}
inline std::string bad_transfer() {
  return "HTTP/1.1 501 Not Implemented" + std::string(kErrorHeaders) +
         "Unsupported transfer encoding";
}
// The status-error reply: "code phrase: reason" on the status line and as body.
inline std::string status_error(std::string_view code_phrase, std::string_view reason) {
  std::string line = std::string(code_phrase) + ": " + std::string(reason);
  return "HTTP/1.1 " + line + std::string(kErrorHeaders) + line;
}
inline std::string bad_version() {
  return status_error("505 HTTP Version Not Supported", "unsupported protocol version");
}
inline std::string missing_host() {
  return status_error("400 Bad Request", "missing required Host header");
}

// A GET for a path without a route, used to show whether bytes behind a body
// were taken as a request of their own.
inline constexpr std::string_view kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";

// ---- failing streams ------------------------------------------------------

// True when `got` is the start of `want` but for the value of each Date line
// of `want`, which any bytes of its length match, also where `got` ends inside it.
inline bool masked_prefix(std::string_view got, std::string_view want) {
  if (got.size() > want.size()) return false;
  static constexpr std::string_view kDate = "\r\nDate: ";
  static constexpr std::size_t kDateValue = 29;
  std::size_t at = 0;
  while (at < got.size()) {
    std::size_t date = want.find(kDate, at);
    std::size_t plain =
        std::min(date == std::string_view::npos ? got.size() : date + kDate.size(), got.size());
    if (got.substr(at, plain - at) != want.substr(at, plain - at)) return false;
    at = plain + kDateValue;
  }
  return true;
}

// The bytes from `at` up to the end of the line, for messages.
inline std::string line_at(std::string_view s, std::size_t at) {
  if (at >= s.size()) return "(nothing)";
  std::size_t end = s.find("\r\n", at);
  return std::string(s.substr(at, end == std::string_view::npos ? end : end - at));
}

// True when `reply` starts with one of the fixed replies to failed heads.
inline bool is_head_error_reply(std::string_view reply) {
  return reply.substr(line_at(reply, 0).size()).starts_with(kErrorHeaders);
}

// Hostile seed of the failure runs over the whole input.
inline constexpr std::uint64_t kFailureSeed = 0x5eedfa11c0ffee01ull;

// Runs `row` once for each read and each write call it makes, that call and
// every later one failing as on a reset socket: over the input fed one byte at
// a time on the polite stream (so a read fails at every offset of the input
// and a write after every reply the row gathers), or whole for huge inputs, and
// over the whole input on a hostile stream (so writes fail part-way through a
// reply). For every failing call N:
// - the connection ends (no hang) and closes; it never counts as ended idle;
// - it does not call the stream again after a failed write, and does not read
//   again after a failed read;
// - what it wrote before the failure is the start of the row's reply;
// - after a failed read it may still answer a request whose head it has (the
//   body read for it was cut, so the reply's framing may differ): the reply
//   starts with the status line the row has there, and is never a head error,
//   since a failure before a head is complete gives no reply.
// Stops at the first failing call, so one fault gives one failure.
inline void check_failures(const http::Router& router, const Row& row, Grind grind, Caches caches) {
  SCOPED_TRACE("row: " + row.name + ", " + caches_name(caches) + ", failing calls");
  std::size_t n = row.request.size();
  std::vector<std::size_t> bytes;
  if (grind == Grind::every_offset)
    for (std::size_t i = 1; i < n; ++i) bytes.push_back(i);
  struct Way {
    std::string name;
    const std::vector<std::size_t>& cuts;
    std::uint64_t seed;
  };
  std::vector<std::size_t> whole;
  const Way ways[] = {
      {grind == Grind::every_offset ? "one byte at a time" : "whole", bytes, 0},
      {"whole, hostile seed " + std::to_string(kFailureSeed), whole, kFailureSeed},
  };
  for (const Way& way : ways) {
    Outcome base = run_split(router, row.request, way.cuts, Peer::closes, way.seed, {}, caches);
    for (bool reads : {true, false}) {
      std::size_t calls = reads ? base.calls.reads : base.calls.writes;
      for (std::size_t nth = 1; nth <= calls; ++nth) {
        Faults faults;
        (reads ? faults.read_at : faults.write_at) = nth;
        Outcome o =
            run_split(router, row.request, way.cuts, Peer::closes, way.seed, faults, caches);
        const Calls& c = o.calls;
        std::string_view before = std::string_view(o.output).substr(0, c.output_at_failure);
        std::string_view after = std::string_view(o.output).substr(before.size());
        std::string fault;
        if (!(reads ? c.read_failed : c.write_failed)) {
          fault = "the call was not made";
        } else if (!c.closed) {
          fault = "the stream was not closed";
        } else if (c.after_write_failure != 0) {
          fault = std::to_string(c.after_write_failure) + " calls after the failed write";
        } else if (c.after_read_failure != 0) {
          fault = std::to_string(c.after_read_failure) + " reads after the failed read";
        } else if (!masked_prefix(before, row.reply)) {
          fault = "the output before the failure is not the start of the reply";
        } else if (o.ending == Ending::open) {
          fault = "the connection counts as ended idle";
        } else if (!after.empty() && (line_at(after, 0) != line_at(row.reply, before.size()) ||
                                      is_head_error_reply(after))) {
          fault = "after the failed read it wrote \"" + line_at(after, 0) +
                  "\" where the row has \"" + line_at(row.reply, before.size()) + "\"";
        }
        if (!fault.empty()) {
          ADD_FAILURE() << (reads ? "read " : "write ") << nth << " of " << calls << " failing ("
                        << way.name << "): " << fault << "; ending " << ending_name(o.ending)
                        << ", " << before.size() << " bytes written before the failure, "
                        << after.size() << " after";
          EXPECT_EQ(mask_date(o.output), row.reply);
          return;
        }
      }
    }
  }
}

}  // namespace tests
