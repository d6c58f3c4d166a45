// What the two bench reference servers share: the reply bytes, the
// request-end counter and the start-up. Neither server does HTTP work; they
// show the ceiling of their I/O design.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace bare {

// hello-server's reply to GET /hello, with the Date frozen.
inline constexpr char kReplyKeepAlive[] =
    "HTTP/1.1 200 OK\r\nDate: Mon, 21 Dec 2026 03:00:00 GMT\r\nContent-Length: 17\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\nhello from GO!!!\n";
inline constexpr char kReplyClose[] =
    "HTTP/1.1 200 OK\r\nDate: Mon, 21 Dec 2026 03:00:00 GMT\r\nContent-Length: 17\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nhello from GO!!!\n";
static_assert(sizeof kReplyKeepAlive - 1 == 134);

struct Options {
  int port = 0;
  bool close_mode = false;  // close each connection once its replies are out
  std::string reply;        // one reply
  std::string replies;      // kRepeat replies back to back: one send covers a pipelined batch
};
inline constexpr std::size_t kRepeat = 64;
inline Options opt;

// Counts request ends in [p, p+n); `match` carries a partial "\r\n\r\n"
// from one read to the next.
inline std::size_t count_ends(unsigned& match, const char* p, std::size_t n) {
  static constexpr char kEnd[] = "\r\n\r\n";
  std::size_t ends = 0;
  unsigned m = match;
  for (std::size_t i = 0; i < n; ++i) {
    char ch = p[i];
    if (ch == kEnd[m]) {
      if (++m == 4) {
        ++ends;
        m = 0;
      }
    } else {
      m = ch == '\r' ? 1 : 0;
    }
  }
  match = m;
  return ends;
}

// The replies are all the same bytes, so an unsent tail of `owed` bytes
// always starts at the same offset within one reply, and the buffer of
// repeated replies serves it from there: returns that offset and the length
// one send can take.
inline std::pair<std::size_t, std::size_t> next_chunk(std::size_t owed) {
  const std::size_t len = opt.reply.size();
  std::size_t phase = (len - owed % len) % len;
  return {phase, std::min(owed, opt.replies.size() - phase)};
}

// Parses "PORT [close]" and runs `serve` on one thread per CPU of the
// affinity mask.
template <class F>
int run(const char* name, int argc, char** argv, F serve) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [close]\n", name);
    return 2;
  }
  opt.port = std::atoi(argv[1]);
  opt.close_mode = argc > 2 && std::strcmp(argv[2], "close") == 0;
  opt.reply = opt.close_mode ? kReplyClose : kReplyKeepAlive;
  for (std::size_t i = 0; i < kRepeat; ++i) opt.replies += opt.reply;
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  int threads = std::max(1, CPU_COUNT(&set));
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back(serve);
  serve();
  return 0;
}

}  // namespace bare
