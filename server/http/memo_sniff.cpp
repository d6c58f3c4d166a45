/*
 * Answers from the last remembered body when the bytes match, and otherwise runs the detector and
 * remembers short inputs.
 */
#include "server/http/memo_sniff.hpp"

#include <cstring>

#include "server/http/chars.hpp"
#include "server/http/sniff.hpp"

namespace http {

std::string_view SniffMemo::detect(std::string_view data) {
  // Cut before comparing, so the size and bytes compared are exactly those the detector sees.
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);
  if (enabled && valid_ && size_ == data.size() && same_bytes(bytes_, data.data(), data.size()))
    return type_;
  std::string_view type = detect_content_type(data);
  if (enabled && data.size() <= sizeof bytes_) {
    if (!data.empty()) std::memcpy(bytes_, data.data(), data.size());
    size_ = data.size();
    type_ = type;
    valid_ = true;
  }
  return type;
}

}  // namespace http
