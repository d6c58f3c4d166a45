// What a connection's byte stream offers, whichever engine runs it: the epoll
// and io_uring streams, and the memory streams of the tests and the fuzzers.
// The buffered transport, and through it the connection rules, are written
// against it and constrained by it; each stream states that it fits beside
// its definition, so a stream that drifts from the others fails to compile
// there, not somewhere inside a coroutine that uses it.
#pragma once

#include <chrono>
#include <concepts>
#include <coroutine>
#include <cstddef>
#include <string>

namespace io {

// A type `co_await` takes as it is: an awaiter with no `operator co_await`.
template <class A>
concept Awaiter = requires(A a, std::coroutine_handle<> h) {
  { a.await_ready() } -> std::convertible_to<bool>;
  a.await_suspend(h);
  a.await_resume();
};

// read:  > 0 bytes read, 0 end of stream, kAgain (wait with `readable()`,
//        or with `wait_idle()` between requests), kError (the stream is
//        broken).
// wait_idle: as `readable()`, for a connection that waits for its next
//        request; the loop may end the wait early to have the connection
//        close for room (its `await_resume` is then true).
// write: > 0 bytes taken, kAgain (wait with `writable()`), kError.
// sleep, yield: wait on the loop's timers, or let its other connections run.
// shutdown_write: the sending side ends once what was written has gone. No
//             read follows it: what the peer sends from then on stays in the
//             socket, so that the close answers it with a reset.
// drain(max): up to `max` bytes of queued input are read away before the
//             close, so that the close does not become a reset.
// close: the stream lets go of its socket; nothing is read or written after.
// peer: "address:port" of the other end, for the log.
template <class S>
concept Stream = requires(S& s, const S& cs, char* into, const char* from, std::size_t n,
                          std::chrono::milliseconds delay) {
  requires S::kAgain < 0 && S::kError < 0 && S::kAgain != S::kError;
  { s.read(into, n) } -> std::same_as<long>;
  { s.write(from, n) } -> std::same_as<long>;
  { s.readable() } -> Awaiter;
  { s.wait_idle() } -> Awaiter;
  { s.writable() } -> Awaiter;
  { s.sleep(delay) } -> Awaiter;
  { s.yield() } -> Awaiter;
  s.shutdown_write();
  s.drain(n);
  s.close();
  { cs.peer() } -> std::convertible_to<std::string>;
};

}  // namespace io
