// The request-target forms (origin, absolute, authority, asterisk): which are
// acceptable and what parts each gives the request.
#pragma once

#include <cstddef>
#include <string_view>

#include "server/http/request.hpp"

namespace http {

// Checks a request-target and fills the target parts of `req`. False when the
// target is of no acceptable form or holds a control byte or a bad escape.
bool parse_target(std::string_view method, std::string_view target, Request& req);

// The rest of `parse_target` once one pass over a non-empty target without
// control bytes has found its first '?' (`query_at`, npos for none) and
// whether the part before it holds a '%'. The head parser's one-pass scan of
// the request line finds both on its way.
bool parse_scanned_target(std::string_view method, std::string_view target, std::size_t query_at,
                          bool escape, Request& req);

}  // namespace http
