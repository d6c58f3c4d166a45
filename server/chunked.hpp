// Decoder for a chunked request body that the server reads only to discard.
// Pure: the connection feeds it buffered bytes and it reports how many it took.
#pragma once

#include <cstddef>
#include <cstdint>

namespace http {

class ChunkedDecoder {
 public:
  // A chunk-size line, or the trailer, must fit in the connection's read buffer.
  static constexpr std::size_t kMaxLine = 4096;

  enum class Status : std::uint8_t { need_more, done, failed };
  struct Result {
    Status status;
    std::size_t consumed;  // input bytes taken; the rest stays buffered
  };

  // Takes framing bytes and at most `max_data` data bytes from p[0, n). Data
  // bytes are counted in `data_bytes()`. `need_more` with less than all of the
  // input consumed means a line is incomplete, or `max_data` was reached.
  Result feed(const char* p, std::size_t n, std::uint64_t max_data);

  std::uint64_t data_bytes() const { return data_; }
  bool done() const { return state_ == State::done; }

 private:
  enum class State : std::uint8_t { size_line, data, data_end, trailer, done };
  State state_ = State::size_line;
  std::uint64_t chunk_left_ = 0;
  std::uint64_t data_ = 0;
};

}  // namespace http
