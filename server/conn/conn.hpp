// The connection rules: read a head (head_reader.hpp), answer it (the Expect
// rules, dispatch and finish), dispose of request bodies nobody read, and
// decide whether the connection carries on. The loop's caches, when given,
// are consulted here around the pure message rules, never inside them.
//
// They are written against a `Stream` (see stream.hpp) and reach it only
// through their `Transport`, so the same rules run over a socket on an event
// loop (`EpollStream`, `UringStream`) and over memory in tests and fuzzing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <new>

#include "server/conn/head_reader.hpp"
#include "server/conn/loop_context.hpp"
#include "server/conn/transport.hpp"
#include "server/http/chars.hpp"
#include "server/http/chunked.hpp"
#include "server/http/replies.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"
#include "server/io/buffer.hpp"
#include "server/io/log.hpp"
#include "server/io/stream.hpp"
#include "server/io/task.hpp"
#include "server/memo/loop_memo.hpp"

namespace http {

inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// Bytes a request line and header block may take from the socket.
inline constexpr std::size_t kHeadBudget = kMaxHeaderBytes + 4096;
// Request bodies nobody reads are discarded up to this many bytes.
inline constexpr std::uint64_t kBodyDiscardLimit = 256 << 10;
// Pipelined responses are gathered into one write up to about this size:
// what the output block holds with room for one more reply, so that a peer
// that does not read holds that block and no more (see kServingBytes).
inline constexpr std::size_t kGatherLimit = BlockPool::kBlockSize - 512;

enum class BodyStatus : std::uint8_t { ended, limit, error };

// A request body as the server reads it: only to discard it.
struct BodyState {
  BodyKind kind = BodyKind::none;
  std::uint64_t remaining = 0;  // for BodyKind::length
  ChunkedDecoder chunked;
  bool error = false;

  explicit BodyState(const Request& req) : kind(req.body) {
    if (kind == BodyKind::length) remaining = static_cast<std::uint64_t>(req.content_length);
  }
  bool done() const {
    if (kind == BodyKind::length) return remaining == 0;
    if (kind == BodyKind::chunked) return chunked.done();
    return true;
  }
};

// What becomes of the connection once a response is finished.
enum class AfterResponse : std::uint8_t { reuse, close_now, close_delayed };

// Where one request's reply stands in `Connection::finish`, and what the
// steps before found. The writer is apart: the handler gets it, and nothing
// it calls may reach this state, which for `respond_now` then stays in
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
  Reply(const Request& request, std::size_t head_bytes, BodyState* request_body)
      : req(request), body(request_body), head_length(head_bytes) {}

  const Request& req;
  BodyState* body;
  std::size_t head_length;
  Step step = Step::handler;
  bool gated = false;        // the client holds its body back until told to continue
  bool refused = false;      // an expectation the server does not meet
  bool too_large = false;    // discard-before-reply gave the body up
  bool early_close = false;  // drain-after-reply stopped short
  AfterResponse after = AfterResponse::reuse;
};

// The body steps of a reply, the only steps that may wait.
enum class BodyWait : std::uint8_t { none, discard_before_reply, drain_after_reply };

// Lifetimes: every `Task` here is lazy and awaited where it is created, so the
// caller's frame, and everything its reference parameters point into, stays
// suspended and alive until the task has ended.
template <Stream S>
class Connection {
 public:
  // `context`: what the loop's connections share. Its router dispatches
  // every request; its memory share counts the connection's buffers, which
  // wait for it (memory_share.hpp); its memos are consulted around the
  // message rules (the head cache, the route, reply-head, content-type and
  // Date memos), and with them turned off (`LoopMemo::set_enabled`) every
  // request runs the rules whole.
  Connection(S& io, LoopContext& context)
      : t_(io, &context.memory), router_(context.router), memo_(context.memos) {}

  // Serves requests until the connection closes. The caller keeps `io` and this
  // object alive until the returned task completes.
  Task<void> run();

  // True when the connection ended because the peer closed between requests:
  // everything it sent was answered and the connection would have carried on.
  bool ended_idle() const { return ended_idle_; }

 private:
  // How `serve` stopped: the connection is idle, or closed, or has no room
  // in the loop's memory share to read its next request into.
  enum class Pause : std::uint8_t { idle, closed, no_room };
  Task<Pause> serve();
  Task<BodyStatus> discard(BodyState& body, std::uint64_t limit, std::uint64_t& count);
  Task<AfterResponse> exchange(Request& req, std::size_t head_length);
  // Whether `respond_now` may take the request: no body and no expectation,
  // so nothing between the head and the reply can wait.
  static bool answerable_now(const Request& req) {
    return !req.has_expect && !req.has_body() && !is_server_options(req);
  }
  AfterResponse respond_now(const Request& req, std::size_t head_length);
  // Inlined, so that for `respond_now` the steps a request without a body
  // skips, and the switch between steps, fold away.
  [[gnu::always_inline]] BodyWait finish(ResponseWriter& w, Reply& r);
  bool run_handler(ResponseWriter& w, const Request& req);
  Task<bool> discard_before_reply(ResponseWriter& w, BodyState& body);
  Task<bool> drain_after_reply(BodyState& body, const Request& req);
  AfterResponse after_response(const ResponseWriter& w, bool body_done, bool early_close,
                               bool refused) const;

  Transport<S> t_;
  const Router& router_;
  LoopMemo& memo_;
  bool last_was_post_ = false;
  bool ended_idle_ = false;
};

// Reads and drops body bytes until the body ends, `limit` bytes have been
// dropped in this call (counted in `count`), or reading fails.
template <Stream S>
Task<BodyStatus> Connection<S>::discard(BodyState& body, std::uint64_t limit,
                                        std::uint64_t& count) {
  Buffer& in = t_.in();
  while (true) {
    if (body.error) co_return BodyStatus::error;
    if (count >= limit) co_return BodyStatus::limit;
    if (body.done()) co_return BodyStatus::ended;
    if (!in.empty()) {
      if (body.kind == BodyKind::length) {
        std::uint64_t take = std::min<std::uint64_t>({body.remaining, in.size(), limit - count});
        in.consume(static_cast<std::size_t>(take));
        body.remaining -= take;
        count += take;
        continue;
      }
      std::uint64_t before = body.chunked.data_bytes();
      auto r = body.chunked.feed(in.data(), in.size(), before + (limit - count));
      in.consume(r.consumed);
      count += body.chunked.data_bytes() - before;
      if (r.status == ChunkedDecoder::Status::failed) body.error = true;
      if (r.status != ChunkedDecoder::Status::need_more || r.consumed > 0) continue;
      if (count >= limit) continue;
    }
    // The decoder needs more than is buffered (or nothing is buffered).
    if (co_await t_.fill() <= 0) body.error = true;
  }
}

// ---- the loop -------------------------------------------------------------

// Between requests a connection holds only this frame and its own object:
// `serve`, whose frame carries the request and its parser, has ended.
template <Stream S>
Task<void> Connection<S>::run() {
  bool woken = false;  // by input, from an idle wait
  while (true) {
    // Not `while (co_await ...)`: g++ 12 miscompiles a co_await in a loop
    // condition.
    Pause pause = co_await serve();
    if (pause == Pause::closed) co_return;
    if (pause == Pause::no_room && woken) {
      // Its input has come: it waits for the room, reading nothing. A new
      // connection, of which nothing has been read, waits idle first, as if
      // nothing had come yet, and may give way to others meanwhile.
      co_await t_.wait_room();
      continue;
    }
    // Idle, no byte of a next request read: a loop short of memory may close
    // it, as a server may close an idle persistent connection, to make room
    // for peers waiting to connect.
    bool shed = co_await t_.stream().wait_idle();
    if (shed) {
      co_await t_.close_now();
      co_return;
    }
    woken = true;
  }
}

// Serves requests until the connection is idle (nothing buffered, output
// flushed, nothing to read) or closed.
template <Stream S>
Task<typename Connection<S>::Pause> Connection<S>::serve() {
  Buffer& in = t_.in();
  HeadReader<S> heads(t_, memo_.head);
  while (true) {
    t_.limit_reads(kHeadBudget);
    if (in.empty()) {
      if (!t_.out().empty() && !t_.try_flush()) co_await t_.flush();
      long n = t_.read_now();
      if (n == S::kAgain || n == Transport<S>::kNoRoom)
        co_return n == S::kAgain ? Pause::idle : Pause::no_room;
      if (n <= 0) {
        ended_idle_ = n == 0;
        co_await t_.close_now();
        co_return Pause::closed;
      }
      if (t_.should_yield()) co_await t_.stream().yield();
    }

    // Tolerance for clients that end a POST body with an extra line break.
    if (last_was_post_) {
      while (in.size() < 4 && !t_.input_ended()) {
        if (co_await t_.fill() <= 0) break;
      }
      std::size_t skip = 0;
      while (skip < in.size() && skip < 4 && (in.data()[skip] == '\r' || in.data()[skip] == '\n'))
        ++skip;
      in.consume(skip);
    }

    Request req;
    std::size_t head_length = heads.take(req);
    if (head_length == 0) {
      head_length = co_await heads.read_rest(req);
      if (head_length == 0) {
        ended_idle_ = heads.ended_idle();
        co_return Pause::closed;
      }
    }
    t_.unlimit_reads();
    last_was_post_ = req.method == "POST";
    AfterResponse after;
    if (answerable_now(req)) {
      // Most requests: answered without a coroutine of their own.
      after = respond_now(req, head_length);
    } else {
      after = co_await exchange(req, head_length);
    }
    if (after == AfterResponse::reuse && t_.out().size() >= kGatherLimit && !co_await t_.flush())
      after = AfterResponse::close_now;
    if (after == AfterResponse::reuse) continue;
    if (after == AfterResponse::close_delayed) {
      co_await t_.close_delayed();
    } else {
      co_await t_.close_now();
    }
    co_return Pause::closed;
  }
}

// A request that `answerable_now` lets through: `finish` runs through in one
// call, since without a body it has nothing to wait for.
template <Stream S>
AfterResponse Connection<S>::respond_now(const Request& req, std::size_t head_length) {
  ResponseWriter w(req, memo_.sniff.detection());
  Reply r(req, head_length, nullptr);
  finish(w, r);
  return r.after;
}

// One request after its head: the Expect rules and the server's own OPTIONS
// reply, then the finish and its body steps.
template <Stream S>
Task<AfterResponse> Connection<S>::exchange(Request& req, std::size_t head_length) {
  BodyState body(req);
  ResponseWriter w(req, memo_.sniff.detection());  // takes what it needs before the head's bytes go
  Reply r(req, head_length, &body);
  if (req.has_expect) {
    if (has_token(req.expect, "100-continue")) {
      r.gated = req.at_least_11() && req.has_body();
    } else {
      r.refused = !req.expect.empty();
    }
  }

  if (r.refused) {
    t_.in().consume(head_length);
    w.header().set("Connection", "close");
    w.write_header(417);
    r.step = Reply::Step::frame;
  } else if (is_server_options(req)) {
    t_.in().consume(head_length);
    bool too_large = false;
    if (req.has_body()) {
      // Reading a body the client holds back until told to continue.
      if (r.gated) {
        t_.out().append("HTTP/1.1 100 Continue\r\n\r\n");
        co_await t_.flush();
      }
      std::uint64_t count = 0;
      too_large = co_await discard(body, kOptionsBodyLimit + 1, count) == BodyStatus::limit;
    }
    server_options(w, too_large);
    r.step = Reply::Step::frame;
  }

  for (BodyWait wait = finish(w, r); wait != BodyWait::none; wait = finish(w, r)) {
    if (wait == BodyWait::discard_before_reply) {
      r.too_large = co_await discard_before_reply(w, body);
    } else {
      r.early_close = co_await drain_after_reply(body, req);
    }
  }
  co_return r.after;
}

// The steps every reply takes, in this order, for either path; none of them
// waits. It returns at a body step, which waits: the caller takes it and calls
// again, and the finish carries on behind it. A request without a body never
// stops there, so it is answered without a coroutine.
template <Stream S>
inline BodyWait Connection<S>::finish(ResponseWriter& w, Reply& r) {
  using Step = Reply::Step;
  switch (r.step) {
    case Step::handler:
      if (!run_handler(w, r.req)) {
        // No reply: the connection closes, the other connections carry on.
        r.after = AfterResponse::close_now;
        r.step = Step::done;
        return BodyWait::none;
      }
      r.step = Step::frame;
      t_.in().consume(r.head_length);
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
    case Step::write:
      w.settle(r.too_large);
      memo_.reply_head.write(t_.out(), w, memo_.date.now());
      r.step = Step::decide;
      if (r.body != nullptr && !r.body->done() && !r.body->error)
        return BodyWait::drain_after_reply;
      [[fallthrough]];
    case Step::decide:
      r.after = after_response(w, r.body == nullptr || r.body->done(), r.early_close, r.refused);
      r.step = Step::done;
      [[fallthrough]];
    case Step::done:
      break;
  }
  return BodyWait::none;
}

// Runs the handler; false when it failed, and the connection closes with no
// reply. A handler that found no memory has not failed by itself: the
// connection closes the same way, with the throttled line of a connection
// failure, not a panic line per request, which memory pressure would turn
// into a flood.
template <Stream S>
bool Connection<S>::run_handler(ResponseWriter& w, const Request& req) {
  try {
    memo_.route.dispatch(router_, w, req);
    return true;
  } catch (const std::bad_alloc&) {
    log_connection_failure(std::current_exception());
  } catch (...) {
    log_panic(t_.stream().peer(), req.method, req.target, std::current_exception());
  }
  return false;
}

// Reads and drops an unread body before the reply; true when it is too large
// and given up. A body that cannot be read closes the connection after the reply.
template <Stream S>
Task<bool> Connection<S>::discard_before_reply(ResponseWriter& w, BodyState& body) {
  if (body.kind == BodyKind::length && body.remaining >= kBodyDiscardLimit) co_return true;
  std::uint64_t count = 0;
  switch (co_await discard(body, kBodyDiscardLimit + 1, count)) {
    case BodyStatus::ended:
      break;
    case BodyStatus::limit:
      co_return true;
    case BodyStatus::error:
      w.close_connection();
      break;
  }
  co_return false;
}

// After the reply, for a body not read to its end: reads what is left, within
// the discard limit, so the connection closes cleanly or carries on. True
// when it stopped short.
template <Stream S>
Task<bool> Connection<S>::drain_after_reply(BodyState& body, const Request& req) {
  if (body.kind == BodyKind::length) {
    if (req.close_requested) co_return false;
    if (body.remaining > kBodyDiscardLimit) co_return true;
  }
  std::uint64_t count = 0;
  co_await discard(body, kBodyDiscardLimit, count);
  co_return count == kBodyDiscardLimit;
}

// The one place that decides what becomes of the connection after a response.
template <Stream S>
AfterResponse Connection<S>::after_response(const ResponseWriter& w, bool body_done,
                                            bool early_close, bool refused) const {
  // A refused expectation closes at once, whatever became of its body.
  if (refused) return AfterResponse::close_now;
  if (!w.closes_connection() && !w.length_mismatch() && !t_.write_failed() && !early_close &&
      body_done)
    return AfterResponse::reuse;
  // A body given up, or stopped short, may still be on its way: the peer gets
  // the end of stream first and a moment to take the reply before the close.
  if (w.body_given_up() || early_close) return AfterResponse::close_delayed;
  return AfterResponse::close_now;
}

}  // namespace http
