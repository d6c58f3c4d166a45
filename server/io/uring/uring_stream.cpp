#include "server/io/uring/uring_stream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "server/io/socket.hpp"
#include "server/io/socket_calls.hpp"

namespace io {

long UringStream::read(char* p, std::size_t n) {
  if (c_ == nullptr || c_->send_failed()) return kError;
  UringConn& c = *c_;
  // A read takes, in order and up to `n`, all the input the engine holds for
  // the connection (what it kept, then what this pass's completions brought)
  // and, where it may, what the socket holds behind it: what one read on
  // epoll takes of the same arrival.
  std::size_t k = 0;
  if (c.has_input()) {
    Buffer& in = c.io->input;
    k = std::min(n, in.size());
    std::memcpy(p, in.data(), k);
    in.consume(k);
    if (in.empty()) loop_.drop_io(c);
  }
  k += loop_.take_fresh(c, p + k, n - k);
  if (k == n) return static_cast<long>(k);
  // With no receive armed every completion has been reaped and its input
  // taken above, so a plain read takes what comes next; not once the socket
  // was found empty, whose next bytes come by the receive that a read arms
  // below. A short connection whose request is already there never arms one.
  if (!c.recv_armed && !c.found_empty && !c.input_shut && !c.input_ended && !c.input_failed) {
    long r = receive_without_blocking(c.fd, p + k, n - k);
    if (r > 0) {
      c.found_empty = static_cast<std::size_t>(r) < n - k;
      k += static_cast<std::size_t>(r);
    } else if (r == 0) {
      c.input_ended = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      c.found_empty = true;
    } else {
      c.input_failed = true;
    }
  }
  if (k > 0) return static_cast<long>(k);
  if (c.input_failed) return kError;
  if (c.input_ended) return 0;
  // After the half-close nothing more is taken from the socket (the stream
  // is only waited on by the delay and then closed).
  if (!c.recv_armed && !c.input_shut) loop_.arm_recv(c);
  return kAgain;
}

long UringStream::write(const char* p, std::size_t n) {
  return c_ == nullptr ? kError : loop_.write(*c_, p, n);
}

std::string UringStream::peer() const {
  return c_ == nullptr ? "unknown" : peer_address(c_->fd);
}

}  // namespace io
