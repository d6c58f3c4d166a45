/*
 * Keeps a parsed head as its bytes, each view's offset and size, and the plain values, so an equal
 * head elsewhere is rebuilt by adding the offsets to its own address.
 */
#include "server/memo/parsed_head_cache.hpp"

#include <cstring>
#include <string_view>

namespace memo {

void ParsedHeadCache::fill(const char* data, http::Request& req) const {
  http::for_each_view(
      [&](auto i, std::string_view, std::string_view& v) {
        v = std::string_view(data + parts_[i].at, parts_[i].size);
      },
      req);
  http::for_each_value([&](auto i, std::string_view, auto& v) { v = std::get<i>(values_); }, req);
}

void ParsedHeadCache::keep(const char* head, std::size_t length, const http::Request& req,
                           bool rewritten, http::ReplyFacts facts) {
  // Misses 1 to 8 go on, 9 to 15 return with the older head still kept, and 16 goes on again.
  if (!enabled || (++misses_ > kMissRun && misses_ % kMissRun != 0)) return;
  // Stays 0 until everything is stored: a return below may leave `parts_` half rewritten, and
  // `take` refuses while it is 0.
  length_ = 0;
  ++kept_;  // a request filled from the head kept before is filled anew
  if (rewritten || length == 0 || length > kMaxHead) return;
  bool elsewhere = false;
  http::for_each_view(
      [&](auto i, std::string_view, std::string_view v) {
        if (v.empty()) {
          parts_[i] = {};
        } else if (v.data() < head || v.data() + v.size() > head + length) {
          elsewhere = true;  // a view into the request's own strings
        } else {
          // Both fit 16 bits, since `length` is at most 256 here.
          parts_[i] = {static_cast<std::uint16_t>(v.data() - head),
                       static_cast<std::uint16_t>(v.size())};
        }
      },
      req);
  if (elsewhere) return;
  http::for_each_value([&](auto i, std::string_view, const auto& v) { std::get<i>(values_) = v; },
                       req);
  facts_ = facts;
  std::memcpy(bytes_, head, length);
  length_ = length;
}

}  // namespace memo
