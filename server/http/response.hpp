// The response writer: what a handler fills (header set, status, body bytes)
// and how it is framed on the wire (status line, server header lines,
// Content-Length, chunked or close-delimited body, HEAD).
//
// The writer never touches the socket. It frames the response into bytes; the
// connection appends them to its output buffer and decides when to send them.
// Framing happens in two phases so the connection can dispose of the request
// body between them, before any response byte exists (see `Connection`).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <forward_list>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/date.hpp"
#include "server/http/header_set.hpp"
#include "server/http/request.hpp"
#include "server/http/sniff.hpp"
#include "server/http/status.hpp"
#include "server/http/wire_head.hpp"
#include "server/io/buffer.hpp"

namespace http {

// How a settled reply ends its exchange: what the connection's decision
// after it reads of the writer.
struct ReplyOutcome {
  bool closes = false;           // the reply says the connection closes
  bool length_mismatch = false;  // a declared length the handler did not keep to
  bool body_given_up = false;    // the request body was given up as too large
};

// What framing a reply takes from its request, fixed when the writer is
// made: the same for every request of the same head. Packed in one byte, which
// a memo of whole replies keys on and the head cache keeps with its head.
class ReplyFacts {
 public:
  static ReplyFacts of(const Request& req) {
    bool keep_alive_10 = req.major == 1 && req.minor == 0 && !req.close_listed &&
                         !req.connection.empty() && lists(req.connection, "keep-alive");
    bool close_wanted =
        req.close_requested || (!req.connection.empty() && lists(req.connection, "close"));
    return ReplyFacts(static_cast<std::uint8_t>(req.is_head() | req.at_least_11() << 1 |
                                                keep_alive_10 << 2 | close_wanted << 3 |
                                                req.framing_doubtful << 4));
  }

  // Those of a GET over HTTP/1.0 that lists no token: a start to be
  // replaced.
  ReplyFacts() = default;

  bool head() const { return bits_ & 1; }
  bool at_least_11() const { return bits_ & 2; }
  // HTTP/1.0 keep-alive wanted, and no "close" listed beside it.
  bool keep_alive_10() const { return bits_ & 4; }
  bool close_wanted() const { return bits_ & 8; }
  // Close after the reply and say so, on HTTP/1.0 too.
  bool framing_doubtful() const { return bits_ & 16; }
  std::uint8_t bits() const { return bits_; }

 private:
  explicit ReplyFacts(std::uint8_t bits) : bits_(bits) {}
  static bool lists(std::string_view connection, std::string_view token);
  std::uint8_t bits_ = 0;
};

// What a plain reply follows from, read before the finish: the request's
// framing facts, the status the handler left and the body it wrote. Two
// writers with equal keys frame equal replies (the Date aside).
struct PlainReplyKey {
  std::uint8_t facts;
  int status;
  std::string_view body;
};

class ResponseWriter {
 public:
  static constexpr std::size_t kBodyBuffer = 2048;

  // Takes what framing needs from `req` now: the connection may reuse the
  // request's bytes while the writer is still finishing. A body's type is
  // asked of `types`.
  ResponseWriter(const Request& req, TypeDetection types)
      : ResponseWriter(ReplyFacts::of(req), types) {}
  // The same with the facts of the request already known. Inline: a writer
  // is made for every request.
  ResponseWriter(ReplyFacts facts, TypeDetection types) : types_(types), facts_(facts) {}
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;
  ~ResponseWriter() {
    if (kept_count_ != 0 || extras_made_) drop_kept();
  }

  // Handler interface.
  HeaderSet& header();
  void write_header(int status);
  // Inline for the usual case, a body that fits what is left of the buffer
  // with no lines set; the rest in `write_through`.
  std::size_t write(std::string_view bytes) {
    if (header_obtained_ || bytes.size() > kBodyBuffer - body_len_) return write_through(bytes);
    if (status_ == 0) status_ = 200;
    if (!bytes.empty()) std::memcpy(body_ + body_len_, bytes.data(), bytes.size());
    body_len_ += bytes.size();
    written_ += static_cast<std::int64_t>(bytes.size());
    return bytes.size();
  }
  // Storage for a header value the handler builds; lives as long as the writer.
  std::string_view keep(std::string value);

  // Connection interface.
  int status() const { return status_; }
  // The connection closes after this reply; the reply says so.
  void close_connection() { close_after_reply_ = true; }
  bool closes_connection() const { return close_after_reply_; }
  // The request body was given up as too large.
  bool body_given_up() const { return body_given_up_; }
  // True when the handler wrote a declared length it did not keep to.
  bool length_mismatch() const;

  // Phase one of finishing: the handler has returned; fixes the status and the
  // framing. The connection then disposes of the request body unless the
  // connection closes after the reply anyway.
  void begin_finish();
  // Phase two, the rules: fixes the Connection line by the outcome of the body
  // disposal. `body_too_large`: the body is given up and the connection
  // closes after the reply.
  void settle(bool body_too_large);
  // Then writes the header block, the body and any chunked terminator to `out`.
  void write_reply(io::Buffer& out, const DateCache& date) const;
  // A head made of server lines alone (no handler line, no piece framed early,
  // not chunked) is all in `server_lines()` and the date; a memo may key a
  // head on them and write it before `body()`.
  bool server_lines_only() const {
    return framing_ != Framing::chunked &&
           (!extras_made_ || (lazy_.extras.snapshot.empty() && lazy_.extras.early.empty()));
  }
  ServerLines server_lines() const {
    return {facts_.at_least_11(), status_, server_length_, server_type_, server_connection_};
  }
  std::string_view body() const {
    return framing_ == Framing::none ? std::string_view{} : std::string_view{body_, body_len_};
  }
  ReplyOutcome outcome() const { return {close_after_reply_, length_mismatch(), body_given_up_}; }

  // After the handler, before the finish: the handler only wrote a body that
  // is still buffered whole, or gave a status, and nothing else touched the
  // writer. Its reply then follows from `plain_key()` alone, which a memo of
  // whole replies may key on.
  bool plain() const { return !header_obtained_ && !header_formed_ && !close_after_reply_; }
  PlainReplyKey plain_key() const { return {facts_.bits(), status_, {body_, body_len_}}; }

 private:
  // How the body is framed on the wire, fixed with the header block: none
  // at all (HEAD, or a status without a body), by its declared length,
  // chunked, or ended by the close (HTTP/1.0 without a length).
  enum class Framing : std::uint8_t { unset, none, length, chunked, close_delimited };

  void drop_kept() noexcept;
  std::size_t write_through(std::string_view bytes);
  void hand_over(std::string_view piece);
  void form_header(std::string_view first_piece);
  void frame_piece(io::Buffer& out, std::string_view piece);

  TypeDetection types_;
  bool close_after_reply_ = false;
  bool body_given_up_ = false;
  ReplyFacts facts_;
  bool header_obtained_ = false;
  bool handler_finished_ = false;
  bool header_formed_ = false;
  Framing framing_ = Framing::unset;
  bool drop_connection_ = false;
  int status_ = 0;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;

  // Server header lines decided while forming the header.
  std::int64_t server_length_ = -1;
  std::string_view server_type_;
  std::string_view server_connection_;

  std::size_t body_len_ = 0;
  char body_[kBodyBuffer];
  // What only a handler that sets lines, keeps many strings or writes a long
  // body uses, made on first use: a writer is made for every request, and
  // most never need it.
  struct Extras {
    HeaderSet header;    // the handler's lines
    HeaderSet snapshot;  // the lines as they stood when the status was given
    // Body pieces handed over before the handler returned, already framed.
    io::Buffer early;
    // Strings kept beyond the first four; list nodes never move, so views
    // into them stay valid.
    std::forward_list<std::string> more_kept;
  };
  Extras& extras() {
    if (!extras_made_) {
      new (&lazy_.extras) Extras();
      extras_made_ = true;
    }
    return lazy_.extras;
  }
  const HeaderSet& snapshot() const;
  std::string_view early() const {
    return extras_made_ ? lazy_.extras.early.view() : std::string_view{};
  }
  union Lazy {
    Extras extras;
    Lazy() {}
    ~Lazy() {}
  };
  Lazy lazy_;
  bool extras_made_ = false;
  // Constructed as they are used, like the header set's slots: most writers
  // keep nothing.
  union Kept {
    std::string text;
    Kept() {}
    ~Kept() {}
  };
  Kept kept_[4];
  std::size_t kept_count_ = 0;
};

}  // namespace http
