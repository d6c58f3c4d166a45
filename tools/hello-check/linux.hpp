// The few Linux system calls hello-check makes, made directly: the program
// links no C library (see hello_check.cpp). Only the numbers, types and
// constants of the C library's headers are used, never its functions.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>

#include <cstddef>

namespace hello_check::linux_calls {

// A system call's result: the value, or -errno for an error (-4095..-1).
#if defined(__x86_64__)
inline long call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                 long f = 0) {
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  register long r9 asm("r9") = f;
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return result;
}
#elif defined(__aarch64__)
inline long call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                 long f = 0) {
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  register long x4 asm("x4") = e;
  register long x5 asm("x5") = f;
  asm volatile("svc 0"
               : "+r"(x0)
               : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
               : "memory");
  return x0;
}
#else
#error "hello-check makes its system calls itself: add this machine's calling convention here"
#endif

inline long arg(const void* p) {
  return reinterpret_cast<long>(p);
}

inline int socket(int domain, int type, int protocol) {
  return static_cast<int>(call(SYS_socket, domain, type, protocol));
}
inline int connect(int fd, const sockaddr* address, socklen_t size) {
  return static_cast<int>(call(SYS_connect, fd, arg(address), size));
}
inline int socket_error(int fd) {
  int error = 0;
  socklen_t size = sizeof error;
  long r = call(SYS_getsockopt, fd, SOL_SOCKET, SO_ERROR, arg(&error), arg(&size));
  return r < 0 ? static_cast<int>(-r) : error;
}
inline long send(int fd, const void* data, std::size_t size) {
  // MSG_NOSIGNAL: a peer that has gone is an error to report, not SIGPIPE.
  return call(SYS_sendto, fd, arg(data), static_cast<long>(size), MSG_NOSIGNAL, 0, 0);
}
inline long receive(int fd, void* data, std::size_t size) {
  return call(SYS_recvfrom, fd, arg(data), static_cast<long>(size), 0, 0, 0);
}
// ppoll, which every architecture has (arm64 has no poll): the count of
// descriptors ready, 0 on time-out, or -errno.
inline int wait_for(int fd, short events, const timespec& timeout) {
  pollfd p{fd, events, 0};
  return static_cast<int>(call(SYS_ppoll, arg(&p), 1, arg(&timeout), 0, 8));
}
inline timespec monotonic_now() {
  timespec t{};
  call(SYS_clock_gettime, CLOCK_MONOTONIC, arg(&t));
  return t;
}
inline void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    long w = call(SYS_write, fd, arg(data), static_cast<long>(size));
    if (w <= 0) return;
    data += w;
    size -= static_cast<std::size_t>(w);
  }
}
[[noreturn]] inline void exit_process(int status) {
  for (;;) call(SYS_exit_group, status);
}

}  // namespace hello_check::linux_calls
