// The fixed replies to requests whose head failed, written as they are.
#pragma once

#include <string_view>

#include "server/parse.hpp"

namespace http {

std::string_view error_reply(HeadError error);

}  // namespace http
