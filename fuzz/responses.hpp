// Checks that a connection's output is a sequence of well-formed HTTP/1.x
// responses, each framed so a client can find where it ends.
#pragma once

#include <string_view>

namespace fuzz {

struct Responses {
  int count = 0;
  int last_status = 0;
  bool last_fixed_error = false;  // the last one is a malformed-request reply
  bool last_closes = false;       // the last one carries "Connection: close"
  std::string_view last;          // the bytes of the last response
};

// Aborts, saying why, unless `out` parses as whole responses to its end.
Responses check_responses(std::string_view out);

}  // namespace fuzz
