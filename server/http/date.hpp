// The Date line's value: the time in UTC as an HTTP date, IMF-fixdate.
#pragma once

#include <ctime>
#include <string_view>

namespace http {

// A second and its text.
struct DateCache {
  std::time_t second = -1;
  char text[29];
  std::string_view view() const { return {text, sizeof text}; }
};

// `date` for the second `now`.
void format_date(std::time_t now, DateCache& date);

}  // namespace http
