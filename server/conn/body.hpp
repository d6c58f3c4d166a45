// Request bodies as the server reads them: only to discard them, within
// limits, before the reply (so that a small one lets the connection carry
// on) and after it (so that it closes cleanly, or carries on).
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "server/conn/transport.hpp"
#include "server/http/chunked.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/io/buffer.hpp"
#include "server/io/stream.hpp"
#include "server/io/task.hpp"

namespace conn {

// Request bodies nobody reads are discarded up to this many bytes.
inline constexpr std::uint64_t kBodyDiscardLimit = 256 << 10;

enum class BodyStatus : std::uint8_t { ended, limit, error };

// A request body as the server reads it.
struct BodyState {
  http::BodyKind kind = http::BodyKind::none;
  std::uint64_t remaining = 0;  // for BodyKind::length
  http::ChunkedDecoder chunked;
  bool error = false;

  explicit BodyState(const http::Request& req) : kind(req.body) {
    if (kind == http::BodyKind::length) remaining = static_cast<std::uint64_t>(req.content_length);
  }
  bool done() const {
    if (kind == http::BodyKind::length) return remaining == 0;
    if (kind == http::BodyKind::chunked) return chunked.done();
    return true;
  }
};

// Lifetimes: each `Task` here is lazy and awaited where it is created, so the
// caller's frame, and everything the reference parameters point into, stays
// suspended and alive until the task has ended.

// Reads and drops body bytes until the body ends, `limit` bytes have been
// dropped in this call (counted in `count`), or reading fails.
template <io::Stream S>
io::Task<BodyStatus> discard(Transport<S>& t, BodyState& body, std::uint64_t limit,
                             std::uint64_t& count) {
  io::Buffer& in = t.in();
  while (true) {
    if (body.error) co_return BodyStatus::error;
    if (count >= limit) co_return BodyStatus::limit;
    if (body.done()) co_return BodyStatus::ended;
    if (!in.empty()) {
      if (body.kind == http::BodyKind::length) {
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
      if (r.status == http::ChunkedDecoder::Status::failed) body.error = true;
      if (r.status != http::ChunkedDecoder::Status::need_more || r.consumed > 0) continue;
      if (count >= limit) continue;
    }
    // The decoder needs more than is buffered (or nothing is buffered).
    if (co_await t.fill() <= 0) body.error = true;
  }
}

// Reads and drops an unread body before the reply; true when it is too large
// and given up. A body that cannot be read closes the connection after the
// reply.
template <io::Stream S>
io::Task<bool> discard_before_reply(Transport<S>& t, http::ResponseWriter& w, BodyState& body) {
  if (body.kind == http::BodyKind::length && body.remaining >= kBodyDiscardLimit) co_return true;
  std::uint64_t count = 0;
  switch (co_await discard(t, body, kBodyDiscardLimit + 1, count)) {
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
// the discard limit, so the connection closes cleanly or carries on; nothing
// of a declared length when the request asked to close (`close_requested`:
// by the time the reply is out the request's own bytes are gone). True when
// it stopped short.
template <io::Stream S>
io::Task<bool> discard_after_reply(Transport<S>& t, BodyState& body, bool close_requested) {
  if (body.kind == http::BodyKind::length) {
    if (close_requested) co_return false;
    if (body.remaining > kBodyDiscardLimit) co_return true;
  }
  std::uint64_t count = 0;
  co_await discard(t, body, kBodyDiscardLimit, count);
  co_return count == kBodyDiscardLimit;
}

}  // namespace conn
