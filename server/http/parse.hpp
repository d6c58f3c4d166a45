// Incremental request-head parser. It does no I/O: the connection hands it the
// bytes of the head read so far, as often as it likes, and the parser resumes
// where it stopped. Each line is checked as soon as its line feed arrives, so a
// peer that sends garbage is answered without waiting for a full head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/http/request.hpp"
#include "server/http/target.hpp"

namespace http {

enum class HeadError : std::uint8_t {
  none,
  too_large,         // 431: the head budget ran out
  malformed,         // generic 400
  bad_transfer,      // 501
  bad_version,       // 505 "unsupported protocol version"
  missing_host,      // 400 "missing required Host header"
  too_many_hosts,    // 400 "too many Host headers"
  bad_host,          // 400 "malformed Host header"
  bad_header_name,   // 400 "invalid header name"
  bad_header_value,  // 400 "invalid header value"
};

enum class ParseStatus : std::uint8_t { need_more, complete, failed };

class HeadParser {
 public:
  // `head` holds every byte of the head received so far, starting at the
  // request line; it may have moved or grown since the last call, but bytes
  // already given keep their offsets. The parser rewrites folded header lines in
  // place. On `complete`, `req` describes the request and `head_length()` is
  // the number of bytes the head took.
  ParseStatus feed(char* head, std::size_t size, Request& req);

  HeadError error() const { return error_; }
  std::size_t head_length() const { return line_start_; }
  // Whether the head's bytes were rewritten in place (a folded line joined).
  bool rewrote_head() const { return rewrote_head_; }

 private:
  ParseStatus fail(HeadError e) {
    error_ = e;
    return ParseStatus::failed;
  }
  // What a one-pass scan of a line that arrived whole did with it. `general`:
  // the line is unusual or not complete yet, and the general path, which
  // finds the line feed first and then looks inside, takes it from the start.
  // The two paths must agree on every line (see `feed`).
  enum class Quick : std::uint8_t { general, taken, end_of_head, failed };
  Quick quick_request_line(char* head, std::size_t size, Request& req);
  Quick quick_field_line(const char* head, std::size_t size);
  ParseStatus request_line(char* head, std::size_t begin, std::size_t end, Request& req);
  bool finish_field(const char* head);
  bool finish_general_field(const char* head);
  ParseStatus end_of_head(char* head, Request& req);

  struct Span {
    std::uint32_t begin = 0, end = 0;
  };
  void note_field(const char* head, std::string_view name, Span value);

  enum class Stage : std::uint8_t { request_line, fields } stage_ = Stage::request_line;
  HeadError error_ = HeadError::none;
  HeadError first_field_error_ = HeadError::none;
  std::size_t scanned_ = 0;     // bytes searched for a line feed
  std::size_t line_start_ = 0;  // start of the line not yet ended
  Span pending_;                // the field line awaiting possible continuation
  // Set when the one-pass scan took the pending line: its colon, its trimmed
  // value and whether the value holds a control byte are known already.
  bool pending_scanned_ = false;
  bool pending_bad_value_ = false;
  std::uint32_t pending_colon_ = 0;
  Span pending_value_;
  Span request_line_;
  const char* request_line_base_ = nullptr;  // `head` when the request line was read
  bool has_pending_ = false;
  bool any_field_ = false;
  bool version_is_h2_text_ = false;  // version written exactly "HTTP/2.0"
  bool rewrote_head_ = false;

  // What the framing and persistence rules need from the fields.
  std::uint32_t host_count_ = 0;
  std::uint32_t te_count_ = 0;
  std::uint32_t cl_count_ = 0;
  bool cl_conflict_ = false;
  bool connection_seen_ = false;
  bool expect_seen_ = false;
  bool close_element_ = false;
  bool keep_alive_element_ = false;
  Span host_, te_, cl_, connection_, expect_;
};

}  // namespace http
