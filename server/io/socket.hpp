// What both I/O engines and the listener do with a socket beside reading and
// writing it: the options of an accepted socket, the read-away before a close,
// the peer's address as text, and the system's text for an error number.
#pragma once

#include <cstddef>
#include <string>

namespace io {

// The socket options of every accepted connection: no Nagle delay, and TCP
// keep-alive probes after 15 s of silence, every 15 s.
void configure_accepted(int fd);
// The same options on a listening socket: Linux copies them to every
// connection it accepts, which then needs no calls of its own. With them go
// fixed socket buffers of `kSocketBufferBytes` each way (Linux doubles the
// figure for its own bookkeeping), in place of ones the kernel grows to
// megabytes: what the kernel holds for a connection whose bytes wait counts
// against a cgroup v2 memory limit, and a peer that keeps sending while its
// head waits, or never reads its replies, would hold that much each. A head,
// a pipelined batch or a reply fits many times over; only a body's upload
// is slower, and this server reads bodies only to discard them.
void configure_listening(int fd);
inline constexpr int kSocketBufferBytes = 16 << 10;
// Whether an accepted socket has those options already.
bool has_accepted_options(int fd);

// Reads away and drops up to `max` bytes queued on `fd` without waiting, so
// that a close with unread input does not become a reset that could destroy
// the reply in flight. Always at least one read, even when the last one
// emptied the socket: bytes that came in since then count too.
void drain_input(int fd, std::size_t max);
// Tests only: called with the socket as `drain_input` starts, so a test can
// make bytes arrive just before the drain.
extern void (*before_drain_hook)(int fd);

// Formats a socket address as "1.2.3.4:5" or "[::1]:5"; IPv4-mapped IPv6
// addresses show as IPv4.
std::string format_address(const void* sockaddr);
// The peer of a connected socket, formatted; "unknown" when it cannot be had.
std::string peer_address(int fd);

// "too many open files": the system's text for an error, in lower case.
std::string error_text(int error);

}  // namespace io
