// The connection loop: reads and validates request heads within the head
// budget, answers malformed ones, runs dispatch and finish, disposes of request
// bodies nobody read, and keeps or closes the connection.
//
// It is written against a `Stream`, so the same loop runs over a socket on an
// event loop (`SocketStream`) and over memory in tests and fuzzing. A Stream
// offers:
//   long read(char*, size_t)          > 0 bytes, 0 end of stream, kAgain, kError
//   long write(const char*, size_t)   > 0 bytes, kAgain, kError
//   readable(), writable()            awaitables, used after kAgain
//   sleep(milliseconds), yield()      awaitables
//   shutdown_write(), close(), drain(max), peer()
#pragma once

#include <cxxabi.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <string>
#include <typeinfo>

#include "server/buffer.hpp"
#include "server/chars.hpp"
#include "server/chunked.hpp"
#include "server/log.hpp"
#include "server/parse.hpp"
#include "server/replies.hpp"
#include "server/request.hpp"
#include "server/response.hpp"
#include "server/router.hpp"
#include "server/task.hpp"

namespace http {

inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// Bytes a request line and header block may take from the socket.
inline constexpr std::size_t kHeadBudget = kMaxHeaderBytes + 4096;
// Request bodies nobody reads are discarded up to this many bytes.
inline constexpr std::uint64_t kBodyDiscardLimit = 256 << 10;
// Queued input read away before an immediate close, so the kernel does not
// answer the close with a reset that could destroy the reply in flight.
inline constexpr std::size_t kDrainBeforeClose = 64 << 10;
// Pipelined responses are gathered into one write up to about this size.
inline constexpr std::size_t kGatherLimit = 32 << 10;
inline constexpr std::chrono::milliseconds kLingerDelay{500};
inline constexpr std::size_t kMaxPanicTrace = 64 << 10;
// Reads that found data at once, after which a connection lets the others run.
inline constexpr std::uint32_t kReadsBeforeYield = 16;

// A type's readable name, for the log line of a failing handler.
inline std::string type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : type.name();
  std::free(name);
  return out;
}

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

template <class Stream>
class Connection {
 public:
  Connection(Stream& io, const Router& router) : io_(io), router_(router) {}

  // Serves requests until the connection closes. The caller keeps `io` and this
  // object alive until the returned task completes.
  Task<void> run();

  // True when the connection ended because the peer closed between requests:
  // everything it sent was answered and the connection would have carried on.
  bool ended_idle() const { return ended_idle_; }

 private:
  Task<long> fill();
  bool try_flush();
  Task<bool> flush();
  Task<BodyStatus> discard(BodyState& body, std::uint64_t limit, std::uint64_t& count);
  Task<bool> exchange(Request& req, std::size_t head_length);
  Task<void> finish(ResponseWriter& w, BodyState& body, const Request& req, bool gated);
  Task<bool> second_body_step(BodyState& body, const Request& req);
  Task<void> fail(HeadError error);
  Task<void> close_now();
  Task<void> close_delayed();
  void log_panic(const Request& req, std::string_view what, std::string_view type);

  Stream& io_;
  const Router& router_;
  Buffer in_;
  Buffer out_;
  std::size_t budget_ = 0;
  bool budget_on_ = false;
  bool input_ended_ = false;  // end of stream or a read error
  bool write_failed_ = false;
  bool last_was_post_ = false;
  bool ended_idle_ = false;
  std::uint32_t reads_without_wait_ = 0;
};

// ---- I/O ------------------------------------------------------------------

// Reads more input, flushing pending output first: the loop never waits on the
// peer while output is unsent. Returns the byte count, 0 at end of stream, -1
// on a read or write error.
template <class Stream>
Task<long> Connection<Stream>::fill() {
  if (!out_.empty() && !try_flush()) co_await flush();
  if (write_failed_) co_return -1;
  if (input_ended_) co_return 0;
  while (true) {
    if (in_.room() == 0) in_.reserve(BlockPool::kBlockSize);
    std::size_t want = in_.room();
    if (budget_on_ && budget_ < want) want = budget_;
    long n = io_.read(in_.write_ptr(), want);
    if (n > 0) {
      in_.commit(static_cast<std::size_t>(n));
      if (budget_on_) budget_ -= static_cast<std::size_t>(n);
      // A peer that never lets a read come up empty would keep the loop to
      // itself; now and then the other connections get their turn.
      if (++reads_without_wait_ == kReadsBeforeYield) {
        reads_without_wait_ = 0;
        co_await io_.yield();
      }
      co_return n;
    }
    if (n == Stream::kAgain) {
      reads_without_wait_ = 0;
      if (in_.empty()) in_.release();  // idle connections hold no buffer
      co_await io_.readable();
      continue;
    }
    input_ended_ = true;
    co_return n == 0 ? 0 : -1;
  }
}

// Writes what it can without waiting; true when nothing is left to wait for.
template <class Stream>
bool Connection<Stream>::try_flush() {
  while (!out_.empty() && !write_failed_) {
    long n = io_.write(out_.data(), out_.size());
    if (n > 0) {
      out_.consume(static_cast<std::size_t>(n));
    } else if (n == Stream::kAgain) {
      return false;
    } else {
      write_failed_ = true;
    }
  }
  out_.clear();
  out_.release();
  return true;
}

template <class Stream>
Task<bool> Connection<Stream>::flush() {
  while (!out_.empty() && !write_failed_) {
    long n = io_.write(out_.data(), out_.size());
    if (n > 0) {
      out_.consume(static_cast<std::size_t>(n));
    } else if (n == Stream::kAgain) {
      co_await io_.writable();
    } else {
      write_failed_ = true;
    }
  }
  out_.clear();
  out_.release();
  co_return !write_failed_;
}

// Reads and drops body bytes until the body ends, `limit` bytes have been
// dropped in this call (counted in `count`), or reading fails.
template <class Stream>
Task<BodyStatus> Connection<Stream>::discard(BodyState& body, std::uint64_t limit,
                                             std::uint64_t& count) {
  while (true) {
    if (body.error) co_return BodyStatus::error;
    if (count >= limit) co_return BodyStatus::limit;
    if (body.done()) co_return BodyStatus::ended;
    if (!in_.empty()) {
      if (body.kind == BodyKind::length) {
        std::uint64_t take = std::min<std::uint64_t>({body.remaining, in_.size(), limit - count});
        in_.consume(static_cast<std::size_t>(take));
        body.remaining -= take;
        count += take;
        continue;
      }
      std::uint64_t before = body.chunked.data_bytes();
      auto r = body.chunked.feed(in_.data(), in_.size(), before + (limit - count));
      in_.consume(r.consumed);
      count += body.chunked.data_bytes() - before;
      if (r.status == ChunkedDecoder::Status::failed) body.error = true;
      if (r.status != ChunkedDecoder::Status::need_more || r.consumed > 0) continue;
      if (count >= limit) continue;
    }
    // The decoder needs more than is buffered (or nothing is buffered).
    if (co_await fill() <= 0) body.error = true;
  }
}

// ---- the loop -------------------------------------------------------------

template <class Stream>
Task<void> Connection<Stream>::run() {
  while (true) {
    budget_ = kHeadBudget;
    budget_on_ = true;

    // Tolerance for clients that end a POST body with an extra line break.
    if (last_was_post_) {
      while (in_.size() < 4 && !input_ended_) {
        if (co_await fill() <= 0) break;
      }
      std::size_t skip = 0;
      while (skip < in_.size() && skip < 4 &&
             (in_.data()[skip] == '\r' || in_.data()[skip] == '\n'))
        ++skip;
      in_.consume(skip);
    }

    Request req;
    HeadParser parser;
    while (true) {
      ParseStatus st =
          in_.empty() ? ParseStatus::need_more : parser.feed(in_.data(), in_.size(), req);
      if (st == ParseStatus::complete) break;
      if (st == ParseStatus::failed) {
        co_await fail(parser.error());
        co_return;
      }
      if (budget_ == 0) {
        co_await fail(HeadError::too_large);
        co_return;
      }
      if (in_.room() == 0) in_.reserve(BlockPool::kBlockSize);
      long n = co_await fill();
      if (n == 0 && !in_.empty()) {
        co_await fail(HeadError::malformed);  // end of stream inside a head
        co_return;
      }
      if (n <= 0) {
        ended_idle_ = n == 0;
        co_await close_now();
        co_return;
      }
    }
    budget_on_ = false;
    last_was_post_ = req.method == "POST";
    if (!co_await exchange(req, parser.head_length())) co_return;
  }
}

// One request after its head: Expect, dispatch, finish, the request body, and
// whether the connection carries another request.
template <class Stream>
Task<bool> Connection<Stream>::exchange(Request& req, std::size_t head_length) {
  BodyState body(req);
  bool gated = false;
  if (req.has_expect) {
    if (has_token(req.expect, "100-continue")) {
      gated = req.at_least_11() && req.has_body();
    } else if (!req.expect.empty()) {
      ResponseWriter w(req);  // takes what it needs before the head's bytes go
      in_.consume(head_length);
      w.header().set("Connection", "close");
      w.write_header(417);
      co_await finish(w, body, req, gated);
      co_await second_body_step(body, req);
      co_await close_now();
      co_return false;
    }
  }

  ResponseWriter w(req);
  if (is_server_options(req)) {
    in_.consume(head_length);
    bool too_large = false;
    if (req.has_body()) {
      // Reading a body the client holds back until told to continue.
      if (gated) {
        out_.append("HTTP/1.1 100 Continue\r\n\r\n");
        co_await flush();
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
    } catch (const std::exception& e) {
      log_panic(req, e.what(), type_name(typeid(e)));
    } catch (...) {
      log_panic(req, "unknown exception", "unknown");
    }
    if (handler_failed) {
      // No reply: the connection closes, the other connections carry on.
      co_await close_now();
      co_return false;
    }
    in_.consume(head_length);
  }

  if (!req.has_body()) {
    // The common case, without a coroutine call per step.
    w.begin_finish();
    w.end_finish(out_, false);
  } else {
    co_await finish(w, body, req, gated);
  }
  bool early_close = req.has_body() && co_await second_body_step(body, req);

  bool reuse =
      !w.close_after_reply && !w.length_mismatch() && !write_failed_ && !early_close && body.done();
  if (!reuse) {
    if (w.body_limit_hit || early_close) {
      co_await close_delayed();
    } else {
      co_await close_now();
    }
    co_return false;
  }
  if (out_.size() >= kGatherLimit && !co_await flush()) {
    co_await close_now();
    co_return false;
  }
  co_return true;
}

// Frames the response into the output buffer. Before the header block exists
// the unread request body is disposed of: read and dropped when it is small
// enough, else given up, which closes the connection after the reply.
template <class Stream>
Task<void> Connection<Stream>::finish(ResponseWriter& w, BodyState& body, const Request& req,
                                      bool gated) {
  w.begin_finish();
  if (gated && !body.done()) w.close_after_reply = true;
  bool too_large = false;
  if (!w.close_after_reply && req.has_body() && !body.done()) {
    if (body.kind == BodyKind::length && body.remaining >= kBodyDiscardLimit) {
      too_large = true;
    } else {
      std::uint64_t count = 0;
      switch (co_await discard(body, kBodyDiscardLimit + 1, count)) {
        case BodyStatus::ended:
          break;
        case BodyStatus::limit:
          too_large = true;
          break;
        case BodyStatus::error:
          w.close_after_reply = true;
          break;
      }
    }
  }
  if (too_large) {
    w.body_limit_hit = true;
    w.close_after_reply = true;
  }
  w.end_finish(out_, too_large);
}

// After the reply: reads what is left of a body, within the discard limit, so
// the connection closes cleanly or carries on. True when it stopped short.
template <class Stream>
Task<bool> Connection<Stream>::second_body_step(BodyState& body, const Request& req) {
  if (!req.has_body() || body.done() || body.error) co_return false;
  if (body.kind == BodyKind::length) {
    if (req.close_requested) co_return false;
    if (body.remaining > kBodyDiscardLimit) co_return true;
  }
  std::uint64_t count = 0;
  co_await discard(body, kBodyDiscardLimit, count);
  co_return count == kBodyDiscardLimit;
}

// ---- endings --------------------------------------------------------------

template <class Stream>
Task<void> Connection<Stream>::fail(HeadError error) {
  out_.append(error_reply(error));
  if (error == HeadError::too_large) {
    co_await close_delayed();
  } else {
    co_await close_now();
  }
}

template <class Stream>
Task<void> Connection<Stream>::close_now() {
  co_await flush();
  in_.release();
  io_.drain(kDrainBeforeClose);
  io_.close();
}

template <class Stream>
Task<void> Connection<Stream>::close_delayed() {
  co_await flush();
  in_.release();
  io_.shutdown_write();
  co_await io_.sleep(kLingerDelay);
  io_.close();
}

template <class Stream>
void Connection<Stream>::log_panic(const Request& req, std::string_view what,
                                   std::string_view type) {
  std::string trace = "handler for ";
  trace.append(req.method).append(" ").append(req.target).append(" threw ").append(type);
  trace.push_back('\n');
  if (trace.size() > kMaxPanicTrace) trace.resize(kMaxPanicTrace);
  std::string line = "http: panic serving ";
  line.append(io_.peer()).append(": ").append(what).append("\n").append(trace);
  server_log(line);
}

}  // namespace http
