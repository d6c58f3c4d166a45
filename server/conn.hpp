// The connection rules: read and validate request heads within the head
// budget, answer malformed ones, run dispatch and finish, dispose of request
// bodies nobody read, and decide whether the connection carries on.
//
// They are written against a `Stream` (see stream.hpp) and reach it only
// through their `Transport`, so the same rules run over a socket on an event
// loop (`EpollStream`, `UringStream`) and over memory in tests and fuzzing.
#pragma once

#include <cxxabi.h>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <new>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "server/buffer.hpp"
#include "server/chars.hpp"
#include "server/chunked.hpp"
#include "server/log.hpp"
#include "server/parse.hpp"
#include "server/parsed_head_cache.hpp"
#include "server/replies.hpp"
#include "server/request.hpp"
#include "server/response.hpp"
#include "server/router.hpp"
#include "server/stream.hpp"
#include "server/task.hpp"
#include "server/transport.hpp"

namespace http {

inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// Bytes a request line and header block may take from the socket.
inline constexpr std::size_t kHeadBudget = kMaxHeaderBytes + 4096;
// Request bodies nobody reads are discarded up to this many bytes.
inline constexpr std::uint64_t kBodyDiscardLimit = 256 << 10;
// Pipelined responses are gathered into one write up to about this size.
inline constexpr std::size_t kGatherLimit = 32 << 10;
inline constexpr std::size_t kMaxPanicTrace = 64 << 10;

// A type's readable name, for the log line of a failing handler.
inline std::string type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : type.name();
  std::free(name);
  return out;
}

// Room for a head parser, made only when a head must be parsed: the cached
// path needs none, and g++ clears a std::optional in a coroutine frame whole,
// used or not.
class ParserRoom {
 public:
  void start() { new (bytes_) HeadParser; }
  HeadParser* operator->() { return std::launder(reinterpret_cast<HeadParser*>(bytes_)); }

 private:
  static_assert(std::is_trivially_destructible_v<HeadParser>);
  alignas(HeadParser) unsigned char bytes_[sizeof(HeadParser)];
};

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

// Lifetimes: every `Task` here is lazy and awaited where it is created, so the
// caller's frame, and everything its reference parameters point into, stays
// suspended and alive until the task has ended.
template <Stream S>
class Connection {
 public:
  // `heads`, when given, is the budget that heads beyond their first block
  // share (see head_memory.hpp); without it they never wait.
  Connection(S& io, const Router& router, HeadMemory* heads = nullptr)
      : t_(io, heads), router_(router) {}

  // Serves requests until the connection closes. The caller keeps `io` and this
  // object alive until the returned task completes.
  Task<void> run();

  // True when the connection ended because the peer closed between requests:
  // everything it sent was answered and the connection would have carried on.
  bool ended_idle() const { return ended_idle_; }

 private:
  enum class Pause : std::uint8_t { idle, closed };
  Task<Pause> serve();
  Task<BodyStatus> discard(BodyState& body, std::uint64_t limit, std::uint64_t& count);
  Task<bool> exchange(Request& req, std::size_t head_length);
  // Whether `respond_now` may take the request: no body and no expectation,
  // so nothing between the head and the reply can wait.
  static bool answerable_now(const Request& req) {
    return !req.has_expect && !req.has_body() && !is_server_options(req);
  }
  AfterResponse respond_now(const Request& req, std::size_t head_length);
  Task<bool> first_body_step(ResponseWriter& w, BodyState& body);
  Task<bool> second_body_step(BodyState& body, const Request& req);
  AfterResponse after_response(const ResponseWriter& w, bool body_done, bool early_close,
                               bool refused) const;
  Task<void> fail(HeadError error);
  void log_panic(const Request& req, std::string_view what, std::string_view type);

  Transport<S> t_;
  const Router& router_;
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
  while (true) {
    // Not `while (co_await ...)`: g++ 12 miscompiles a co_await in a loop
    // condition.
    Pause pause = co_await serve();
    if (pause == Pause::closed) co_return;
    co_await t_.stream().readable();
  }
}

// Serves requests until the connection is idle (nothing buffered, output
// flushed, nothing to read) or closed.
template <Stream S>
Task<typename Connection<S>::Pause> Connection<S>::serve() {
  Buffer& in = t_.in();
  while (true) {
    t_.limit_reads(kHeadBudget);
    if (in.empty()) {
      if (!t_.out().empty() && !t_.try_flush()) co_await t_.flush();
      long n = t_.read_now();
      if (n == S::kAgain) co_return Pause::idle;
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
    // The head this thread parsed last, again: taken without parsing, and
    // without a parser, whose state costs more to clear than the lookup.
    std::size_t head_length = parsed_head_cache().take(in.data(), in.size(), req);
    ParserRoom parser;
    if (head_length == 0) parser.start();
    while (head_length == 0) {
      ParseStatus st =
          in.empty() ? ParseStatus::need_more : parser->feed(in.data(), in.size(), req);
      if (st == ParseStatus::complete) {
        head_length = parser->head_length();
        parsed_head_cache().keep(in.data(), head_length, req, parser->rewrote_head());
        break;
      }
      if (st == ParseStatus::failed) {
        co_await fail(parser->error());
        co_return Pause::closed;
      }
      if (t_.budget_spent()) {
        co_await fail(HeadError::too_large);
        co_return Pause::closed;
      }
      // A head within its first block never waits here.
      if (in.room() == 0) co_await t_.grow_head();
      long n = co_await t_.fill();
      if (n == 0 && !in.empty()) {
        co_await fail(HeadError::malformed);  // end of stream inside a head
        co_return Pause::closed;
      }
      if (n <= 0) {
        ended_idle_ = n == 0;
        co_await t_.close_now();
        co_return Pause::closed;
      }
    }
    t_.unlimit_reads();
    last_was_post_ = req.method == "POST";
    if (answerable_now(req)) {
      // Most requests: answered without a coroutine of their own.
      if (respond_now(req, head_length) != AfterResponse::reuse) {
        co_await t_.close_now();
        co_return Pause::closed;
      }
      if (t_.out().size() >= kGatherLimit && !co_await t_.flush()) {
        co_await t_.close_now();
        co_return Pause::closed;
      }
      continue;
    }
    if (!co_await exchange(req, head_length)) co_return Pause::closed;
  }
}

// `exchange` for a request that `answerable_now` lets through, up to the
// response's end: the same steps, none of which waits. `close_now` also stands
// for a handler that failed, whose connection closes with no reply. A handler
// that found no memory has not failed by itself: the connection closes the
// same way, with the throttled line of a connection failure, not a panic line
// per request, which memory pressure would turn into a flood.
template <Stream S>
AfterResponse Connection<S>::respond_now(const Request& req, std::size_t head_length) {
  ResponseWriter w(req);
  try {
    router_.dispatch(w, req);
  } catch (const std::bad_alloc&) {
    log_connection_failure(std::current_exception());
    return AfterResponse::close_now;
  } catch (const std::exception& e) {
    log_panic(req, e.what(), type_name(typeid(e)));
    return AfterResponse::close_now;
  } catch (...) {
    log_panic(req, "unknown exception", "unknown");
    return AfterResponse::close_now;
  }
  t_.in().consume(head_length);
  w.begin_finish();
  w.end_finish(t_.out(), false);
  return after_response(w, true, false, false);  // there is no body
}

// One request after its head: Expect, dispatch, finish, the request body, and
// whether the connection carries another request.
template <Stream S>
Task<bool> Connection<S>::exchange(Request& req, std::size_t head_length) {
  BodyState body(req);
  ResponseWriter w(req);  // takes what it needs before the head's bytes go
  bool gated = false;
  bool refused = false;
  if (req.has_expect) {
    if (has_token(req.expect, "100-continue")) {
      gated = req.at_least_11() && req.has_body();
    } else {
      refused = !req.expect.empty();
    }
  }

  if (refused) {
    t_.in().consume(head_length);
    w.header().set("Connection", "close");
    w.write_header(417);
  } else if (is_server_options(req)) {
    t_.in().consume(head_length);
    bool too_large = false;
    if (req.has_body()) {
      // Reading a body the client holds back until told to continue.
      if (gated) {
        t_.out().append("HTTP/1.1 100 Continue\r\n\r\n");
        co_await t_.flush();
      }
      std::uint64_t count = 0;
      too_large = co_await discard(body, kOptionsBodyLimit + 1, count) == BodyStatus::limit;
    }
    server_options(w, too_large);
  } else {
    bool handler_failed = true;
    try {
      router_.dispatch(w, req);
      handler_failed = false;
    } catch (const std::bad_alloc&) {
      log_connection_failure(std::current_exception());
    } catch (const std::exception& e) {
      log_panic(req, e.what(), type_name(typeid(e)));
    } catch (...) {
      log_panic(req, "unknown exception", "unknown");
    }
    if (handler_failed) {
      // No reply: the connection closes, the other connections carry on.
      co_await t_.close_now();
      co_return false;
    }
    t_.in().consume(head_length);
  }

  // Finish, the same steps for every response. Before the header block exists
  // the unread request body is disposed of: read and dropped when it is small
  // enough, else given up. Only that step may wait, so a request without a
  // body runs no coroutine here.
  w.begin_finish();
  if (gated && !body.done()) w.close_connection();
  bool too_large = false;
  if (!w.closes_connection() && req.has_body() && !body.done()) {
    too_large = co_await first_body_step(w, body);
  }
  w.end_finish(t_.out(), too_large);
  bool early_close = req.has_body() && co_await second_body_step(body, req);

  switch (after_response(w, body.done(), early_close, refused)) {
    case AfterResponse::reuse:
      break;
    case AfterResponse::close_now:
      co_await t_.close_now();
      co_return false;
    case AfterResponse::close_delayed:
      co_await t_.close_delayed();
      co_return false;
  }
  if (t_.out().size() >= kGatherLimit && !co_await t_.flush()) {
    co_await t_.close_now();
    co_return false;
  }
  co_return true;
}

// Reads and drops an unread body before the reply; true when it is too large
// and given up. A body that cannot be read closes the connection after the reply.
template <Stream S>
Task<bool> Connection<S>::first_body_step(ResponseWriter& w, BodyState& body) {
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

// After the reply: reads what is left of a body, within the discard limit, so
// the connection closes cleanly or carries on. True when it stopped short.
template <Stream S>
Task<bool> Connection<S>::second_body_step(BodyState& body, const Request& req) {
  if (!req.has_body() || body.done() || body.error) co_return false;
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

// ---- endings --------------------------------------------------------------

template <Stream S>
Task<void> Connection<S>::fail(HeadError error) {
  t_.out().append(error_reply(error));
  if (error == HeadError::too_large) {
    co_await t_.close_delayed();
  } else {
    co_await t_.close_now();
  }
}

template <Stream S>
void Connection<S>::log_panic(const Request& req, std::string_view what, std::string_view type) {
  std::string trace = "handler for ";
  trace.append(req.method).append(" ").append(req.target).append(" threw ").append(type);
  trace.push_back('\n');
  if (trace.size() > kMaxPanicTrace) trace.resize(kMaxPanicTrace);
  std::string line = "http: panic serving ";
  line.append(t_.stream().peer()).append(": ").append(what).append("\n").append(trace);
  server_log(line);
}

}  // namespace http
