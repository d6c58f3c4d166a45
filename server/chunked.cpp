/*
 * Steps through a chunked body as a state machine: size line, data, the CRLF after it, and round
 * again until a zero size leads to the trailer. State and counts persist between calls, so input
 * may arrive in pieces, but incomplete framing is left unconsumed and must be offered again with
 * more bytes behind it.
 */
#include "server/chunked.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "server/chars.hpp"

namespace http {
namespace {

bool parse_chunk_size(std::string_view line, std::uint64_t& size) {
  line = line.substr(0, line.find_last_not_of(" \t\r\n") + 1);
  line = line.substr(0, line.find(';'));  // extensions are ignored
  // Sixteen hex digits fill exactly 64 bits, so this limit keeps the shift below from losing any.
  // "1a;x=1\r" is cut to "1a", giving 1, then 1 << 4 | 10 = 26. A blank line trims to nothing and
  // is refused.
  if (line.empty() || line.size() > 16) return false;
  std::uint64_t n = 0;
  for (char c : line) {
    int h = hex_value(static_cast<unsigned char>(c));
    if (h < 0) return false;
    n = (n << 4) | static_cast<std::uint64_t>(h);
  }
  size = n;
  return true;
}

// Validates trailer field lines; `lines` ends with its empty line.
bool valid_trailer(std::string_view lines) {
  bool first = true;
  while (!lines.empty()) {
    auto lf = lines.find('\n');
    std::string_view line = lines.substr(0, lf);
    lines.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return true;
    // A line that starts with a blank continues the field before it, so it cannot come first.
    if (line[0] == ' ' || line[0] == '\t') {
      if (first) return false;
      continue;
    }
    first = false;
    auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    for (char c : line.substr(0, colon)) {
      if (!is_token_char(static_cast<unsigned char>(c))) return false;
    }
    for (char c : line.substr(colon + 1)) {
      auto b = static_cast<unsigned char>(c);
      if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
    }
  }
  return true;
}

}  // namespace

ChunkedDecoder::Result ChunkedDecoder::feed(const char* p, std::size_t n, std::uint64_t max_data) {
  std::size_t pos = 0;
  auto need_more = [&] { return Result{Status::need_more, pos}; };
  auto failed = [&] { return Result{Status::failed, pos}; };
  while (true) {
    switch (state_) {
      case State::size_line: {
        auto* lf = static_cast<const char*>(std::memchr(p + pos, '\n', n - pos));
        // Once kMaxLine bytes hold no line feed, the line is too long whatever follows.
        if (lf == nullptr) return n - pos >= kMaxLine ? failed() : need_more();
        std::size_t end = static_cast<std::size_t>(lf - p);
        if (end + 1 - pos > kMaxLine) return failed();
        std::uint64_t size = 0;
        if (!parse_chunk_size(std::string_view(p + pos, end - pos), size)) return failed();
        pos = end + 1;
        chunk_left_ = size;
        state_ = size == 0 ? State::trailer : State::data;
        break;
      }
      case State::data: {
        // max_data bounds the running total, not this call: with data_ 4, max_data 10 and
        // chunk_left_ 8, 6 bytes are taken and 2 remain.
        std::uint64_t room = max_data > data_ ? max_data - data_ : 0;
        std::uint64_t take = std::min<std::uint64_t>({chunk_left_, n - pos, room});
        pos += take;
        data_ += take;
        chunk_left_ -= take;
        if (chunk_left_ > 0) return need_more();
        state_ = State::data_end;
        break;
      }
      case State::data_end:
        // Both bytes must be present before either is taken, so a lone CR stays buffered.
        if (n - pos < 2) return need_more();
        if (p[pos] != '\r' || p[pos + 1] != '\n') return failed();
        pos += 2;
        state_ = State::size_line;
        break;
      case State::trailer: {
        if (n - pos < 2) return need_more();
        if (p[pos] == '\r' && p[pos + 1] == '\n') {
          pos += 2;
          state_ = State::done;
          return {Status::done, pos};
        }
        // Fields follow: their end must be in sight within the read buffer.
        std::string_view window(p + pos, std::min(n - pos, kMaxLine));
        auto end = window.find("\r\n\r\n");
        if (end == std::string_view::npos) return n - pos >= kMaxLine ? failed() : need_more();
        std::string_view fields = window.substr(0, end + 4);
        // The fields end at their first empty line, which may come earlier.
        std::size_t used = 0;
        // A bare line feed also ends a line: for "A: b\n\nX\r\n\r\n" used stops at 6 and X stays
        // in the input. The closing CRLFCRLF guarantees that an empty line is found.
        while (true) {
          auto lf = fields.find('\n', used);
          std::string_view line = fields.substr(used, lf - used);
          used = lf + 1;
          if (line.empty() || line == "\r") break;
        }
        if (!valid_trailer(fields.substr(0, used))) return failed();
        pos += used;
        state_ = State::done;
        return {Status::done, pos};
      }
      case State::done:
        return {Status::done, pos};
    }
  }
}

}  // namespace http
