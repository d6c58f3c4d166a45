// hello-check: the container image's health check. It connects to
// 127.0.0.1:8090, sends GET /hello and exits 0 only when the reply is the
// server's greeting, byte for byte but for the Date's digits and names,
// within 2 s in all; otherwise it writes one line saying why to standard
// error and exits 1 ("unhealthy" to Docker, Podman, Compose, ECS and Nomad).
// Like the server it takes no arguments (any given are ignored) and reads no
// environment or file: nothing outside it can point it at another address.
//
// It links no C library: a health check runs every few seconds in every
// container, and this way it is a few KB that start at once, under qemu too.
// linux.hpp makes the system calls; _start below stands in for the C
// runtime's start-up.
#include <errno.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "tools/hello-check/linux.hpp"

namespace hello_check {
namespace {

namespace sys = linux_calls;

constexpr std::uint16_t kPort = 8090;
constexpr long kBudgetNs = 2'000'000'000;  // for everything, connect to last byte

constexpr char kRequest[] =
    "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:8090\r\nConnection: close\r\n\r\n";
// The greeting as the server frames it for that request. In the Date, 'A'
// stands for any ASCII letter and '0' for any digit.
constexpr char kReply[] =
    "HTTP/1.1 200 OK\r\n"
    "Date: Aaa, 00 Aaa 0000 00:00:00 GMT\r\n"
    "Content-Length: 17\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "hello from GO!!!\n";
constexpr std::size_t kReplySize = sizeof kReply - 1;
constexpr std::size_t kDateAt = sizeof "HTTP/1.1 200 OK\r\nDate: " - 1;
constexpr std::size_t kDateSize = sizeof "Aaa, 00 Aaa 0000 00:00:00 GMT" - 1;

// Network byte order, whatever the machine's.
constexpr std::uint16_t net16(std::uint16_t v) {
  return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? v : __builtin_bswap16(v);
}
constexpr std::uint32_t net32(std::uint32_t v) {
  return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? v : __builtin_bswap32(v);
}

bool letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool digit(char c) {
  return c >= '0' && c <= '9';
}

// Whether byte `at` of a reply can be byte `at` of the greeting.
bool fits(std::size_t at, char c) {
  if (at >= kDateAt && at < kDateAt + kDateSize) {
    if (kReply[at] == 'A' || kReply[at] == 'a') return letter(c);
    if (kReply[at] == '0') return digit(c);
  }
  return kReply[at] == c;
}

// ---- the one line of a failure --------------------------------------------

struct Line {
  char text[256];
  std::size_t size = 0;
  Line& add(const char* s) {
    while (*s != '\0' && size < sizeof text - 1) text[size++] = *s++;
    return *this;
  }
  Line& add(unsigned long n) {
    char digits[20];
    std::size_t k = 0;
    do {
      digits[k++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    while (k > 0 && size < sizeof text - 1) text[size++] = digits[--k];
    return *this;
  }
  // Bytes a peer sent, with what is not printable ASCII escaped.
  Line& quote(const char* s, std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    add("\"");
    for (std::size_t i = 0; i < n && size < sizeof text - 8; ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c == '\r') {
        add("\\r");
      } else if (c == '\n') {
        add("\\n");
      } else if (c == '"' || c == '\\' || c < 0x20 || c > 0x7e) {
        char e[] = {'\\', 'x', kHex[c >> 4], kHex[c & 15], '\0'};
        add(e);
      } else {
        text[size++] = static_cast<char>(c);
      }
    }
    return add("\"");
  }
};

const char* error_text(int error) {
  switch (error) {
    case ECONNREFUSED:
      return "connection refused";
    case ECONNRESET:
      return "connection reset by peer";
    case ETIMEDOUT:
      return "timed out";
    case ENETUNREACH:
      return "network is unreachable";
    case EHOSTUNREACH:
      return "no route to host";
    case EADDRNOTAVAIL:
      return "cannot assign requested address";
    case EMFILE:
    case ENFILE:
      return "too many open files";
    case ENOBUFS:
    case ENOMEM:
      return "cannot allocate memory";
    case EPERM:
    case EACCES:
      return "operation not permitted";
    case EPIPE:
      return "broken pipe";
    default:
      return nullptr;
  }
}

[[noreturn]] void unhealthy(Line& line) {
  line.add("\n");
  sys::write_all(2, line.text, line.size);
  sys::exit_process(1);
}

[[noreturn]] void failed(const char* step, int error) {
  Line line;
  line.add("hello-check: ").add(step).add(" 127.0.0.1:8090: ");
  if (const char* text = error_text(error)) {
    line.add(text);
  } else {
    line.add("error ").add(static_cast<unsigned long>(error));
  }
  unhealthy(line);
}

// ---- time -----------------------------------------------------------------

long since(const timespec& start) {
  timespec now = sys::monotonic_now();
  return (now.tv_sec - start.tv_sec) * 1'000'000'000 + (now.tv_nsec - start.tv_nsec);
}

// Waits for `events` on `fd` for what is left of the budget; false when none
// is left.
bool wait(int fd, short events, const timespec& start) {
  for (;;) {
    long left = kBudgetNs - since(start);
    if (left <= 0) return false;
    timespec timeout{left / 1'000'000'000, left % 1'000'000'000};
    int r = sys::wait_for(fd, events, timeout);
    if (r > 0) return true;
    if (r < 0 && r != -EINTR) failed("poll", -r);
  }
}

[[noreturn]] void out_of_time(const char* what, std::size_t got) {
  Line line;
  line.add("hello-check: ").add(what).add(" within 2 s");
  if (got > 0) line.add(" (").add(static_cast<unsigned long>(got)).add(" bytes of it)");
  unhealthy(line);
}

// ---- the check --------------------------------------------------------------

[[noreturn]] void check() {
  const timespec start = sys::monotonic_now();
  int fd = sys::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) failed("socket for", -fd);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = net16(kPort);
  address.sin_addr.s_addr = net32(INADDR_LOOPBACK);
  int r = sys::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (r < 0 && r != -EINPROGRESS) failed("connect", -r);
  if (r < 0) {
    if (!wait(fd, POLLOUT, start)) out_of_time("no connection", 0);
    if (int error = sys::socket_error(fd)) failed("connect", error);
  }

  std::size_t sent = 0;
  while (sent < sizeof kRequest - 1) {
    long w = sys::send(fd, kRequest + sent, sizeof kRequest - 1 - sent);
    if (w > 0) {
      sent += static_cast<std::size_t>(w);
    } else if (w == -EAGAIN) {
      if (!wait(fd, POLLOUT, start)) out_of_time("the request not sent", 0);
    } else if (w != -EINTR) {
      failed("send to", static_cast<int>(-w));
    }
  }

  // Each byte is held against the greeting as it comes, so a wrong reply
  // fails at once; one more byte than the greeting is wrong too.
  char reply[kReplySize + 1];
  std::size_t got = 0;
  while (got < kReplySize) {
    long n = sys::receive(fd, reply + got, sizeof reply - got);
    if (n == -EAGAIN) {
      if (!wait(fd, POLLIN, start)) out_of_time("no whole reply", got);
      continue;
    }
    if (n == -EINTR) continue;
    if (n < 0) failed("receive from", static_cast<int>(-n));
    if (n == 0) {
      Line line;
      line.add("hello-check: the connection closed after ")
          .add(static_cast<unsigned long>(got))
          .add(" bytes of the reply");
      if (got > 0) line.add(": ").quote(reply, got < 60 ? got : 60);
      unhealthy(line);
    }
    for (std::size_t end = got + static_cast<std::size_t>(n); got < end; ++got) {
      if (got < kReplySize && fits(got, reply[got])) continue;
      Line line;
      line.add("hello-check: not the greeting: ");
      if (got >= kReplySize) {
        unhealthy(line.add("more bytes than it has"));
      }
      // The line of the reply that differs, as far as it came.
      std::size_t from = got;
      while (from > 0 && reply[from - 1] != '\n') --from;
      std::size_t to = from;
      while (to < end && reply[to] != '\r' && reply[to] != '\n') ++to;
      unhealthy(line.quote(reply + from, to - from < 60 ? to - from : 60));
    }
  }
  sys::exit_process(0);
}

}  // namespace
}  // namespace hello_check

// The compiler may call these four for copies and zeroing even here; the
// barrier keeps it from making each loop a call to the function itself.
extern "C" {
void* memset(void* to, int value, std::size_t n) {
  auto* p = static_cast<unsigned char*>(to);
  for (std::size_t i = 0; i < n; ++i) {
    p[i] = static_cast<unsigned char>(value);
    asm volatile("" ::: "memory");
  }
  return to;
}
void* memcpy(void* to, const void* from, std::size_t n) {
  auto* d = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  for (std::size_t i = 0; i < n; ++i) {
    d[i] = s[i];
    asm volatile("" ::: "memory");
  }
  return to;
}
void* memmove(void* to, const void* from, std::size_t n) {
  auto* d = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  if (d < s) return memcpy(to, from, n);
  for (std::size_t i = n; i > 0; --i) {
    d[i - 1] = s[i - 1];
    asm volatile("" ::: "memory");
  }
  return to;
}
int memcmp(const void* a, const void* b, std::size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

[[noreturn]] void hello_check_start() {
  hello_check::check();
}
}

// The process's entry: a frame pointer of zero ends any backtrace, and the
// stack is aligned as a call expects.
#if defined(__x86_64__)
asm(R"(
  .text
  .globl _start
  .type _start, @function
_start:
  xor %ebp, %ebp
  and $-16, %rsp
  call hello_check_start
  ud2
)");
#elif defined(__aarch64__)
asm(R"(
  .text
  .globl _start
  .type _start, %function
_start:
  mov x29, #0
  mov x30, #0
  bl hello_check_start
  brk #0
)");
#endif
