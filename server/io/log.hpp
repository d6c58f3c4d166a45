// The server log: one time-stamped line per message on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

namespace io {

// Loads the local time zone. Called at start-up, because the first log line
// usually comes when descriptors are exhausted and the zone file could not be
// opened any more.
void init_server_log();

// Writes "YYYY/MM/DD hh:mm:ss message\n" in one write under one process-wide
// lock (the line feed only when the message lacks one). A failed write is
// dropped, except that a standard error whose reader has gone ends the process
// by SIGPIPE.
void server_log(std::string_view message);

// Lets at most one line through per `interval`; the lines held back between
// two that go are counted, and the count goes with the next line let through.
// Not thread-safe by itself.
class LineThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LineThrottle(Clock::duration interval) : interval_(interval) {}
  // The number of lines held back since the last one let through, when a
  // line at `now` may go; nothing when it is held back.
  std::optional<std::uint64_t> admit(Clock::time_point now);

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
  std::uint64_t held_ = 0;
};

// Reports a connection closed without a reply because `failure` (an
// allocation that failed, or another exception) escaped its coroutine, or
// stopped it from starting: "http: connection closed: cannot allocate
// memory". Under memory pressure such failures come in bursts, and a line for
// each would flood the log, so at most one line per second goes out for the
// whole process, saying how many were held back since the last one. Takes no
// memory from the heap for the line itself and never throws.
void log_connection_failure(std::exception_ptr failure) noexcept;

// A type's readable name (demangled when it can be).
std::string type_name(const std::type_info& type);

// Reports a handler that threw `failure` while serving `method` `target` to
// `peer`, whose connection then closes with no reply:
//   http: panic serving PEER: WHAT
//   handler for METHOD TARGET threw TYPE
// the second line (the trace) cut at 64 KiB.
void log_panic(std::string_view peer, std::string_view method, std::string_view target,
               std::exception_ptr failure);

}  // namespace io
