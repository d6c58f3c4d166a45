#include "server/io/epoll/epoll_stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/io/socket.hpp"
#include "server/io/socket_calls.hpp"

namespace io {

EpollStream::EpollStream(EpollLoop& loop, int fd) : loop_(loop) {
  watch_.fd = fd;
}

long EpollStream::read(char* p, std::size_t n) {
  // A read that came back short emptied the socket; with edge-triggered
  // events, nothing new can be there until the loop reports input again.
  // Skipping that read saves a system call per request. A hang-up reported
  // together with data is the exception: no further event would announce it.
  // Before the socket has joined epoll no event can report input, and the
  // skip is safe all the same: kAgain sends the caller to `readable()`, which
  // adds the socket first, and adding reports input already queued as an edge.
  if (broken_) return kError;
  if (found_empty_ && !watch_.input_event && !watch_.hung_up) return kAgain;
  watch_.input_event = false;
  long r = receive_without_blocking(watch_.fd, p, n);
  if (r >= 0) {
    found_empty_ = r > 0 && static_cast<std::size_t>(r) < n;
    return r;
  }
  found_empty_ = false;
  return (errno == EAGAIN || errno == EWOULDBLOCK) ? kAgain : kError;
}

long EpollStream::write(const char* p, std::size_t n) {
  if (broken_) return kError;
  long r = send_without_blocking(watch_.fd, p, n);
  if (r >= 0) return r;
  return (errno == EAGAIN || errno == EWOULDBLOCK) ? kAgain : kError;
}

void EpollStream::shutdown_write() {
  if (watch_.fd >= 0) ::shutdown(watch_.fd, SHUT_WR);
}

void EpollStream::drain(std::size_t max) {
  drain_input(watch_.fd, max);
}

void EpollStream::close() {
  if (watch_.fd < 0) return;
  ::close(watch_.fd);  // also leaves the epoll set
  watch_.fd = -1;
}

std::string EpollStream::peer() const {
  return peer_address(watch_.fd);
}

}  // namespace io
