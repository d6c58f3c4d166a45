// A loop's memos: what the connection layer may consult around the pure
// message rules so that a request repeating the one before costs less. Each is
// a plain object checked against the rule it stands in front of; each can be
// turned off, and the rules then run whole.
#pragma once

#include "server/http/memo_route.hpp"
#include "server/http/memo_sniff.hpp"
#include "server/memo/memo_reply_head.hpp"
#include "server/memo/parsed_head_cache.hpp"

namespace http {

struct LoopMemo {
  ParsedHeadCache head;      // around the head parser
  RouteMemo route;           // given to Router::dispatch
  ReplyHeadMemo reply_head;  // around ResponseWriter::write_reply
  SniffMemo sniff;           // given to the ResponseWriter

  void set_enabled(bool on) {
    head.enabled = route.enabled = reply_head.enabled = sniff.enabled = on;
  }
};

// This thread's memos: what the calls without a memo argument use
// (parsed_head_cache(), ResponseWriter(req), end_finish, dispatch(w, req)).
LoopMemo& this_loop_memo();

}  // namespace http
