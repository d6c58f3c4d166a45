// Content-type detection from the first bytes of a body.
#pragma once

#include <cstddef>
#include <string_view>

namespace http {

inline constexpr std::size_t kSniffLength = 512;

// Looks at no more than the first kSniffLength bytes. Text without binary control
// bytes is "text/plain; charset=utf-8"; unknown data "application/octet-stream".
std::string_view detect_content_type(std::string_view data);

// How a response writer learns a body's type: `detect_content_type` itself
// (no `detect`), or something that gives the same answer for the same bytes.
struct TypeDetection {
  std::string_view (*detect)(void* context, std::string_view data) = nullptr;
  void* context = nullptr;
  std::string_view operator()(std::string_view data) const {
    return detect != nullptr ? detect(context, data) : detect_content_type(data);
  }
};

}  // namespace http
