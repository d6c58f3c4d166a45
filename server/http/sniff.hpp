// Content-type detection from the first bytes of a body.
#pragma once

#include <cstddef>
#include <string_view>

namespace http {

inline constexpr std::size_t kSniffLength = 512;

// Looks at no more than the first kSniffLength bytes. Text without binary control
// bytes is "text/plain; charset=utf-8"; unknown data "application/octet-stream".
std::string_view detect_content_type(std::string_view data);

}  // namespace http
