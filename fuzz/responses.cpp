/*
 * Reads a connection's output as back-to-back HTTP/1.x responses and aborts through FUZZ_CHECK at
 * the first one that breaks the format. A single view of the unread bytes is shortened from the
 * front: status line, header lines, then the body, as its framing tells. What one response says
 * about closing is kept in the result, and the next turn of the loop checks it before reading on.
 * A clean end therefore means that the output stopped exactly at a response's end.
 */
#include "fuzz/responses.hpp"

#include <cstdint>
#include <string>

#include "fuzz/check.hpp"
#include "server/http/parse.hpp"
#include "server/http/replies.hpp"

namespace fuzz {
namespace {

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Takes one "...\r\n" line off the front of `s`.
std::string_view take_line(std::string_view& s) {
  // The first CRLF ends the line, so "a\r\r\n" gives "a\r", which the bare CR check below refuses.
  auto end = s.find("\r\n");
  FUZZ_CHECK(end != std::string_view::npos, "response line without CRLF");
  std::string_view line = s.substr(0, end);
  FUZZ_CHECK(line.find('\n') == std::string_view::npos, "bare LF in a response line");
  FUZZ_CHECK(line.find('\r') == std::string_view::npos, "bare CR in a response line");
  s.remove_prefix(end + 2);
  return line;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::uint64_t decimal(std::string_view s) {
  // Eighteen digits stay below 10^18, so the sum cannot wrap in 64 bits. An empty value fails too.
  FUZZ_CHECK(all_digits(s) && s.size() <= 18, "Content-Length not a small decimal");
  std::uint64_t n = 0;
  for (char c : s) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n;
}

// Takes a chunked body, terminator and trailer included, off the front of `s`.
void take_chunked(std::string_view& s) {
  while (true) {
    std::string_view line = take_line(s);
    // Drops a chunk extension: "1a;x=1" gives "1a", or 26 bytes. Without a ';' the whole line is
    // the size.
    std::string_view size = line.substr(0, line.find(';'));
    // Fifteen hex digits fill at most 60 bits, so neither n nor the n + 2 below can wrap.
    FUZZ_CHECK(!size.empty() && size.size() <= 15, "bad chunk-size line");
    std::uint64_t n = 0;
    for (char c : size) {
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      FUZZ_CHECK(d >= 0, "chunk size not hexadecimal");
      n = n * 16 + static_cast<std::uint64_t>(d);
    }
    if (n == 0) break;
    FUZZ_CHECK(s.size() >= n + 2, "chunk cut short");
    s.remove_prefix(n);
    FUZZ_CHECK(s.starts_with("\r\n"), "chunk data not followed by CRLF");
    s.remove_prefix(2);
  }
  // Trailer lines run up to an empty line. With no trailer, the first line taken is that empty
  // one.
  while (!take_line(s).empty()) {
  }
}

bool is_fixed_error_reply(std::string_view r) {
  using http::HeadError;
  // The match is on the whole reply, byte for byte. An undated error reply left out of this list
  // would fail the last check in check_responses.
  for (http::HeadError e :
       {http::HeadError::too_large, http::HeadError::malformed, http::HeadError::bad_transfer,
        http::HeadError::bad_version, http::HeadError::missing_host,
        http::HeadError::too_many_hosts, http::HeadError::bad_host,
        http::HeadError::bad_header_name, http::HeadError::bad_header_value}) {
    if (r == http::error_reply(e)) return true;
  }
  return false;
}

}  // namespace

Responses check_responses(std::string_view out) {
  Responses seen;
  while (!out.empty()) {
    FUZZ_CHECK(seen.last_fixed_error == false, "a response after a malformed-request reply");
    FUZZ_CHECK(!seen.last_closes, "a response after one with Connection: close");
    std::string_view start = out;

    std::string_view status = take_line(out);
    FUZZ_CHECK(status.starts_with("HTTP/1.0 ") || status.starts_with("HTTP/1.1 "),
               "status line version");
    // In "HTTP/1.1 200 OK" the code sits at 9 to 11 and a space at 12. The size is tested first,
    // so status[12] exists; the reason may be empty.
    FUZZ_CHECK(status.size() >= 13 && all_digits(status.substr(9, 3)) && status[12] == ' ',
               "status code");
    int code = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
    FUZZ_CHECK(code >= 100 && code <= 599, "status code range");

    bool has_length = false, chunked = false, closes = false, dated = false;
    std::uint64_t length = 0;
    while (true) {
      std::string_view line = take_line(out);
      if (line.empty()) break;
      auto colon = line.find(": ");
      FUZZ_CHECK(colon != std::string_view::npos && colon > 0, "header line without ': '");
      std::string_view name = line.substr(0, colon), value = line.substr(colon + 2);
      for (char c : name) FUZZ_CHECK(is_token_char(c), "header name");
      for (char c : value) {
        // Unsigned, or bytes from 0x80 up would compare as negative where char is signed.
        auto b = static_cast<unsigned char>(c);
        FUZZ_CHECK(b >= 0x20 || b == '\t', "control byte in a header value");
      }
      if (iequals(name, "Content-Length")) {
        FUZZ_CHECK(!has_length, "two Content-Length lines");
        has_length = true;
        length = decimal(value);
      } else if (iequals(name, "Transfer-Encoding")) {
        FUZZ_CHECK(value == "chunked", "Transfer-Encoding other than chunked");
        chunked = true;
      } else if (iequals(name, "Connection")) {
        // Gathered with |= so that a second Connection line cannot undo an earlier "close".
        closes |= iequals(value, "close");
      } else if (iequals(name, "Date")) {
        dated = true;
      }
    }
    FUZZ_CHECK(!(has_length && chunked), "both Content-Length and chunked");

    bool informational = code < 200;
    // An interim response ends at its empty line; the next turn reads what follows as a response
    // of its own.
    if (informational) {
      FUZZ_CHECK(!has_length && !chunked, "framing on an interim response");
    } else if (chunked) {
      take_chunked(out);
    } else if (has_length) {
      // A HEAD response announces a length but carries no body. The bodies this
      // server sends never begin with a status line, so that tells them apart.
      if (length > 0 && (out.empty() || out.starts_with("HTTP/1."))) {
        // no body: the answer to HEAD
      } else {
        FUZZ_CHECK(out.size() >= length, "body shorter than its Content-Length");
        out.remove_prefix(length);
      }
    } else {
      // Only the close ends this body: nothing may follow it.
      out = {};
    }

    seen.count++;
    seen.last_status = code;
    seen.last_closes = closes;
    // Both views end at the same byte, so the difference in size is this response's length: 120
    // bytes before and 20 left make it 100.
    seen.last = start.substr(0, start.size() - out.size());
    seen.last_fixed_error = !dated && is_fixed_error_reply(seen.last);
    // Interim responses may go without a Date; any other undated response must be one of the fixed
    // replies.
    if (!dated && !informational) {
      FUZZ_CHECK(seen.last_fixed_error, "an undated response that is no fixed error reply");
    }
  }
  return seen;
}

}  // namespace fuzz
