// The one place that holds per-thread memos, and the calls that use them
// without being given any.
#include "server/memo/memo_loop.hpp"

#include <type_traits>

#include "server/http/response.hpp"
#include "server/http/router.hpp"

namespace http {

// So the thread's memos need neither a guard on each use nor a destructor run
// at thread exit.
static_assert(std::is_trivially_destructible_v<LoopMemo>);

LoopMemo& this_loop_memo() {
  thread_local LoopMemo memo;
  return memo;
}

ParsedHeadCache& parsed_head_cache() {
  return this_loop_memo().head;
}

ResponseWriter::ResponseWriter(const Request& req) : ResponseWriter(req, &this_loop_memo().sniff) {}

void ResponseWriter::end_finish(Buffer& out, bool body_too_large) {
  settle(body_too_large);
  this_loop_memo().reply_head.write(out, *this);
}

void Router::dispatch(ResponseWriter& w, const Request& req) const {
  dispatch(w, req, &this_loop_memo().route);
}

}  // namespace http
