// recv and send on a connection's socket, and the epoll loop's wait, without
// the C library's thread-cancellation bookkeeping. glibc's recv, send and
// epoll_wait are cancellation points, so each call switches the thread's
// cancellation state off and on around the system call; syscall(2) is no
// cancellation point, and no thread of this server is ever cancelled, so the
// bookkeeping is work for nothing on every read, write and wait (bench
// scenario (e) counts it). The result is the system call's: a count, or -1
// with errno set.
#pragma once

#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace io {

#if defined(__SANITIZE_THREAD__)
#define HELLO_SOCKET_CALLS_BY_LIBRARY 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HELLO_SOCKET_CALLS_BY_LIBRARY 1
#endif
#endif

#if defined(HELLO_SOCKET_CALLS_BY_LIBRARY)
// ThreadSanitizer orders the work of threads that talk over a socket by these
// library calls (the tests' clients and the server's loops do): it keeps them.
inline long socket_recv(int fd, void* p, std::size_t n, int flags) {
  return ::recv(fd, p, n, flags);
}
inline long socket_send(int fd, const void* p, std::size_t n, int flags) {
  return ::send(fd, p, n, flags);
}
inline int wait_events(int epoll_fd, epoll_event* events, int capacity, int timeout) {
  return ::epoll_wait(epoll_fd, events, capacity, timeout);
}
#else
inline long socket_recv(int fd, void* p, std::size_t n, int flags) {
  return ::syscall(SYS_recvfrom, fd, p, n, flags, nullptr, nullptr);
}
inline long socket_send(int fd, const void* p, std::size_t n, int flags) {
  return ::syscall(SYS_sendto, fd, p, n, flags, nullptr, nullptr);
}
// epoll_pwait with no signal mask is epoll_wait, and exists on every
// architecture (arm64 has no epoll_wait of its own).
inline int wait_events(int epoll_fd, epoll_event* events, int capacity, int timeout) {
  return static_cast<int>(
      ::syscall(SYS_epoll_pwait, epoll_fd, events, capacity, timeout, nullptr, _NSIG / 8));
}
#endif

// Whether the socket holds input not read yet; its end of stream, or an
// error, is none.
inline bool input_waits(int fd) {
  char byte;
  long r;
  do {
    r = socket_recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// A receive that never waits, tried again when a signal interrupts it: a byte
// count (0 at the end of stream), or -1 with errno set (EAGAIN when nothing is
// queued). What that means for the connection is the caller's.
inline long receive_without_blocking(int fd, void* p, std::size_t n) {
  long r;
  do {
    r = socket_recv(fd, p, n, MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  return r;
}

// A send that never waits and raises no SIGPIPE, tried again when a signal
// interrupts it: a byte count, or -1 with errno set (EAGAIN when the socket
// takes nothing now). What that means for the connection is the caller's.
inline long send_without_blocking(int fd, const void* p, std::size_t n) {
  long r;
  do {
    r = socket_send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace io
