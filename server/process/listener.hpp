// The listening socket and the accept loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/io/function_ref.hpp"

namespace process {

// The listen backlog from the first line of somaxconn (nullopt when the file
// could not be read) and the kernel release string.
int listen_backlog(std::optional<std::string_view> somaxconn, std::string_view release);
// The same, read from this host.
int host_listen_backlog();

// How accepted sockets get their options (`configure_accepted`). The
// listening socket has them, and Linux copies them to each connection it
// accepts: the first one is checked, and only if it lacks them is each
// socket configured with calls of its own.
enum class AcceptedOptions : std::uint8_t {
  unchecked,
  inherited,   // every accepted socket has them already
  per_socket,  // each accepted socket is configured (also: the copy turned off)
};

struct Listener {
  int fd = -1;
  std::string address;  // as configured, e.g. ":8090"
  std::string bound;    // as bound, e.g. "[::]:8090"
  std::uint16_t port = 0;
  AcceptedOptions accepted_options = AcceptedOptions::unchecked;
};

// Opens a listening socket for "host:port"; an empty host means every local
// address, IPv6 and IPv4 through one socket where the host allows. On failure
// returns the message to log: "listen tcp ADDRESS: CALL: error text". The
// socket is non-blocking, for the accept loop, and has the options of an
// accepted socket.
std::optional<std::string> open_listener(std::string_view address, Listener& out);

// Accept back-off: 5 ms after the first failure, doubling, at most 1 s.
struct Backoff {
  int ms = 0;
  int next() {
    ms = ms == 0 ? 5 : ms * 2;
    if (ms > 1000) ms = 1000;
    return ms;
  }
};
std::string format_backoff(int ms);  // "5ms", "1s"

class Admission;

// What the accept loop does when accept4 fails with `error` (EAGAIN aside,
// which means nothing is queued): take the next connection at once (a
// connection aborted before it was taken, an interrupted call), back off and
// log (a shortage of descriptors or of kernel memory, a reset before the
// connection was taken, a time-out), or end serving (anything else).
enum class AcceptFailure : std::uint8_t { retry, back_off, fatal };
AcceptFailure classify_accept_failure(int error);

// Accepts until a failure that is not temporary, or until `stop` is set and the
// socket shut down. Once a connection is waiting it takes every one queued
// behind it without blocking, and gives them to `hand_off` together, before it
// waits again, backs off or returns. Every socket it hands off has the
// accepted sockets' options. With `admission`, it takes no connection while
// the process is short of memory (admission.hpp). Returns the message of the
// failure, or nothing when stopped.
using HandOff = io::FunctionRef<void(std::span<const int> fds)>;
std::optional<std::string> accept_loop(Listener& listener, HandOff hand_off,
                                       const std::atomic<bool>& stop,
                                       Admission* admission = nullptr);

}  // namespace process
