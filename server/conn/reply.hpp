// The steps every reply takes once its head is read, resumable at the two
// that wait on the request body, and the one decision of what becomes of the
// connection after it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/conn/body.hpp"
#include "server/conn/transport.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/memo/loop_memo.hpp"

namespace conn {

// What becomes of the connection once a response is finished.
enum class AfterResponse : std::uint8_t { reuse, close_now, close_delayed };

// Where one request's reply stands in `finish`, and what the steps before
// found. The writer is apart: the handler gets it, and nothing it calls may
// reach this state, which for a request answered at once then stays in
// registers.
struct Reply {
  enum class Step : std::uint8_t {
    handler,  // run the handler, then drop the head's bytes
    frame,    // the reply is made (by the handler or the server): fix its framing
    write,    // the header block and the body go to the output
    decide,   // what becomes of the connection
    done,     // `after` holds it
  };

  // `body` is null for a request without one.
  Reply(const http::Request& request, std::size_t head_bytes, BodyState* request_body)
      : req(request), body(request_body), head_length(head_bytes) {}

  const http::Request& req;
  BodyState* body;
  std::size_t head_length;
  Step step = Step::handler;
  bool gated = false;        // the client holds its body back until told to continue
  bool refused = false;      // an expectation the server does not meet
  bool too_large = false;    // discard-before-reply gave the body up
  bool early_close = false;  // discard-after-reply stopped short
  AfterResponse after = AfterResponse::reuse;
};

// The body steps of a reply, the only steps that may wait.
enum class BodyWait : std::uint8_t { none, discard_before_reply, discard_after_reply };

// The one place that decides what becomes of the connection after a
// response: reused, closed now, or closed after a linger.
inline AfterResponse after_response(const http::ReplyOutcome& reply, bool write_failed,
                                    bool body_done, bool early_close, bool refused) {
  // A refused expectation closes at once, whatever became of its body.
  if (refused) return AfterResponse::close_now;
  if (!reply.closes && !reply.length_mismatch && !write_failed && !early_close && body_done)
    return AfterResponse::reuse;
  // A body given up, or stopped short, may still be on its way: the peer gets
  // the end of stream first and a moment to take the reply before the close.
  if (reply.body_given_up || early_close) return AfterResponse::close_delayed;
  return AfterResponse::close_now;
}

// The steps every reply takes, in this order; none of them waits. It returns
// at a body step, which waits: the caller takes it and calls again, and the
// finish carries on behind it. A request without a body never stops there,
// so it is answered without a coroutine. `run_handler(w, req)` runs the
// handler and says whether it gave a reply. Inlined, so that for a request
// answered at once the steps it skips, and the switch between steps, fold
// away.
template <io::Stream S, class RunHandler>
[[gnu::always_inline]] inline BodyWait finish(Transport<S>& t, http::ResponseWriter& w, Reply& r,
                                              RunHandler&& run_handler, memo::LoopMemo& memo) {
  using Step = Reply::Step;
  http::PlainReplyKey plain_key{};
  bool keep_reply = false;
  switch (r.step) {
    case Step::handler:
      if (!run_handler(w, r.req)) {
        // No reply: the connection closes, the other connections carry on.
        r.after = AfterResponse::close_now;
        r.step = Step::done;
        return BodyWait::none;
      }
      r.step = Step::frame;
      t.in().consume(r.head_length);
      // A plain reply to a request without a body: the same as the last one
      // framed for the same key, or framed and kept below.
      if (r.body == nullptr && memo.repeat_reply.enabled && w.plain()) {
        plain_key = w.plain_key();
        http::ReplyOutcome outcome;
        if (memo.repeat_reply.repeat(t.out(), plain_key, memo.date.now(), outcome)) {
          r.after = after_response(outcome, t.write_failed(), true, false, false);
          r.step = Step::done;
          return BodyWait::none;
        }
        keep_reply = true;
      }
      [[fallthrough]];
    case Step::frame:
      // Before the header block exists the unread request body is disposed
      // of: read and dropped when it is small enough, else given up.
      w.begin_finish();
      r.step = Step::write;
      if (r.body != nullptr && !r.body->done()) {
        if (r.gated) w.close_connection();
        if (!w.closes_connection()) return BodyWait::discard_before_reply;
      }
      [[fallthrough]];
    case Step::write: {
      w.settle(r.too_large);
      std::size_t from = t.out().size();
      memo.reply_head.write(t.out(), w, memo.date.now());
      if (keep_reply) memo.repeat_reply.keep(plain_key, t.out(), from, w.outcome());
      r.step = Step::decide;
      if (r.body != nullptr && !r.body->done() && !r.body->error)
        return BodyWait::discard_after_reply;
      [[fallthrough]];
    }
    case Step::decide:
      r.after = after_response(w.outcome(), t.write_failed(), r.body == nullptr || r.body->done(),
                               r.early_close, r.refused);
      r.step = Step::done;
      [[fallthrough]];
    case Step::done:
      break;
  }
  return BodyWait::none;
}

}  // namespace conn
