/*
 * Sets and checks socket options, empties a socket before its close, and turns addresses and error
 * numbers into text. One option table serves both the setters and the check, so the two cannot
 * drift apart. The peer lookup fills a zeroed address and hands it to the formatter, which chooses
 * the layout by address family.
 */
#include "server/io/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace io {

namespace {

struct Option {
  int level, name, value;
  bool flag;  // read back as any non-zero value
};
constexpr Option kAcceptedOptions[] = {
    {IPPROTO_TCP, TCP_NODELAY, 1, true},
    {SOL_SOCKET, SO_KEEPALIVE, 1, true},
    {IPPROTO_TCP, TCP_KEEPINTVL, 15, false},
    {IPPROTO_TCP, TCP_KEEPIDLE, 15, false},
};

}  // namespace

void configure_accepted(int fd) {
  for (const Option& o : kAcceptedOptions)
    setsockopt(fd, o.level, o.name, &o.value, sizeof o.value);
}

void configure_listening(int fd) {
  configure_accepted(fd);
  // Every connection accepted takes the listening socket's buffer sizes.
  for (int name : {SO_RCVBUF, SO_SNDBUF})
    setsockopt(fd, SOL_SOCKET, name, &kSocketBufferBytes, sizeof kSocketBufferBytes);
}

bool has_accepted_options(int fd) {
  for (const Option& o : kAcceptedOptions) {
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(fd, o.level, o.name, &value, &len) != 0) return false;
    // A flag matches on truth alone, so a read-back of 4 equals the table's 1; a number such as 15
    // must come back exactly.
    if (o.flag ? (value != 0) != (o.value != 0) : value != o.value) return false;
  }
  return true;
}

void (*before_drain_hook)(int fd) = nullptr;

void drain_input(int fd, std::size_t max) {
  if (before_drain_hook != nullptr) before_drain_hook(fd);
  char scratch[16384];
  // With `max` at 20000 the first read asks for 16384 bytes; if it gets them all, the next asks
  // for 3616, so the limit is never overrun. A negative descriptor reads nothing.
  while (fd >= 0 && max > 0) {
    ssize_t r = ::recv(fd, scratch, std::min(max, sizeof scratch), MSG_DONTWAIT);
    if (r <= 0) return;
    max -= static_cast<std::size_t>(r);
  }
}

std::string format_address(const void* addr) {
  char text[INET6_ADDRSTRLEN] = "";
  auto* sa = static_cast<const sockaddr*>(addr);
  if (sa->sa_family == AF_INET) {
    auto* in = static_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  auto* in6 = static_cast<const sockaddr_in6*>(addr);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in6->sin6_port));
  }
  inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  std::string out = "[";
  out.append(text).append("]:").append(std::to_string(ntohs(in6->sin6_port)));
  return out;
}

std::string peer_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown";
  return format_address(&ss);
}

std::string error_text(int error) {
  std::string s = std::strerror(error);
  for (char& c : s) {
    // Only ASCII capitals change: setting bit 0x20 turns 'T' (0x54) into 't' (0x74).
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  }
  return s;
}

}  // namespace io
