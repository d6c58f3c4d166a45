#include "server/http/parse.hpp"

#include <cstring>

#include "server/http/chars.hpp"
#include "server/http/head_scan.hpp"

namespace http {
namespace {

constexpr FieldName kHostName = field_name("host");
constexpr FieldName kExpectName = field_name("expect");
constexpr FieldName kConnectionName = field_name("connection");
constexpr FieldName kContentLengthName = field_name("content-length");
constexpr FieldName kTransferEncodingName = field_name("transfer-encoding");

constexpr int kMaxVersionNumber = 1000000;

bool parse_version_number(std::string_view s, int& out) {
  if (s.empty()) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > kMaxVersionNumber) return false;
  }
  out = v;
  return true;
}

bool parse_version(std::string_view v, int& major, int& minor) {
  if (v == "HTTP/1.1") {
    major = minor = 1;
    return true;
  }
  if (v == "HTTP/1.0") {
    major = 1;
    minor = 0;
    return true;
  }
  if (!v.starts_with("HTTP/")) return false;
  v.remove_prefix(5);
  auto dot = v.find('.');
  if (dot == std::string_view::npos) return false;
  return parse_version_number(v.substr(0, dot), major) &&
         parse_version_number(v.substr(dot + 1), minor);
}

}  // namespace

// Notes what the server needs from a field line: the first Host, Expect,
// Connection, Content-Length and Transfer-Encoding values, and their counts.
[[gnu::always_inline]] inline void HeadParser::note_field(const char* head, std::string_view name,
                                                          Span v) {
  std::string_view value(head + v.begin, v.end - v.begin);
  switch (name.size()) {
    case 4:
      if (is_name<4>(name.data(), kHostName)) {
        if (host_count_++ == 0) host_ = v;
      }
      break;
    case 6:
      if (is_name<6>(name.data(), kExpectName) && !expect_seen_) {
        expect_ = v;
        expect_seen_ = true;
      }
      break;
    case 10:
      if (is_name<10>(name.data(), kConnectionName)) {
        if (!connection_seen_) connection_ = v;
        connection_seen_ = true;
        close_element_ |= has_element(value, "close");
        keep_alive_element_ |= has_element(value, "keep-alive");
      }
      break;
    case 14:
      if (is_name<14>(name.data(), kContentLengthName)) {
        std::string_view t = trim(value, " \t\r\n");
        if (cl_count_++ == 0) {
          cl_ = {static_cast<std::uint32_t>(t.data() - head),
                 static_cast<std::uint32_t>(t.data() - head + t.size())};
        } else if (t != std::string_view(head + cl_.begin, cl_.end - cl_.begin)) {
          cl_conflict_ = true;
        }
      }
      break;
    case 17:
      if (is_name<17>(name.data(), kTransferEncodingName)) {
        if (te_count_++ == 0) te_ = v;
      }
      break;
    default:
      break;
  }
}

// Checks the syntax of the pending field line and notes what the server needs
// from it. Name and value validity are checked here but reported only after
// the framing and Host checks, which take precedence.
[[gnu::always_inline]] inline bool HeadParser::finish_field(const char* head) {
  if (!pending_scanned_) return finish_general_field(head);
  has_pending_ = false;
  any_field_ = true;
  pending_scanned_ = false;
  if (pending_bad_value_ && first_field_error_ == HeadError::none) {
    first_field_error_ = HeadError::bad_header_value;
  }
  note_field(head, std::string_view(head + pending_.begin, pending_colon_ - pending_.begin),
             pending_value_);
  return true;
}

// The same for a line the one-pass scan did not take.
bool HeadParser::finish_general_field(const char* head) {
  has_pending_ = false;
  any_field_ = true;
  std::string_view line(head + pending_.begin, pending_.end - pending_.begin);
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim_ows(line.substr(colon + 1));

  if (first_field_error_ == HeadError::none) {
    bool name_ok = !name.empty();
    for (char c : name) name_ok &= is_token_char(static_cast<unsigned char>(c));
    if (!name_ok) {
      first_field_error_ = HeadError::bad_header_name;
    } else {
      for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7f) {
          first_field_error_ = HeadError::bad_header_value;
          break;
        }
      }
    }
  }

  note_field(head, name,
             {static_cast<std::uint32_t>(value.data() - head),
              static_cast<std::uint32_t>(value.data() - head + value.size())});
  return true;
}

// Two paths take a line. The one-pass quick path takes a common line that has
// arrived whole, checking as it scans; the general path finds the line feed
// first and then looks inside, and takes everything else: unusual lines, and
// every line that arrives in pieces. Which path takes a line depends only on
// how the bytes were split by the network, so the two must give the same
// verdict, the same error and the same request for every line, or a request
// would mean one thing sent at once and another sent slowly. The quick path
// hands a line it is unsure of to the general path rather than judging it.
// What checks the agreement is the head fuzzer (fuzz/fuzz_head.cpp): it
// parses each input whole (where the quick path takes most lines), split in
// two, and byte by byte (where the general path takes nearly all), and
// compares status, error, head length and every field of the request; the
// tests replay its corpus.
ParseStatus HeadParser::feed(char* head, std::size_t size, Request& req) {
  while (scanned_ < size) {
    if (scanned_ == line_start_) {
      // A line not looked at yet: most are taken in one pass.
      Quick q = stage_ == Stage::fields ? quick_field_line(head, size)
                                        : quick_request_line(head, size, req);
      if (q == Quick::taken) continue;
      if (q == Quick::end_of_head) return end_of_head(head, req);
      if (q == Quick::failed) return ParseStatus::failed;
    }
    auto* lf = static_cast<char*>(std::memchr(head + scanned_, '\n', size - scanned_));
    if (lf == nullptr) {
      scanned_ = size;
      return ParseStatus::need_more;
    }
    std::size_t lf_at = static_cast<std::size_t>(lf - head);
    std::size_t end = lf_at;
    if (end > line_start_ && head[end - 1] == '\r') --end;
    std::size_t begin = line_start_;
    scanned_ = line_start_ = lf_at + 1;

    if (stage_ == Stage::request_line) {
      if (request_line(head, begin, end, req) == ParseStatus::failed) return ParseStatus::failed;
      request_line_ = {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end)};
      request_line_base_ = head;
      stage_ = Stage::fields;
      continue;
    }
    if (begin == end) return end_of_head(head, req);
    if (head[begin] == ' ' || head[begin] == '\t') {
      if (!has_pending_) return fail(HeadError::malformed);
      // A continuation line: join it to the pending field with one space, in
      // place. The join is shorter than the bytes it replaces (at least the line
      // feed and the leading blank go), so it never overwrites unread bytes.
      std::string_view cont = trim_ows(std::string_view(head + begin, end - begin));
      std::string_view first =
          trim_ows(std::string_view(head + pending_.begin, pending_.end - pending_.begin));
      std::size_t at = static_cast<std::size_t>(first.data() - head) + first.size();
      head[at++] = ' ';
      std::memmove(head + at, cont.data(), cont.size());
      pending_.end = static_cast<std::uint32_t>(at + cont.size());
      pending_scanned_ = false;  // the joined line is looked at anew
      rewrote_head_ = true;
      continue;
    }
    if (has_pending_ && !finish_field(head)) return fail(HeadError::malformed);
    pending_ = {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end)};
    has_pending_ = true;
  }
  return ParseStatus::need_more;
}

// "METHOD SP TARGET SP HTTP/1.x" and its line end, all present: one pass
// over it, checking as it goes. Anything else goes to the general path, which
// gives every malformed line its verdict.
HeadParser::Quick HeadParser::quick_request_line(char* head, std::size_t size, Request& req) {
  const char* p = head + line_start_;
  const char* end = head + size;
  const char* q = p;
  while (q != end && kToken[static_cast<unsigned char>(*q)]) ++q;
  if (q == p || q == end || *q != ' ') return Quick::general;
  std::string_view method(p, static_cast<std::size_t>(q - p));

  const char* t = ++q;
  std::size_t query_at = std::string_view::npos;
  bool escape = false;
  for (;; ++q) {
    q = find_target_stop(q, end);
    if (q == end) break;
    auto c = static_cast<unsigned char>(*q);
    if (c == ' ') break;
    if (c == '?') {
      if (query_at == std::string_view::npos) query_at = static_cast<std::size_t>(q - t);
    } else if (c == '%') {
      escape |= query_at == std::string_view::npos;
    } else {
      return Quick::general;  // a control byte, the line end among them
    }
  }
  if (q == t || end - q < 10) return Quick::general;
  std::string_view target(t, static_cast<std::size_t>(q - t));

  const char* v = q + 1;  // room for "HTTP/1.x" and a line feed was checked
  if (std::memcmp(v, "HTTP/1.", 7) != 0 || (v[7] != '0' && v[7] != '1')) return Quick::general;
  const char* line_end = v + 8;
  const char* lf = line_end;
  if (*lf == '\r' && lf + 1 != end) ++lf;
  if (*lf != '\n') return Quick::general;

  std::size_t begin = line_start_;
  scanned_ = line_start_ = static_cast<std::size_t>(lf - head) + 1;
  req.major = 1;
  req.minor = v[7] - '0';
  version_is_h2_text_ = false;
  req.method = method;
  if (!parse_scanned_target(method, target, query_at, escape, req)) {
    fail(HeadError::malformed);
    return Quick::failed;
  }
  request_line_ = {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(line_end - head)};
  request_line_base_ = head;
  stage_ = Stage::fields;
  return Quick::taken;
}

// A field line "name: value" with a token name, or the empty line, all
// present: one pass finds the colon, the trimmed value, whether the value
// holds a control byte, and the line end. Anything else (a continuation, a
// name that is no token, a line not complete yet) goes to the general path.
HeadParser::Quick HeadParser::quick_field_line(const char* head, std::size_t size) {
  const char* p = head + line_start_;
  const char* end = head + size;
  if (*p == '\n' || (*p == '\r' && p + 1 != end && p[1] == '\n')) {
    scanned_ = line_start_ = static_cast<std::size_t>(p - head) + (*p == '\n' ? 1 : 2);
    return Quick::end_of_head;
  }
  const char* colon = find_control_or(head, p, end, ':');
  if (colon == p || colon == end || *colon != ':') return Quick::general;
  if (!all_in(kToken, p, static_cast<std::size_t>(colon - p))) return Quick::general;

  const char* q = colon + 1;
  if (q != end && *q == ' ') ++q;  // the usual single space
  while (q != end && kValueClass[static_cast<unsigned char>(*q)] == kValueBlank) ++q;
  const char* value = q;
  bool bad = false;
  const char* lf;
  while (true) {
    q = find_control_or(head, q, end, '\n');
    if (q == end) return Quick::general;
    if (*q == '\n') {
      lf = q;
      break;
    }
    if (*q == '\r') {
      if (q + 1 == end) return Quick::general;  // its line feed may be next
      if (q[1] == '\n') {
        lf = q + 1;
        break;
      }
    }
    bad |= *q != '\t';
    ++q;
  }
  const char* value_end = q;  // trailing blanks go
  while (value_end != value &&
         kValueClass[static_cast<unsigned char>(value_end[-1])] == kValueBlank)
    --value_end;

  if (has_pending_ && !finish_field(head)) {
    fail(HeadError::malformed);
    return Quick::failed;
  }
  auto offset = [head](const char* at) { return static_cast<std::uint32_t>(at - head); };
  pending_ = {offset(p), offset(q)};
  pending_colon_ = offset(colon);
  pending_value_ = {offset(value), offset(value_end)};
  pending_bad_value_ = bad;
  pending_scanned_ = true;
  has_pending_ = true;
  scanned_ = line_start_ = static_cast<std::size_t>(lf - head) + 1;
  return Quick::taken;
}

ParseStatus HeadParser::request_line(char* head, std::size_t begin, std::size_t end, Request& req) {
  std::string_view line(head + begin, end - begin);
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return fail(HeadError::malformed);
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return fail(HeadError::malformed);
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);

  if (method.empty()) return fail(HeadError::malformed);
  for (char c : method) {
    if (!is_token_char(static_cast<unsigned char>(c))) return fail(HeadError::malformed);
  }
  if (!parse_version(version, req.major, req.minor)) return fail(HeadError::malformed);
  version_is_h2_text_ = version == "HTTP/2.0";
  req.method = method;
  if (!parse_target(method, target, req)) return fail(HeadError::malformed);
  return ParseStatus::need_more;
}

ParseStatus HeadParser::end_of_head(char* head, Request& req) {
  // The request line's views point where the head was when that line arrived;
  // if the connection has moved the head since, they must be taken again.
  if (head != request_line_base_) {
    start_over(req);
    request_line(head, request_line_.begin, request_line_.end, req);
  }
  if (has_pending_ && !finish_field(head)) return fail(HeadError::malformed);
  auto view = [head](Span s) { return std::string_view(head + s.begin, s.end - s.begin); };

  // Framing. Transfer-Encoding does not frame an HTTP/1.0 body, but a party
  // before this server may have framed it so: the request is served by its
  // Content-Length, and the connection ends with it. Beside Content-Length,
  // chunked coding frames the body, and a party that went by the length would
  // see a different end: again the connection ends with this request.
  bool te_ignored = req.major == 1 && req.minor == 0;
  if (te_count_ > 0 && te_ignored) req.framing_doubtful = true;
  if (te_count_ > 0 && !te_ignored) {
    if (te_count_ > 1) return fail(HeadError::bad_transfer);
    std::string_view te = trim(view(te_), " \t\r\n");
    if (!iequals(te, "chunked")) return fail(HeadError::bad_transfer);
    req.body = BodyKind::chunked;
    req.framing_doubtful = cl_count_ > 0;
  } else if (cl_count_ > 0) {
    if (cl_conflict_) return fail(HeadError::malformed);
    std::string_view cl = view(cl_);
    if (cl.empty()) return fail(HeadError::malformed);
    // Leading zeros are allowed in any number, so the value, not the digit
    // count, is bounded: it stays below 2^63 at every step.
    constexpr std::uint64_t kMax = (std::uint64_t{1} << 63) - 1;
    std::uint64_t n = 0;
    for (char c : cl) {
      if (c < '0' || c > '9') return fail(HeadError::malformed);
      auto digit = static_cast<std::uint64_t>(c - '0');
      if (n > (kMax - digit) / 10) return fail(HeadError::malformed);
      n = n * 10 + digit;
    }
    if (req.is_head() && cl != "0") return fail(HeadError::malformed);
    req.body = BodyKind::length;
    req.content_length = static_cast<std::int64_t>(n);
  }

  // Only the preface's own text is exempt: "HTTP/2.00" or "HTTP/02.0" name the
  // same numbers but are no preface.
  bool preface_line = req.method == "PRI" && req.target == "*" && version_is_h2_text_;
  if (req.major != 1 && !preface_line) return fail(HeadError::bad_version);
  req.is_h2_preface = preface_line && !any_field_;
  if (host_count_ == 0 && req.at_least_11() && !req.is_h2_preface && req.method != "CONNECT") {
    return fail(HeadError::missing_host);
  }
  if (host_count_ > 1) return fail(HeadError::too_many_hosts);
  if (host_count_ == 1) {
    if (!all_in(kHostByte, head + host_.begin, host_.end - host_.begin)) {
      return fail(HeadError::bad_host);
    }
  }
  if (first_field_error_ != HeadError::none) return fail(first_field_error_);

  if (req.host.empty() && host_count_ == 1) req.host = view(host_);
  req.connection = view(connection_);
  req.expect = view(expect_);
  req.has_expect = expect_seen_;
  req.close_listed = close_element_;
  if (req.is_h2_preface) {
    req.close_requested = true;
  } else if (req.major == 1 && req.minor == 0) {
    req.close_requested = close_element_ || !keep_alive_element_;
  } else {
    req.close_requested = close_element_ || req.major < 1;
  }
  return ParseStatus::complete;
}

}  // namespace http
