// A loop's memos: what the connection layer may consult around the pure
// message rules so that a request repeating the one before costs less. Each is
// a plain object checked against the rule it stands in front of; each can be
// turned off, and the rules then run whole. One set per loop, held by its
// context (server/conn/loop_context.hpp): nothing here belongs to a thread.
#pragma once

#include "server/memo/date_memo.hpp"
#include "server/memo/parsed_head_cache.hpp"
#include "server/memo/repeat_reply_memo.hpp"
#include "server/memo/reply_head_memo.hpp"
#include "server/memo/route_memo.hpp"
#include "server/memo/sniff_memo.hpp"

namespace memo {

struct LoopMemo {
  ParsedHeadCache head;          // around the head parser
  RouteMemo route;               // around Router::route
  RepeatReplyMemo repeat_reply;  // around the whole finish of a plain reply
  ReplyHeadMemo reply_head;      // around ResponseWriter::write_reply
  SniffMemo sniff;               // the ResponseWriter's type detection
  DateMemo date;                 // the Date text of the current second

  void set_enabled(bool on) {
    head.enabled = route.enabled = repeat_reply.enabled = reply_head.enabled = sniff.enabled =
        date.enabled = on;
  }
};

}  // namespace memo
