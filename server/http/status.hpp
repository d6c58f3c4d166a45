// Status codes: the reason phrase of each and whether a reply may carry a body.
#pragma once

#include <string_view>

namespace http {

std::string_view status_text(int code);  // empty for a code not in the table
inline bool body_allowed(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

}  // namespace http
