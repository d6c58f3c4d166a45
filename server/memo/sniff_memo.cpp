/*
 * Detects the type on a miss and keeps it with a copy of the bytes.
 */
#include "server/memo/sniff_memo.hpp"

#include <cstring>

#include "server/http/chars.hpp"
#include "server/http/sniff.hpp"

namespace memo {

std::string_view SniffMemo::detect_and_keep(std::string_view data) {
  std::string_view type = http::detect_content_type(data);
  // A 65-byte body is detected but leaves the earlier entry in place.
  if (enabled && data.size() <= sizeof bytes_) {
    if (!data.empty()) std::memcpy(bytes_, data.data(), data.size());
    size_ = data.size();
    type_ = type;
    valid_ = true;
  }
  return type;
}

}  // namespace memo
