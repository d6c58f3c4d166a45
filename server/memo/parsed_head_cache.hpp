// The last request head a loop parsed whole, and what the parser made of
// it. Clients of this server repeat one request over and over: a load
// balancer's health check, a benchmark, a canary, pipelined or over many
// connections. The same bytes give the same verdict, so a head equal byte for
// byte to the one kept is taken without parsing it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "server/http/request.hpp"
#include "server/http/response.hpp"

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
  std::size_t take(const char* data, std::size_t size, http::Request& req) {
    std::uint64_t none = 0;
    return take(data, size, req, none);
  }
  // The same, for a caller that takes head after head into one request:
  // `filled` notes which kept head last filled `req` (0 for none, the
  // start). When it is the head kept now, `req` holds its values and the
  // sizes of its views already, and only where the views point is set. The
  // caller sets `filled` to 0 whenever anything else fills `req`.
  // Inline: it is the way of most requests.
  [[gnu::always_inline]] std::size_t take(const char* data, std::size_t size, http::Request& req,
                                          std::uint64_t& filled) {
    if (!enabled || length_ == 0 || size < length_ || std::memcmp(data, bytes_, length_) != 0)
      return 0;
    misses_ = 0;
    if (filled != kept_) {
      fill(data, req);
      filled = kept_;
      return length_;
    }
    // A pipeline of the same request: the same head at another place.
    http::for_each_view(
        [&](auto i, std::string_view, std::string_view& v) {
          v = std::string_view(data + parts_[i].at, v.size());
        },
        req);
    return length_;
  }

  // Keeps the head of `length` bytes at `head`, which the parser took whole
  // into `req`. A head the cache cannot give back exactly is not kept: one
  // whose request points into its own strings (a decoded path, a lower-cased
  // scheme), or one the parser rewrote in place (a folded line).
  // After a run of heads that all differed, only every eighth is kept: the
  // copy is most of what a head that differs costs, and a client that
  // repeats itself again is found within eight heads.
  // `facts`: those of `req`, worked out by the caller.
  void keep(const char* head, std::size_t length, const http::Request& req, bool rewritten,
            http::ReplyFacts facts);
  void keep(const char* head, std::size_t length, const http::Request& req, bool rewritten) {
    keep(head, length, req, rewritten, http::ReplyFacts::of(req));
  }

  // The reply facts of the head kept, worked out once as it was kept: after a
  // `take` that gave a length, those of the request taken.
  http::ReplyFacts facts() const { return facts_; }

 private:
  struct Part {
    std::uint16_t at = 0, size = 0;
  };

  static constexpr std::uint32_t kMissRun = 8;

  // Every field of `req` from the head kept, its views into `data`.
  void fill(const char* data, http::Request& req) const;

  std::size_t length_ = 0;    // 0: nothing kept
  std::uint64_t kept_ = 1;    // which head is kept: counts every change
  std::uint32_t misses_ = 0;  // heads kept or offered since the last one taken
  Part parts_[http::kRequestViews.size()];
  http::RequestValues values_;
  http::ReplyFacts facts_;
  char bytes_[kMaxHead];
};

}  // namespace memo
