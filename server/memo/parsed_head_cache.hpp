// The last request head a loop parsed whole, and what the parser made of
// it. Clients of this server repeat one request over and over: a load
// balancer's health check, a benchmark, a canary, pipelined or over many
// connections. The same bytes give the same verdict, so a head equal byte for
// byte to the one kept is taken without parsing it again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/http/request.hpp"

namespace memo {

class ParsedHeadCache {
 public:
  // Off: takes nothing and keeps nothing, so every head is parsed.
  bool enabled = true;

  // Heads longer than this are parsed every time.
  static constexpr std::size_t kMaxHead = 256;

  // When the `size` bytes at `data` begin with the kept head, fills `req` as
  // the parser would, its views into `data`, and returns the head's length;
  // else 0, and `req` is untouched. Every field is set (the lists of
  // request.hpp hold them all), so `req` may have served a request before:
  // its backing strings are left as they are, and no view of a kept head
  // points into them.
  std::size_t take(const char* data, std::size_t size, http::Request& req);

  // Keeps the head of `length` bytes at `head`, which the parser took whole
  // into `req`. A head the cache cannot give back exactly is not kept: one
  // whose request points into its own strings (a decoded path, a lower-cased
  // scheme), or one the parser rewrote in place (a folded line).
  // After a run of heads that all differed, only every eighth is kept: the
  // copy is most of what a head that differs costs, and a client that
  // repeats itself again is found within eight heads.
  void keep(const char* head, std::size_t length, const http::Request& req, bool rewritten);

 private:
  struct Part {
    std::uint16_t at = 0, size = 0;
  };

  static constexpr std::uint32_t kMissRun = 8;

  std::size_t length_ = 0;    // 0: nothing kept
  std::uint32_t misses_ = 0;  // heads kept or offered since the last one taken
  Part parts_[http::kRequestViews.size()];
  http::RequestValues values_;
  char bytes_[kMaxHead];
};

}  // namespace memo
