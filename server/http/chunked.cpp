/*
 * Walks chunked framing one byte at a time and skips chunk data in bulk. feed() owns the loop: it
 * asks step() for the state after each framing byte, applies the line bound, and only then stores
 * the state and moves on. step() itself changes only chunk_left_ and any_field_. Everything a
 * later feed needs is in the members, so input may be cut anywhere, even between CR and LF.
 */
#include "server/http/chunked.hpp"

#include <algorithm>
#include <array>

#include "server/http/chars.hpp"

namespace http {
namespace {

constexpr std::uint64_t kMaxChunkSize = (std::uint64_t{1} << 63) - 1;

// Bits, since one byte can be in several classes: a letter has all three, a double quote only
// kText, a carriage return none.
enum : std::uint8_t {
  kTok = 1,     // tchar
  kQdtext = 2,  // HTAB, SP, VCHAR but '"' and '\\', obs-text
  kText = 4,    // HTAB, SP, VCHAR, obs-text: a field value, a quoted pair's second byte
};

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> t{};
  // Counting in int reaches 0x80 to 0xff as positive values, so those bytes become text.
  for (int c = 0; c < 256; ++c) {
    bool text = c == '\t' || (c >= 0x20 && c != 0x7f);
    if (text) t[c] |= kText;
    if (text && c != '"' && c != '\\') t[c] |= kQdtext;
    if (kToken[c]) t[c] |= kTok;
  }
  return t;
}
constexpr auto kClass = make_classes();

}  // namespace

// The state after byte `c`, or `failed` when no valid body has `c` here.
ChunkedDecoder::State ChunkedDecoder::step(unsigned char c) {
  const std::uint8_t cls = kClass[c];
  const bool blank = c == ' ' || c == '\t';
  switch (state_) {
    case State::size_first: {
      int h = hex_value(c);
      // At least one digit is required, so an empty size line fails here.
      if (h < 0) return State::failed;
      chunk_left_ = static_cast<std::uint64_t>(h);
      return State::size;
    }
    case State::size: {
      if (int h = hex_value(c); h >= 0) {
        // Leading zeros are fine in any number: the value is bounded, not
        // the digit count.
        if (chunk_left_ > (kMaxChunkSize >> 4)) return State::failed;
        // The check above keeps the old value at or below 2^59 - 1, so the result is at most 2^63
        // - 1. The shift clears four low bits for the digit: "1a" gives 1, then 16 | 10 = 26.
        chunk_left_ = (chunk_left_ << 4) | static_cast<std::uint64_t>(h);
        return State::size;
      }
      if (blank) return State::ext_semicolon;
      if (c == ';') return State::ext_name_first;
      if (c == '\r') return State::size_lf;
      return State::failed;
    }
    // No CR is accepted here, so blanks between the size and the line end fail the body.
    case State::ext_semicolon:
      if (blank) return State::ext_semicolon;
      if (c == ';') return State::ext_name_first;
      return State::failed;
    case State::ext_name_first:
      if (blank) return State::ext_name_first;
      if (cls & kTok) return State::ext_name;
      return State::failed;
    case State::ext_name:
      if (cls & kTok) return State::ext_name;
      if (blank) return State::ext_after_name;
      if (c == '=') return State::ext_value_first;
      if (c == ';') return State::ext_name_first;
      if (c == '\r') return State::size_lf;
      return State::failed;
    case State::ext_after_name:
      if (blank) return State::ext_after_name;
      if (c == '=') return State::ext_value_first;
      if (c == ';') return State::ext_name_first;
      return State::failed;
    case State::ext_value_first:
      if (blank) return State::ext_value_first;
      if (cls & kTok) return State::ext_token;
      if (c == '"') return State::ext_quoted;
      return State::failed;
    case State::ext_token:
      if (cls & kTok) return State::ext_token;
      if (blank) return State::ext_semicolon;
      if (c == ';') return State::ext_name_first;
      if (c == '\r') return State::size_lf;
      return State::failed;
    case State::ext_quoted:
      if (c == '"') return State::ext_after_quote;
      if (c == '\\') return State::ext_quoted_pair;
      if (cls & kQdtext) return State::ext_quoted;
      return State::failed;
    // The escaped byte may be a quote or a backslash, which is why this tests kText and not
    // kQdtext.
    case State::ext_quoted_pair:
      return (cls & kText) ? State::ext_quoted : State::failed;
    case State::ext_after_quote:
      if (blank) return State::ext_semicolon;
      if (c == ';') return State::ext_name_first;
      if (c == '\r') return State::size_lf;
      return State::failed;
    case State::size_lf:
      if (c != '\n') return State::failed;
      // The value decides, so "000" is the last chunk as much as "0".
      return chunk_left_ == 0 ? State::trailer_line : State::data;
    case State::data_cr:
      return c == '\r' ? State::data_lf : State::failed;
    case State::data_lf:
      return c == '\n' ? State::size_first : State::failed;
    case State::trailer_line:
      if (c == '\r') return State::end_lf;
      if (cls & kTok) return State::field_name;
      // A line starting with a blank continues the field line before it, as
      // in the head; there must be one.
      if (blank && any_field_) return State::field_value;
      return State::failed;
    case State::field_name:
      if (cls & kTok) return State::field_name;
      if (c == ':') return State::field_value;
      return State::failed;
    case State::field_value:
      if (cls & kText) return State::field_value;
      if (c == '\r') return State::field_lf;
      return State::failed;
    case State::field_lf:
      if (c != '\n') return State::failed;
      // Set only once the line has ended, so the first trailer line cannot itself be a fold.
      any_field_ = true;
      return State::trailer_line;
    case State::end_lf:
      return c == '\n' ? State::done : State::failed;
    // feed() deals with these three before it calls step().
    case State::data:
    case State::done:
    case State::failed:
      break;
  }
  return State::failed;
}

ChunkedDecoder::Result ChunkedDecoder::feed(const char* p, std::size_t n, std::uint64_t max_data) {
  std::size_t pos = 0;
  while (pos < n) {
    switch (state_) {
      case State::done:
        return {Status::done, pos};
      case State::failed:
        return {Status::failed, pos};
      case State::data: {
        // Stops at zero, so a max_data lower than in an earlier call cannot wrap around.
        std::uint64_t room = max_data > data_ ? max_data - data_ : 0;
        std::uint64_t take = std::min<std::uint64_t>({chunk_left_, n - pos, room});
        // Input remains and chunk_left_ is above zero in this state, so zero here means the data
        // limit is reached.
        if (take == 0) return {Status::need_more, pos};
        pos += static_cast<std::size_t>(take);
        data_ += take;
        chunk_left_ -= take;
        // With 10 bytes left and 4 in the input, 6 remain and the state stays `data` for the next
        // feed.
        if (chunk_left_ == 0) state_ = State::data_cr;
        continue;
      }
      default:
        break;
    }
    // Kept because the bound depends on the state that read the byte, not on the one it leads to.
    const State at = state_;
    State next = step(static_cast<unsigned char>(p[pos]));
    // The size line and the trailer section are bounded with their CRLF: a
    // byte that fills the bound without ending them leaves no valid body.
    bool bounded = at <= State::size_lf || (at >= State::trailer_line && at <= State::end_lf);
    if (bounded && next != State::failed) {
      bool ends = at == State::size_lf || at == State::end_lf;
      // The 4096th byte is accepted only if it is the closing line feed.
      if (++line_ >= kMaxLine && !ends) next = State::failed;
      if (ends) line_ = 0;
    }
    if (next == State::failed) {
      // pos is not advanced, so the result points at the offending byte, and later feeds fail at
      // once.
      state_ = State::failed;
      return {Status::failed, pos};
    }
    ++pos;
    state_ = next;
    // Returns before touching what follows the body, which stays with the caller.
    if (state_ == State::done) return {Status::done, pos};
  }
  // Reached in a final state only when n is 0, as the loop returns otherwise.
  if (state_ == State::done) return {Status::done, pos};
  if (state_ == State::failed) return {Status::failed, pos};
  return {Status::need_more, pos};
}

}  // namespace http
