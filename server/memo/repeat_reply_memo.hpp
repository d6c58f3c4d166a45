// The last plain reply a loop wrote whole, and what it followed from. A
// handler that writes the same short body to the same kind of request gets the
// same reply byte for byte but the Date, so a repeat copies the reply kept
// instead of framing it again: no header block is formed, no type detected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "server/http/date.hpp"
#include "server/http/response.hpp"
#include "server/io/buffer.hpp"

namespace memo {

class RepeatReplyMemo {
 public:
  // Off: keeps nothing, and every reply is framed.
  bool enabled = true;

  static constexpr std::size_t kMaxBody = 256;
  static constexpr std::size_t kCapacity = 512;

  // When `key` (of a plain writer) is the one kept, writes the kept reply
  // with `date` to `out`, sets `outcome` to the kept one and returns true.
  [[gnu::always_inline]] bool repeat(io::Buffer& out, const http::PlainReplyKey& key,
                                     const http::DateCache& date, http::ReplyOutcome& outcome) {
    if (!holds(key)) return false;
    // The kept reply carries the Date of its second, written anew once the
    // second has moved: most repeats copy it as it is.
    if (date.second != second_ && date_at_ != kNoDate) {
      std::memcpy(text_ + date_at_, date.text, sizeof date.text);
      second_ = date.second;
    }
    if (out.room() < size_) out.reserve(size_);
    std::memcpy(out.write_ptr(), text_, size_);
    out.commit(size_);
    outcome = outcome_;
    return true;
  }

  // Keeps the reply framed for `key`: the bytes of `out` from `from` on, all
  // of that reply, and how it ended its exchange.
  void keep(const http::PlainReplyKey& key, const io::Buffer& out, std::size_t from,
            const http::ReplyOutcome& outcome);

 private:
  static constexpr std::size_t kNoDate = SIZE_MAX;

  bool holds(const http::PlainReplyKey& key) const {
    return enabled && valid_ && facts_ == key.facts && status_ == key.status &&
           body_size_ == key.body.size() && std::memcmp(body_, key.body.data(), body_size_) == 0;
  }

  bool valid_ = false;
  std::uint8_t facts_ = 0;
  int status_ = 0;
  std::size_t body_size_ = 0;
  std::size_t size_ = 0;
  std::size_t date_at_ = kNoDate;  // where the Date text starts in `text_`
  std::time_t second_ = -1;        // the second of the Date in `text_`
  http::ReplyOutcome outcome_;
  char body_[kMaxBody];
  char text_[kCapacity];
};

}  // namespace memo
