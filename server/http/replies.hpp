// The server's own replies: the fixed ones to requests whose head failed,
// written as they are, and those the router gives as handlers would.
#pragma once

#include <cstddef>
#include <string_view>

#include "server/http/parse.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

namespace http {

std::string_view error_reply(HeadError error);

// Replies that behave as handlers.
void not_found(ResponseWriter& w, const Request& req);
void redirect(ResponseWriter& w, const Request& req, std::string_view target);
// OPTIONS "*": `body_too_large` when the request body had more than 4096 bytes.
void server_options(ResponseWriter& w, bool body_too_large);
// Asked of every request: a test of the target's length first, not a call.
[[gnu::always_inline]] inline bool is_server_options(const Request& req) {
  return req.target.size() == 1 && req.target[0] == '*' && req.method == "OPTIONS";
}
inline constexpr std::size_t kOptionsBodyLimit = 4096;
// The "*" target of any method but OPTIONS.
void star_reply(ResponseWriter& w, const Request& req);

}  // namespace http
