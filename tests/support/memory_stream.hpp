// An in-memory transport for the connection loop: input given as pieces (to
// test every way a peer may split its bytes), output collected as written.
// Every wait completes at once, so a whole connection runs synchronously.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "server/conn.hpp"
#include "server/router.hpp"

namespace http::testing {

// What the peer does once all its bytes are read: close its sending side, so
// reads see the end of the stream, or keep the connection open and send
// nothing more, so a connection that reads again waits for good.
enum class Peer { closes, holds_open };

class MemoryStream {
 public:
  static constexpr long kError = -1;
  static constexpr long kAgain = -2;

  explicit MemoryStream(std::vector<std::string_view> pieces, Peer peer = Peer::closes)
      : pieces_(std::move(pieces)), peer_(peer) {}

  long read(char* p, std::size_t n) {
    if (fail_reads_) return kError;
    while (piece_ < pieces_.size() && offset_ == pieces_[piece_].size()) {
      ++piece_;
      offset_ = 0;
    }
    if (piece_ == pieces_.size()) {
      if (peer_ == Peer::closes) return 0;
      waiting = true;
      return kAgain;
    }
    std::string_view rest = pieces_[piece_].substr(offset_);
    std::size_t take = std::min(n, rest.size());
    std::memcpy(p, rest.data(), take);
    offset_ += take;
    bytes_read += take;
    return static_cast<long>(take);
  }
  long write(const char* p, std::size_t n) {
    if (fail_writes_) return kError;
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
  std::suspend_never writable() { return {}; }
  std::suspend_never sleep(std::chrono::milliseconds) {
    slept = true;
    return {};
  }
  std::suspend_never yield() { return {}; }
  void shutdown_write() { shut_down = true; }
  void drain(std::size_t) {}
  void close() { closed = true; }
  std::string peer() const { return "127.0.0.1:40000"; }

  void fail_writes() { fail_writes_ = true; }
  void fail_reads() { fail_reads_ = true; }

  std::string output;
  std::size_t bytes_read = 0;
  std::size_t writes = 0;
  bool shut_down = false;  // delayed close: the sending side was shut first
  bool slept = false;
  bool closed = false;
  bool waiting = false;  // read everything and asked for more from a peer holding on

 private:
  std::vector<std::string_view> pieces_;
  Peer peer_;
  std::size_t piece_ = 0, offset_ = 0;
  bool fail_reads_ = false, fail_writes_ = false;
};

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
};

// Runs one connection over `pieces` to its end. With `Peer::closes` the input
// ends with the last piece, so a connection that would stay open sees end of
// stream instead: it reports `open` when it closed only because the input ran
// out. With `Peer::holds_open` a connection that asks for more than the input
// is left waiting, and its coroutines are destroyed where they wait.
Outcome run_connection(const Router& router, std::vector<std::string_view> pieces,
                       Peer peer = Peer::closes);
// The same, with the input cut into pieces at `cuts` (offsets into `input`).
Outcome run_split(const Router& router, std::string_view input,
                  const std::vector<std::size_t>& cuts, Peer peer = Peer::closes);

// A router with the server's one route.
const Router& greeting_router();

// Replaces the value of every "Date: " line with a fixed text of equal length.
std::string mask_date(std::string s);

}  // namespace http::testing
