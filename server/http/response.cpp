/*
 * Collects what a handler sets and writes, decides how the reply is framed and puts it together
 * for an output buffer. Body bytes gather in a fixed buffer; when they outgrow it, `hand_over`
 * forms the header from the first piece and keeps the framed bytes in `early`. After the handler
 * come `begin_finish`, `settle` and `write_reply`, in that order, since each reads what the one
 * before it fixed. Header lines are read from a snapshot, not from the set the handler can go on
 * changing.
 */
#include "server/http/response.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <new>
#include <vector>

#include "server/http/chars.hpp"
#include "server/http/sniff.hpp"
#include "server/http/wire_head.hpp"

namespace http {

namespace {

void append_number(io::Buffer& out, std::int64_t v, int base = 10) {
  // Base 10 needs at most 20 characters with the sign and base 16 fewer, so the conversion cannot
  // run out of room. Base 2 would not fit.
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, v, base);
  out.append({digits, static_cast<std::size_t>(r.ptr - digits)});
}

bool parse_length(std::string_view s, std::int64_t& out) {
  // Eighteen digits stay below 10^18, which fits 64 bits, so the loop needs no overflow check. On
  // failure `out` keeps its old value.
  if (s.empty() || s.size() > 18) return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

bool ReplyFacts::lists(std::string_view connection, std::string_view token) {
  return has_token(connection, token);
}

namespace {
// Stands in for the snapshot while no extras exist, so that const readers need not construct them.
const HeaderSet kNoLines;
}  // namespace

const HeaderSet& ResponseWriter::snapshot() const {
  return extras_made_ ? lazy_.extras.snapshot : kNoLines;
}

HeaderSet& ResponseWriter::header() {
  Extras& x = extras();
  // Lines first asked for after the status was given go into `header` alone; the snapshot, which
  // the reply is built from, stays without them.
  if (status_ != 0 && !header_formed_ && !header_obtained_) x.snapshot = x.header;
  header_obtained_ = true;
  return x.header;
}

void ResponseWriter::write_header(int status) {
  // The first status wins; a second call changes neither it nor the snapshot.
  if (status_ != 0) return;
  status_ = status;
  // The handler may still hold the reference `header()` gave it, so the reply needs a copy that
  // later changes cannot reach.
  if (header_obtained_) extras().snapshot = extras().header;
  std::int64_t n = 0;
  // A value that does not parse, such as "12x", leaves `declared_` at -1, and an HTTP/1.1 body is
  // then chunked.
  if (parse_length(snapshot().get("Content-Length"), n)) declared_ = n;
}

// The unions have empty destructors, so what was constructed in them must be destroyed by hand,
// and nothing else: slots past `kept_count_` hold no string.
void ResponseWriter::drop_kept() noexcept {
  for (std::size_t i = 0; i < kept_count_ && i < std::size(kept_); ++i)
    kept_[i].text.~basic_string();
  if (extras_made_) lazy_.extras.~Extras();
}

std::string_view ResponseWriter::keep(std::string value) {
  if (kept_count_ < std::size(kept_)) {
    std::string* s = new (&kept_[kept_count_].text) std::string(std::move(value));
    ++kept_count_;
    return *s;
  }
  // The count stays at four from here on; these strings are destroyed with the extras.
  auto& more = extras().more_kept;
  more.push_front(std::move(value));
  return more.front();
}

std::size_t ResponseWriter::write_through(std::string_view bytes) {
  if (status_ == 0) {
    // Without a header set obtained there is no declared length to read.
    if (header_obtained_) {
      write_header(200);
    } else {
      status_ = 200;
    }
  }
  if (bytes.empty()) return 0;
  std::size_t n = bytes.size();
  written_ += static_cast<std::int64_t>(n);
  while (!bytes.empty()) {
    std::size_t room = kBodyBuffer - body_len_;
    // A body of exactly 2048 bytes still fits and stays buffered, so its length can be worked out
    // at the finish.
    if (bytes.size() <= room) {
      std::memcpy(body_ + body_len_, bytes.data(), bytes.size());
      body_len_ += bytes.size();
      break;
    }
    // With nothing buffered ahead of it, a long rest goes out uncopied. With 2000 bytes held and
    // 3000 written, 48 fill the buffer, 2048 are handed over, and the remaining 2952 come here.
    if (body_len_ == 0) {
      hand_over(bytes);
      break;
    }
    std::memcpy(body_ + body_len_, bytes.data(), room);
    body_len_ = kBodyBuffer;
    bytes.remove_prefix(room);
    hand_over({body_, kBodyBuffer});
    body_len_ = 0;
  }
  return n;
}

void ResponseWriter::hand_over(std::string_view piece) {
  if (!header_formed_) form_header(piece);
  frame_piece(extras().early, piece);
}

void ResponseWriter::frame_piece(io::Buffer& out, std::string_view piece) {
  // An empty piece must be skipped: a chunk of size zero would end the body early.
  if (framing_ == Framing::none || piece.empty()) return;
  if (framing_ == Framing::chunked) {
    // Chunk sizes are hexadecimal: 2048 bytes go out under "800".
    append_number(out, static_cast<std::int64_t>(piece.size()), 16);
    out.append("\r\n");
    out.append(piece);
    out.append("\r\n");
  } else {
    out.append(piece);
  }
}

bool ResponseWriter::length_mismatch() const {
  return !facts_.head() && declared_ != -1 && body_allowed(status_) && declared_ != written_;
}

// Decides everything about the header block that the first body piece fixes:
// length, persistence, content type and framing.
void ResponseWriter::form_header(std::string_view piece) {
  header_formed_ = true;
  const HeaderSet& h = snapshot();
  bool has_te = !h.get("Transfer-Encoding").empty();
  bool allowed = body_allowed(status_);
  bool head = facts_.head();

  // Once the handler has finished, the piece is the whole body and its size is the length. A HEAD
  // reply with nothing written gets none, as 0 would be a claim about the body a GET has.
  if (handler_finished_ && allowed && !has_te && !h.has("Content-Length") &&
      (!head || !piece.empty())) {
    declared_ = static_cast<std::int64_t>(piece.size());
    server_length_ = declared_;
  }

  // An HTTP/1.0 connection can stay open only if the client can tell where the reply ends without
  // a close; otherwise the next branch closes it.
  if (facts_.keep_alive_10() && !facts_.framing_doubtful() &&
      (head || declared_ != -1 || !allowed)) {
    if (!h.has("Connection")) server_connection_ = "keep-alive";
  } else if (!facts_.at_least_11() || facts_.close_wanted() || facts_.framing_doubtful()) {
    close_after_reply_ = true;
  }
  if (h.get("Connection") == "close") close_after_reply_ = true;

  if (allowed && !h.has("Content-Type") && h.get("Content-Encoding").empty() && !has_te &&
      !piece.empty()) {
    server_type_ = types_(piece);
  }

  // The order matters: a HEAD reply may have a declared length and still must send no body.
  if (head || !allowed) {
    framing_ = Framing::none;
  } else if (declared_ != -1) {
    framing_ = Framing::length;
  } else if (facts_.at_least_11()) {
    framing_ = Framing::chunked;
  } else {
    framing_ = Framing::close_delimited;
    close_after_reply_ = true;
  }
}

void ResponseWriter::begin_finish() {
  // Set before `form_header`, which works out a length only when this is true.
  handler_finished_ = true;
  if (status_ == 0) write_header(200);
  if (!header_formed_) form_header({body_, body_len_});
}

void ResponseWriter::settle(bool body_too_large) {
  bool drop_connection = false;
  if (body_too_large) {
    // The handler's Connection line is dropped even if it says "close", because the server's own
    // replaces it.
    body_given_up_ = close_after_reply_ = true;
    drop_connection = true;
    server_connection_ = "close";
  }
  // A handler line that already lists "close" is left to speak for the reply.
  if (close_after_reply_ && !has_token(snapshot().get("Connection"), "close")) {
    drop_connection = true;
    if (facts_.at_least_11() || facts_.framing_doubtful()) server_connection_ = "close";
  }
  drop_connection_ = drop_connection;
}

void ResponseWriter::write_reply(io::Buffer& out, const DateCache& date) const {
  const HeaderSet& h = snapshot();
  // Handler lines, sorted by name; values of one name stay in order. A set
  // larger than its inline slots sorts in storage of its own.
  const HeaderSet::Field* inline_sorted[HeaderSet::kCapacity];
  // Allocates nothing unless the set outgrows the inline array.
  std::vector<const HeaderSet::Field*> spilled;
  const HeaderSet::Field** sorted = inline_sorted;
  if (h.size() > HeaderSet::kCapacity) {
    spilled.resize(h.size());
    sorted = spilled.data();
  }
  // The framing's own line stands for the handler's: a declared length or
  // a close ends the body, so no Transfer-Encoding; chunks carry their
  // lengths, so no Content-Length.
  bool drop_transfer_encoding = framing_ == Framing::length || framing_ == Framing::close_delimited;
  bool drop_content_length = framing_ == Framing::chunked;
  std::size_t n = 0;
  for (const auto& f : h) {
    if (drop_connection_ && f.name == "Connection") continue;
    if (drop_transfer_encoding && f.name == "Transfer-Encoding") continue;
    if (drop_content_length && f.name == "Content-Length") continue;
    sorted[n++] = &f;
  }
  // Stable: each line goes after those of its name already placed. An
  // insertion sort, moving pointers, for the few lines a handler sets; it
  // keeps std::stable_sort's merge code out of the static binary.
  auto by_name = [](const HeaderSet::Field* a, const HeaderSet::Field* b) {
    return a->name < b->name;
  };
  for (std::size_t i = 1; i < n; ++i) {
    const HeaderSet::Field* f = sorted[i];
    const HeaderSet::Field** at = std::upper_bound(sorted, sorted + i, f, by_name);
    // The ranges overlap, so the move runs from the back; it overwrites slot i, whose pointer `f`
    // still holds.
    std::move_backward(at, sorted + i, sorted + i + 1);
    *at = f;
  }

  write_block(
      out, Block{facts_.at_least_11(), status_, sorted, n,
                 h.has("Date") ? std::string_view{} : std::string_view{date.text, sizeof date.text},
                 server_length_, server_type_, server_connection_, framing_ == Framing::chunked,
                 early(), body()});
}

}  // namespace http
