// Reads request heads for the connection rules: the head at the front of the
// input comes from the head cache when it is the head kept there, else from
// the parser, whose room is made only when a head must be parsed. What is
// buffered is taken without waiting; only a head that has not all arrived
// waits for the rest, within the head's read limit and the loop's head memory,
// and a head that cannot be read is answered and its connection closed here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "server/conn/transport.hpp"
#include "server/http/parse.hpp"
#include "server/http/replies.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/io/buffer.hpp"
#include "server/io/task.hpp"
#include "server/memo/parsed_head_cache.hpp"

namespace conn {

inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// Bytes a request line and header block may take from the socket.
inline constexpr std::size_t kHeadBudget = kMaxHeaderBytes + 4096;

// Room for a head parser, made only when a head must be parsed: the cached
// path needs none, and g++ clears a std::optional in a coroutine frame whole,
// used or not.
class ParserRoom {
 public:
  void start() { new (bytes_) http::HeadParser; }
  http::HeadParser* operator->() {
    return std::launder(reinterpret_cast<http::HeadParser*>(bytes_));
  }

 private:
  static_assert(std::is_trivially_destructible_v<http::HeadParser>);
  alignas(http::HeadParser) unsigned char bytes_[sizeof(http::HeadParser)];
};

// Lives on the stack or in the frame of the coroutine that serves requests
// (see `Connection`), never in the connection itself: an idle connection
// holds no parser.
template <io::Stream S>
class HeadReader {
 public:
  // `cache`: the head cache to consult; one turned off parses every head.
  // `filled`: the note kept beside the request heads are taken into
  // (FilledRequest::filled).
  HeadReader(Transport<S>& t, memo::ParsedHeadCache& cache, std::uint64_t& filled)
      : t_(t), cache_(cache), filled_(filled) {}
  HeadReader(const HeadReader&) = delete;
  HeadReader& operator=(const HeadReader&) = delete;

  // The head at the front of the input into `req`, from what is buffered and
  // without waiting: its length, or 0 when the head is not all here or has
  // failed (`read_rest` then carries on). `req` must be the request whose
  // filling `filled` notes, and may hold the last one: every field is set
  // anew, or, where the head cache's head filled it last, where its views
  // point. Inline up to the cache, the way of most heads.
  // `parse` false: from the head cache alone, 0 for a head it does not hold,
  // and nothing of the input or of this reader changed. The parser joins
  // folded lines in place, so a parse, once begun, must be carried on by
  // the reader that began it.
  [[gnu::always_inline]] std::size_t take(http::Request& req, bool parse = true) {
    // The head this loop parsed last, again: taken without parsing, and
    // without a parser, whose state costs more to clear than the lookup.
    io::Buffer& in = t_.in();
    if (std::size_t length = cache_.take(in.data(), in.size(), req, filled_)) {
      facts_ = cache_.facts();
      return length;
    }
    return parse ? take_uncached(req) : 0;
  }
  // The reply facts of the request last taken whole (by `take` or
  // `read_rest`).
  http::ReplyFacts facts() const { return facts_; }

  // After `take` gave 0: reads until the head is complete and returns its
  // length, or 0 when the connection has ended, closed here, either after the
  // head's error reply or because the stream ended or failed (`ended_idle`
  // says whether it ended between requests).
  io::Task<std::size_t> read_rest(http::Request& req);

  bool ended_idle() const { return ended_idle_; }

 private:
  [[gnu::noinline]] std::size_t take_uncached(http::Request& req) {
    http::start_over(req);  // the parser fills a fresh one
    filled_ = 0;
    parser_.start();
    failed_ = false;
    return parse(req);
  }
  // Parses what is buffered: the head's length, or 0 (`failed_` says why).
  std::size_t parse(http::Request& req) {
    io::Buffer& in = t_.in();
    if (in.empty()) return 0;
    http::ParseStatus st = parser_->feed(in.data(), in.size(), req);
    if (st == http::ParseStatus::complete) {
      facts_ = http::ReplyFacts::of(req);
      std::size_t length = parser_->head_length();
      cache_.keep(in.data(), length, req, parser_->rewrote_head(), facts_);
      return length;
    }
    failed_ = st == http::ParseStatus::failed;
    return 0;
  }
  io::Task<void> fail(http::HeadError error);

  Transport<S>& t_;
  memo::ParsedHeadCache& cache_;
  ParserRoom parser_;
  std::uint64_t& filled_;
  http::ReplyFacts facts_;
  bool failed_ = false;
  bool ended_idle_ = false;
};

template <io::Stream S>
io::Task<std::size_t> HeadReader<S>::read_rest(http::Request& req) {
  io::Buffer& in = t_.in();
  while (true) {
    if (failed_) {
      co_await fail(parser_->error());
      co_return 0;
    }
    if (t_.budget_spent()) {
      co_await fail(http::HeadError::too_large);
      co_return 0;
    }
    // A head within its first block never waits here.
    if (in.room() == 0) co_await t_.grow_head();
    long n = co_await t_.fill();
    if (n == 0 && !in.empty()) {
      co_await fail(http::HeadError::malformed);  // end of stream inside a head
      co_return 0;
    }
    if (n <= 0) {
      ended_idle_ = n == 0;
      co_await t_.close_now();
      co_return 0;
    }
    if (std::size_t length = parse(req)) co_return length;
  }
}

template <io::Stream S>
io::Task<void> HeadReader<S>::fail(http::HeadError error) {
  t_.out().append(http::error_reply(error));
  if (error == http::HeadError::too_large) {
    co_await t_.close_delayed();
  } else {
    co_await t_.close_now();
  }
}

}  // namespace conn
