// Content-type detection from the first bytes of a body.
#pragma once

#include <string_view>

namespace http {

// Looks at no more than the first 512 bytes. Text without binary control
// bytes is "text/plain; charset=utf-8"; unknown data "application/octet-stream".
std::string_view detect_content_type(std::string_view data);

}  // namespace http
