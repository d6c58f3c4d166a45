// The last short body whose type was detected, and the type: the answer
// depends on the bytes alone, and a handler mostly writes the same short body
// again.
#pragma once

#include <cstddef>
#include <string_view>

#include "server/http/chars.hpp"
#include "server/http/sniff.hpp"

namespace memo {

class SniffMemo {
 public:
  // Off: keeps nothing, and every body is looked at.
  bool enabled = true;

  // `detect_content_type(data)`, from the memo when it holds these bytes.
  // Inline: asked of every reply with a body, through a writer's detection.
  std::string_view detect(std::string_view data) {
    if (data.size() > http::kSniffLength) data = data.substr(0, http::kSniffLength);
    if (enabled && valid_ && size_ == data.size() &&
        http::same_bytes(bytes_, data.data(), data.size()))
      return type_;
    return detect_and_keep(data);
  }
  // This memo as a response writer's detection.
  http::TypeDetection detection() {
    return {[](void* memo, std::string_view data) {
              return static_cast<SniffMemo*>(memo)->detect(data);
            },
            this};
  }

 private:
  std::string_view detect_and_keep(std::string_view data);

  std::size_t size_ = 0;
  bool valid_ = false;
  char bytes_[64];
  std::string_view type_;  // the sniffer's own constants
};

}  // namespace memo
