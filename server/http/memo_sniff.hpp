// The last short body whose type was detected, and the type: the answer
// depends on the bytes alone, and a handler mostly writes the same short body
// again.
#pragma once

#include <cstddef>
#include <string_view>

namespace http {

class SniffMemo {
 public:
  // Off: keeps nothing, and every body is looked at.
  bool enabled = true;

  // `detect_content_type(data)`, from the memo when it holds these bytes.
  std::string_view detect(std::string_view data);

 private:
  std::size_t size_ = 0;
  bool valid_ = false;
  char bytes_[64];
  std::string_view type_;  // the sniffer's own constants
};

}  // namespace http
