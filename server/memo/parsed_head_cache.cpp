#include "server/memo/parsed_head_cache.hpp"

#include <cstring>
#include <string_view>

namespace memo {

std::size_t ParsedHeadCache::take(const char* data, std::size_t size, http::Request& req) {
  if (!enabled || length_ == 0 || size < length_ || std::memcmp(data, bytes_, length_) != 0)
    return 0;
  misses_ = 0;
  http::for_each_view(
      [&](auto i, std::string_view, std::string_view& v) {
        v = std::string_view(data + parts_[i].at, parts_[i].size);
      },
      req);
  http::for_each_value([&](auto i, std::string_view, auto& v) { v = std::get<i>(values_); }, req);
  return length_;
}

void ParsedHeadCache::keep(const char* head, std::size_t length, const http::Request& req,
                           bool rewritten) {
  if (!enabled || (++misses_ > kMissRun && misses_ % kMissRun != 0)) return;
  length_ = 0;
  if (rewritten || length == 0 || length > kMaxHead) return;
  bool elsewhere = false;
  http::for_each_view(
      [&](auto i, std::string_view, std::string_view v) {
        if (v.empty()) {
          parts_[i] = {};
        } else if (v.data() < head || v.data() + v.size() > head + length) {
          elsewhere = true;  // a view into the request's own strings
        } else {
          parts_[i] = {static_cast<std::uint16_t>(v.data() - head),
                       static_cast<std::uint16_t>(v.size())};
        }
      },
      req);
  if (elsewhere) return;
  http::for_each_value([&](auto i, std::string_view, const auto& v) { std::get<i>(values_) = v; },
                       req);
  std::memcpy(bytes_, head, length);
  length_ = length;
}

}  // namespace memo
