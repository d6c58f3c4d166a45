// A request that heads are taken into one after another, and which head of
// the head cache filled it last: that head again, taken into it, moves only
// the views (memo::ParsedHeadCache::take).
#pragma once

#include <cstdint>

#include "server/http/request.hpp"

namespace conn {

struct FilledRequest {
  http::Request req;
  std::uint64_t filled = 0;  // 0: none, or the parser filled it
};

}  // namespace conn
