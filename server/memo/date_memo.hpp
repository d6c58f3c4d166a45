// The Date text of the current second: most replies in a second share it.
#pragma once

#include <ctime>

#include "server/http/date.hpp"

namespace memo {

class DateMemo {
 public:
  // Off: the text is formed for every reply.
  bool enabled = true;

  const http::DateCache& now() {
    std::time_t second = std::time(nullptr);
    if (!enabled || second != date_.second) http::format_date(second, date_);
    return date_;
  }

 private:
  http::DateCache date_;
};

}  // namespace memo
