#include "server/io/uring/uring_stream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "server/io/socket.hpp"
#include "server/io/socket_calls.hpp"

namespace http {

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
  if (!c.recv_armed && !c.drained && !c.input_shut && !c.input_ended && !c.input_failed) {
    while (true) {
      ssize_t r = socket_recv(c.fd, p + k, n - k, MSG_DONTWAIT);
      if (r > 0) {
        c.drained = static_cast<std::size_t>(r) < n - k;
        k += static_cast<std::size_t>(r);
        break;
      }
      if (r == 0) {
        c.input_ended = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        c.drained = true;
        break;
      }
      c.input_failed = true;
      break;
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
  if (c_ == nullptr || c_->send_failed()) return kError;
  UringConn& c = *c_;
  // While the kernel holds nothing of the connection and nothing waits to be
  // sent, a plain send goes out at once and needs no buffer: the reply to a
  // request read with a plain call, as on a short connection. Once input
  // comes by the ring, sends go by the ring too, with the loop's batch.
  if (c.ops == 0 && c.send_state == SendState::idle) {
    long r = send_without_blocking(c.fd, p, n);
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      c.send_state = SendState::failed;
      return kError;
    }
    std::size_t sent = r > 0 ? static_cast<std::size_t>(r) : 0;
    if (sent == n) return static_cast<long>(n);
    // The rest follows by the ring, in order, as much as the limit takes.
    std::size_t take = std::min(n - sent, kUringSendQueueLimit);
    UringIo& io = loop_.io(c);
    io.sending.append({p + sent, take});
    loop_.count_io(c);
    loop_.send_soon(c);
    return static_cast<long>(sent + take);
  }
  // Bytes join the buffer of the next send until that send is submitted;
  // then they queue behind it. Both together stay within the limit.
  UringIo& io = loop_.io(c);
  std::size_t held = io.sending.size() + io.queued.size();
  if (held >= kUringSendQueueLimit) return kAgain;
  std::size_t take = std::min(n, kUringSendQueueLimit - held);
  if (c.send_state != SendState::in_flight) {
    io.sending.append({p, take});
    loop_.send_soon(c);
  } else {
    io.queued.append({p, take});
  }
  loop_.count_io(c);
  return static_cast<long>(take);
}

std::string UringStream::peer() const {
  return c_ == nullptr ? "unknown" : peer_address(c_->fd);
}

}  // namespace http
