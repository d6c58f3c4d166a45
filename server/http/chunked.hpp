// Decoder for a chunked request body that the server reads only to discard.
// Pure: the connection feeds it buffered bytes and it reports how many it took.
//
// It follows the chunked coding of HTTP/1.1 byte by byte and keeps its place
// between feeds, so its verdict cannot depend on how a peer cut its bytes:
//
//   chunked-body = *chunk last-chunk trailer-section CRLF
//   chunk        = chunk-size [ chunk-ext ] CRLF chunk-data CRLF
//   chunk-size   = 1*HEXDIG                      (value below 2^63)
//   chunk-ext    = *( BWS ";" BWS token [ BWS "=" BWS ( token / quoted-string ) ] )
//   trailer-section = *( field-line CRLF )
//
// A trailer field line is a token name, ':' and a value of visible bytes,
// obs-text, spaces and tabs. A line starting with a space or tab continues
// the field line before it, as the head parser takes folded header lines:
// the two agree on what a field line is, and a fold can never pass for the
// empty line that ends the body.
//
// A body fails at the first byte that no valid body could have there, so a
// peer that sent a wrong byte is answered at once, never after more input that
// could not change the outcome. Only CRLF ends a line; a lone CR or LF fails.
#pragma once

#include <cstddef>
#include <cstdint>

namespace http {

class ChunkedDecoder {
 public:
  // A chunk-size line, or the whole trailer section, counted with its CRLF,
  // must fit in the connection's read buffer.
  static constexpr std::size_t kMaxLine = 4096;

  enum class Status : std::uint8_t { need_more, done, failed };
  struct Result {
    Status status;
    // Input bytes taken; the rest stays buffered. On `failed` the byte at
    // p[consumed] is the one that broke the body; on `done` the body ended
    // just before p[consumed].
    std::size_t consumed;
  };

  // Takes framing bytes and at most `max_data` data bytes in all (counted in
  // `data_bytes()`) from p[0, n). `need_more` with less than all of the input
  // consumed means `max_data` was reached.
  Result feed(const char* p, std::size_t n, std::uint64_t max_data);

  std::uint64_t data_bytes() const { return data_; }
  bool done() const { return state_ == State::done; }
  bool failed() const { return state_ == State::failed; }

 private:
  // Each state names the position just before the next byte. The order
  // matters: the states from `size_first` to `size_lf` read a size line, those
  // from `trailer_line` to `end_lf` the trailer section.
  enum class State : std::uint8_t {
    size_first,      // start of a chunk-size line
    size,            // within the hex digits
    ext_semicolon,   // BWS that only ";" may end
    ext_name_first,  // BWS after ";": an extension name must follow
    ext_name,
    ext_after_name,   // BWS after a name: "=" or ";"
    ext_value_first,  // BWS after "="
    ext_token,
    ext_quoted,
    ext_quoted_pair,  // after a backslash in a quoted string
    ext_after_quote,
    size_lf,  // CR seen at the end of a size line
    data,
    data_cr,
    data_lf,
    trailer_line,  // start of a trailer line, or of the final CRLF
    field_name,
    field_value,
    field_lf,
    end_lf,  // CR of the final CRLF seen
    done,
    failed,
  };

  State step(unsigned char c);

  State state_ = State::size_first;
  bool any_field_ = false;        // a trailer field line has been read
  std::uint32_t line_ = 0;        // bytes of the size line, or of the trailer
  std::uint64_t chunk_left_ = 0;  // chunk-size while reading it, then data left
  std::uint64_t data_ = 0;
};

}  // namespace http
