// The Date line's value.
#pragma once

#include <ctime>
#include <string_view>

namespace http {

struct DateCache {
  std::time_t second = -1;
  char text[29];
};

// This thread's Date text, made again when the second has changed.
const DateCache& date_now();

// The current time as an HTTP date, formatted once per second per thread.
std::string_view http_date();

}  // namespace http
