// The connection loop: read a head (head_reader.hpp), answer it (the Expect
// rules and the server's own OPTIONS reply in exchange.hpp, dispatch, and
// the reply's steps in reply.hpp), dispose of request bodies nobody read
// (body.hpp), and carry on or close. The loop's memos are consulted here,
// around the pure message rules, never inside them.
//
// The rules are written against a `Stream` (see stream.hpp) and reach it
// only through their `Transport`, so the same rules run over a socket on an
// event loop (`EpollStream`, `UringStream`) and over memory in tests and
// fuzzing.
#pragma once

#include <cstdint>
#include <exception>
#include <new>

#include "server/conn/body.hpp"
#include "server/conn/exchange.hpp"
#include "server/conn/head_reader.hpp"
#include "server/conn/loop_context.hpp"
#include "server/conn/reply.hpp"
#include "server/conn/transport.hpp"
#include "server/http/replies.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"
#include "server/io/buffer.hpp"
#include "server/io/log.hpp"
#include "server/io/stream.hpp"
#include "server/io/task.hpp"
#include "server/memo/loop_memo.hpp"

namespace conn {

// Pipelined responses are gathered into one write up to about this size:
// what the output block holds with room for one more reply, so that a peer
// that does not read holds that block and no more (see kServingBytes).
inline constexpr std::size_t kGatherLimit = io::BlockPool::kBlockSize - 512;

// Lifetimes: every `Task` here is lazy and awaited where it is created, so the
// caller's frame, and everything its reference parameters point into, stays
// suspended and alive until the task has ended.

template <io::Stream S>
class Connection {
 public:
  // `context`: what the loop's connections share. Its router dispatches
  // every request; its memory share counts the connection's buffers, which
  // wait for it (memory_share.hpp); its memos are consulted around the
  // message rules (the head cache, the route, reply-head, content-type and
  // Date memos), and with them turned off (`LoopMemo::set_enabled`) every
  // request runs the rules whole.
  Connection(S& io, LoopContext& context) : t_(io, &context.memory), context_(context) {}

  // Serves requests until the connection closes. The caller keeps `io` and this
  // object alive until the returned task completes.
  io::Task<void> run();

  // True when the connection ended because the peer closed between requests:
  // everything it sent was answered and the connection would have carried on.
  bool ended_idle() const { return ended_idle_; }

 private:
  // How `serve` stopped: the connection is idle, or closed, or has no room
  // in the loop's memory share to read its next request into.
  enum class Pause : std::uint8_t { idle, closed, no_room };

  // The steps of the loop over requests. `serve_ready` takes every step that
  // needs no wait, from where it is told to start, and stops at the first
  // that waits, which `serve` awaits before it carries on.
  enum class Step : std::uint8_t {
    // Where the steps start or carry on:
    top,        // a fresh read limit; input read when none is buffered
    read,       // input is buffered: the line breaks after a POST, the head
    tolerated,  // the wait for those line breaks is over: drop them, the head
    take,       // take the head
    taken,      // a head is taken whole (`Pass::head_length`): answer it
    answered,   // a reply is made (`Pass::after`): gather it, or close
    // Where they stop and wait:
    idle,           // nothing buffered and nothing to read
    no_room,        // no room in the memory share to read into
    flush,          // output must go out before the read
    yield,          // input kept coming: the loop's other connections first
    tolerate,       // the line breaks a POST may leave are not all here
    head,           // the head is not all here (`HeadReader::read_rest`)
    exchange,       // the request has a body or an expectation
    gathered,       // the replies gathered must go out first
    close_now,      // the connection closes
    close_delayed,  // the connection closes after a linger
  };
  struct Pass {
    Step step;
    // Heads from the head cache alone: any other stops at `Step::head`
    // unparsed, for the reader that will carry its parse on.
    bool cached_only = false;
    std::size_t head_length = 0;
    AfterResponse after = AfterResponse::reuse;
  };
  void serve_ready(HeadReader<S>& heads, http::Request& req, Pass& pass);
  // A wake's first steps, with the head reader and the request on the
  // stack: where every step it needs is ready, as for most requests, the
  // wake needs no frame but the connection's own. Returns where `serve`
  // carries on, or `Step::idle` or `Step::no_room`.
  Step serve_now();
  io::Task<Pause> serve(Step from);
  io::Task<AfterResponse> exchange(const http::Request& req, http::ReplyFacts facts,
                                   std::size_t head_length);
  // Whether `respond_now` may take the request: no body and no expectation,
  // so nothing between the head and the reply can wait.
  static bool answerable_now(const http::Request& req) {
    return !req.has_expect && !req.has_body() && !http::is_server_options(req);
  }
  // `facts`: those of `req` (`HeadReader::facts`).
  AfterResponse respond_now(const http::Request& req, http::ReplyFacts facts,
                            std::size_t head_length);
  // The reply's steps (reply.hpp), with this connection's handler call.
  [[gnu::always_inline]] BodyWait finish(http::ResponseWriter& w, Reply& r) {
    return conn::finish(
        t_, w, r,
        [this](http::ResponseWriter& rw, const http::Request& req) { return run_handler(rw, req); },
        context_.memos);
  }
  bool run_handler(http::ResponseWriter& w, const http::Request& req);

  Transport<S> t_;
  LoopContext& context_;
  bool last_was_post_ = false;
  bool ended_idle_ = false;
  // Whether a wake starts in `serve_now`: not after one whose head the head
  // cache did not hold, until `serve` has taken one from it again. A client
  // whose heads all differ pays for no start that cannot end there.
  bool wake_now_ = true;
};

// ---- the loop -------------------------------------------------------------

// Between requests a connection holds only this frame and its own object:
// the request and its parser are on the stack of `serve_now`, or in the
// frame of `serve`, which has ended.
template <io::Stream S>
io::Task<void> Connection<S>::run() {
  bool woken = false;  // by input, from an idle wait
  while (true) {
    Pause pause;
    Step from = wake_now_ ? serve_now() : Step::top;
    if (from == Step::idle) {
      pause = Pause::idle;
    } else if (from == Step::no_room) {
      pause = Pause::no_room;
    } else {
      pause = co_await serve(from);
    }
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

template <io::Stream S>
typename Connection<S>::Step Connection<S>::serve_now() {
  // The loop's request: `heads.take` sets every field of it anew, or, for
  // the head it was filled with last, where its views point.
  FilledRequest& ready = context_.ready;
  HeadReader<S> heads(t_, context_.memos.head, ready.filled);
  Pass pass{Step::top, true};
  serve_ready(heads, ready.req, pass);
  // The loop's request is for the next wake: `serve` takes the head up
  // again from the input, where it still is, untouched.
  if (pass.step == Step::head) wake_now_ = false;  // the head cache has it not
  if (pass.step == Step::head || pass.step == Step::exchange) return Step::take;
  return pass.step;
}

// Takes the steps from `pass.step` on until one must wait, and leaves that
// one in `pass.step`.
template <io::Stream S>
[[gnu::noinline]] void Connection<S>::serve_ready(HeadReader<S>& heads, http::Request& req,
                                                  Pass& pass) {
  io::Buffer& in = t_.in();
  auto stop = [&](Step step) { pass.step = step; };
  while (true) {
    switch (pass.step) {
      case Step::top:
        t_.limit_reads(kHeadBudget);
        if (in.empty()) {
          if (!t_.out().empty() && !t_.try_flush()) return stop(Step::flush);
          long n = t_.read_now();
          if (n == S::kAgain) return stop(Step::idle);
          if (n == Transport<S>::kNoRoom) return stop(Step::no_room);
          if (n <= 0) {
            ended_idle_ = n == 0;
            return stop(Step::close_now);
          }
          if (t_.should_yield()) return stop(Step::yield);
        }
        [[fallthrough]];
      case Step::read:
        // Tolerance for clients that end a POST body with an extra line
        // break: up to four bytes of them.
        if (last_was_post_ && in.size() < 4 && !t_.input_ended()) return stop(Step::tolerate);
        [[fallthrough]];
      case Step::tolerated:
        if (last_was_post_) {
          std::size_t skip = 0;
          while (skip < in.size() && skip < 4 &&
                 (in.data()[skip] == '\r' || in.data()[skip] == '\n'))
            ++skip;
          in.consume(skip);
        }
        [[fallthrough]];
      case Step::take:
        pass.head_length = heads.take(req, !pass.cached_only);
        if (pass.head_length == 0) return stop(Step::head);
        [[fallthrough]];
      case Step::taken:
        t_.unlimit_reads();
        last_was_post_ = req.method == "POST";
        // Most requests: answered without a coroutine of their own.
        if (!answerable_now(req)) return stop(Step::exchange);
        pass.after = respond_now(req, heads.facts(), pass.head_length);
        [[fallthrough]];
      case Step::answered:
        if (pass.after == AfterResponse::reuse && t_.out().size() >= kGatherLimit) {
          if (!t_.try_flush()) return stop(Step::gathered);
          if (t_.write_failed()) pass.after = AfterResponse::close_now;
        }
        if (pass.after != AfterResponse::reuse) {
          return stop(pass.after == AfterResponse::close_delayed ? Step::close_delayed
                                                                 : Step::close_now);
        }
        pass.step = Step::top;
        break;
      default:
        return;  // a step that waits
    }
  }
}

// Serves requests from `from` on until the connection is idle (nothing
// buffered, output flushed, nothing to read) or closed: the steps that wait
// are awaited here, the others taken by `serve_ready`.
template <io::Stream S>
io::Task<typename Connection<S>::Pause> Connection<S>::serve(Step from) {
  // One request for every head of this pass: `heads.take` sets each of its
  // fields anew, so a head from the cache costs no construction.
  FilledRequest held;
  http::Request& req = held.req;
  HeadReader<S> heads(t_, context_.memos.head, held.filled);
  Pass pass{from};
  while (true) {
    serve_ready(heads, req, pass);
    switch (pass.step) {
      case Step::idle:
      case Step::no_room:
        wake_now_ = held.filled != 0;
        co_return pass.step == Step::idle ? Pause::idle : Pause::no_room;
      case Step::flush:  // a write that failed ends the connection either way
      case Step::gathered:
        pass.step = co_await t_.flush() ? Step::top : Step::close_now;
        break;
      case Step::yield:
        co_await t_.stream().yield();
        pass.step = Step::read;
        break;
      case Step::tolerate:
        while (t_.in().size() < 4 && !t_.input_ended()) {
          if (co_await t_.fill() <= 0) break;
        }
        pass.step = Step::tolerated;
        break;
      case Step::head:
        pass.head_length = co_await heads.read_rest(req);
        if (pass.head_length == 0) {
          ended_idle_ = heads.ended_idle();
          co_return Pause::closed;
        }
        pass.step = Step::taken;
        break;
      case Step::exchange:
        pass.after = co_await exchange(req, heads.facts(), pass.head_length);
        pass.step = Step::answered;
        break;
      default:  // Step::close_now, Step::close_delayed
        if (pass.step == Step::close_delayed) {
          co_await t_.close_delayed();
        } else {
          co_await t_.close_now();
        }
        co_return Pause::closed;
    }
  }
}

// A request that `answerable_now` lets through: `finish` runs through in one
// call, since without a body it has nothing to wait for.
template <io::Stream S>
AfterResponse Connection<S>::respond_now(const http::Request& req, http::ReplyFacts facts,
                                         std::size_t head_length) {
  http::ResponseWriter w(facts, context_.memos.sniff.detection());
  Reply r(req, head_length, nullptr);
  finish(w, r);
  return r.after;
}

// One request after its head that may wait: the Expect rules and the
// server's own OPTIONS reply, then the finish and its body steps.
template <io::Stream S>
io::Task<AfterResponse> Connection<S>::exchange(const http::Request& req, http::ReplyFacts facts,
                                                std::size_t head_length) {
  BodyState body(req);
  http::ResponseWriter w(facts, context_.memos.sniff.detection());
  Reply r(req, head_length, &body);
  bool close_requested = req.close_requested;
  if (req.has_expect || http::is_server_options(req))
    co_await expect_and_options(t_, w, r, body, req);
  for (BodyWait wait = finish(w, r); wait != BodyWait::none; wait = finish(w, r)) {
    if (wait == BodyWait::discard_before_reply) {
      r.too_large = co_await discard_before_reply(t_, w, body);
    } else {
      r.early_close = co_await discard_after_reply(t_, body, close_requested);
    }
  }
  co_return r.after;
}

// Runs the handler; false when it failed, and the connection closes with no
// reply. A handler that found no memory has not failed by itself: the
// connection closes the same way, with the throttled line of a connection
// failure, not a panic line per request, which memory pressure would turn
// into a flood.
template <io::Stream S>
bool Connection<S>::run_handler(http::ResponseWriter& w, const http::Request& req) {
  try {
    context_.memos.route.dispatch(context_.router, w, req);
    return true;
  } catch (const std::bad_alloc&) {
    io::log_connection_failure(std::current_exception());
  } catch (...) {
    io::log_panic(t_.stream().peer(), req.method, req.target, std::current_exception());
  }
  return false;
}

}  // namespace conn
