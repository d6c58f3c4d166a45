// An in-memory transport for the connection loop: input given as pieces (to
// test every way a peer may split its bytes), output collected as written.
// Every wait completes at once (unless the peer holds the connection open
// with nothing left to send), so a whole connection runs synchronously.
//
// Given a seed other than 0 the stream is hostile the ways a socket may be:
// a read meets "try again" between pieces and at random points, and returns
// any count from one byte up; a write meets "try again" at random points and
// takes any count from one byte up. So the paths that only a slow peer or a
// full socket buffer reach (buffer release while idle, partial and resumed
// flushes) run under the same tables as the polite stream, which must give
// the same bytes and the same ending.
//
// Given `Faults`, the Nth read or write call (counted from the first, "try
// again" answers included) and every later one return an error, as a socket
// does once its peer has reset it. The calls made after the first failure are
// counted, so a test can see a connection that tries again.
//
// It is a `Stream` (stream.hpp) as the socket streams are; the rest
// (`fail_reads`, `fail_writes`, the public records) is for tests.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/conn/conn.hpp"
#include "server/conn/loop_context.hpp"
#include "server/http/router.hpp"
#include "server/io/stream.hpp"
#include "tests/support/xorshift.hpp"

namespace tests {

// What the peer does once all its bytes are read: close its sending side, so
// reads see the end of the stream, or keep the connection open and send
// nothing more, so a connection that reads again waits for good.
enum class Peer { closes, holds_open };

// Whether a connection run consults the caches around the message rules:
// this thread's, which earlier runs have filled as earlier connections fill a
// loop's, or none, so that the head parser, the router and the response
// writer answer every request themselves.
enum class Caches { on, off };

// Which read and which write call fails first (1 = the first); 0: none fails.
struct Faults {
  std::size_t read_at = 0;
  std::size_t write_at = 0;
};

// What a stream saw of its connection's calls.
struct Calls {
  std::size_t reads = 0, writes = 0;
  // Whether an injected failure came, and the output written before the first.
  bool read_failed = false, write_failed = false;
  std::size_t output_at_failure = 0;
  // Reads after a failed read; reads and writes after a failed write.
  std::size_t after_read_failure = 0, after_write_failure = 0;
  bool closed = false;
};

class MemoryStream {
 public:
  static constexpr long kError = -1;
  static constexpr long kAgain = -2;

  explicit MemoryStream(std::vector<std::string_view> pieces, Peer peer = Peer::closes,
                        std::uint64_t seed = 0, Faults faults = {})
      : pieces_(std::move(pieces)), peer_(peer), rng_{seed}, faults_(faults) {}

  long read(char* p, std::size_t n) {
    ++calls.reads;
    if (calls.write_failed) count_call(calls.after_write_failure);
    if (calls.read_failed) {
      count_call(calls.after_read_failure);
      return kError;
    }
    if (faults_.read_at != 0 && calls.reads >= faults_.read_at) return fail(calls.read_failed);
    while (piece_ < pieces_.size() && offset_ == pieces_[piece_].size()) {
      ++piece_;
      offset_ = 0;
      between_pieces_ = true;
    }
    if (hostile() && (std::exchange(between_pieces_, false) || one_in(4))) return kAgain;
    if (piece_ == pieces_.size()) {
      if (peer_ == Peer::closes) return 0;
      waiting = true;
      return kAgain;
    }
    std::string_view rest = pieces_[piece_].substr(offset_);
    std::size_t take = some_of(std::min(n, rest.size()));
    std::memcpy(p, rest.data(), take);
    offset_ += take;
    bytes_read += take;
    return static_cast<long>(take);
  }
  long write(const char* p, std::size_t n) {
    ++calls.writes;
    if (calls.write_failed) {
      count_call(calls.after_write_failure);
      return kError;
    }
    if (faults_.write_at != 0 && calls.writes >= faults_.write_at) return fail(calls.write_failed);
    if (hostile() && one_in(4)) return kAgain;
    n = some_of(n);
    output.append(p, n);
    ++writes;
    return static_cast<long>(n);
  }
  // Completes at once, unless the peer holds the connection open with nothing
  // left to send: then it never completes.
  struct Readable {
    bool ready;
    bool await_ready() const noexcept { return ready; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    void await_resume() const noexcept {}
  };
  Readable readable() { return {!waiting}; }
  struct Idle : Readable {
    bool await_resume() const noexcept { return false; }
  };
  Idle wait_idle() { return {{!waiting}}; }
  std::suspend_never writable() { return {}; }
  std::suspend_never sleep(std::chrono::milliseconds) {
    slept = true;
    return {};
  }
  std::suspend_never yield() { return {}; }
  void shutdown_write() { shut_down = true; }
  void drain(std::size_t) {}
  void close() { calls.closed = true; }
  std::string peer() const { return "127.0.0.1:40000"; }

  // From now on every read, or every write, fails.
  void fail_reads() { faults_.read_at = calls.reads + 1; }
  void fail_writes() { faults_.write_at = calls.writes + 1; }

  std::string output;
  std::size_t bytes_read = 0;
  std::size_t writes = 0;  // writes that took bytes
  Calls calls;
  bool shut_down = false;  // delayed close: the sending side was shut first
  bool slept = false;
  bool waiting = false;  // read everything and asked for more from a peer holding on

 private:
  // A connection that keeps calling a failed stream would spin here for good.
  static constexpr std::size_t kCallsAfterFailureLimit = 1000;

  long fail(bool& failed) {
    if (!calls.read_failed && !calls.write_failed) calls.output_at_failure = output.size();
    failed = true;
    return kError;
  }
  void count_call(std::size_t& after) {
    if (++after > kCallsAfterFailureLimit) std::abort();
  }
  bool hostile() const { return rng_.state != 0; }
  std::uint64_t next() { return rng_.next(); }
  bool one_in(std::uint64_t n) { return next() % n == 0; }
  // Between 1 and `n` (n > 0) when hostile, else `n`.
  std::size_t some_of(std::size_t n) {
    if (!hostile() || n <= 1) return n;
    return 1 + static_cast<std::size_t>(next() % n);
  }

  std::vector<std::string_view> pieces_;
  Peer peer_;
  std::size_t piece_ = 0, offset_ = 0;
  bool between_pieces_ = false;
  XorShift rng_;  // 0: polite
  Faults faults_;
};
static_assert(io::Stream<MemoryStream>);

// How a connection ended.
enum class Ending { open, closed, delayed_close };

struct Outcome {
  std::string output;
  Ending ending;
  std::size_t bytes_read;
  // Only with a peer that holds the connection open: the connection read all
  // input and is waiting for more. `output` is what it wrote until then, and
  // `ending` is `open`.
  bool waiting = false;
  Calls calls;
};

// Runs one connection over `pieces` to its end. With `Peer::closes` the input
// ends with the last piece, so a connection that would stay open sees end of
// stream instead: it reports `open` when it closed only because the input ran
// out. With `Peer::holds_open` a connection that asks for more than the input
// is left waiting, and its coroutines are destroyed where they wait.
// A `seed` other than 0 makes the stream hostile, and `faults` fail its calls
// (see `MemoryStream`).
Outcome run_connection(const http::Router& router, std::vector<std::string_view> pieces,
                       Peer peer = Peer::closes, std::uint64_t seed = 0, Faults faults = {},
                       Caches caches = Caches::on);
inline Outcome run_connection(const http::Router& router, std::vector<std::string_view> pieces,
                              std::uint64_t seed) {
  return run_connection(router, std::move(pieces), Peer::closes, seed);
}
// The same, with the input cut into pieces at `cuts` (offsets into `input`).
Outcome run_split(const http::Router& router, std::string_view input,
                  const std::vector<std::size_t>& cuts, Peer peer = Peer::closes,
                  std::uint64_t seed = 0, Faults faults = {}, Caches caches = Caches::on);
inline Outcome run_split(const http::Router& router, std::string_view input,
                         const std::vector<std::size_t>& cuts, std::uint64_t seed) {
  return run_split(router, input, cuts, Peer::closes, seed);
}

// A router with the server's one route.
const http::Router& greeting_router();

// Loop contexts for connections run over memory, with no loop: their memory
// shares have no limit, so nothing waits for memory. `shared_context` is the
// one context per router that every "memos on" run of a test binary shares,
// so a row runs on what the rows before it left, as the connections of one
// loop do; a fresh one (`fresh_context`) starts with nothing, its memos on
// or off.
conn::LoopContext& shared_context(const http::Router& router);
std::unique_ptr<conn::LoopContext> fresh_context(const http::Router& router, Caches caches);

// Replaces the value of every "Date: " line with a fixed text of equal length.
std::string mask_date(std::string s);

}  // namespace tests
