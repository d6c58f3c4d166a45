/*
 * Remembers one request head per thread and rebuilds the request from it when the next input
 * begins with the same bytes. `keep` stores the bytes, the views as offsets and the plain values;
 * `take` compares the bytes and puts all of it back. A hit also resets the miss count by which
 * `keep` decides whether to copy.
 */
#include "server/parsed_head_cache.hpp"

#include <array>
#include <cstring>
#include <string_view>

namespace http {
namespace {

// Every view of a Request, in the order `take` gives them back.
template <class R>
auto views_of(R& req) {
  // The position here is the index into `parts_`. `take` reads the same positions by number, so a
  // change of order must be made in both.
  return std::array{&req.method,   &req.target, &req.scheme, &req.authority,  &req.path,
                    &req.raw_path, &req.query,  &req.host,   &req.connection, &req.expect};
}

}  // namespace

std::size_t ParsedHeadCache::take(const char* data, std::size_t size, Request& req) {
  if (length_ == 0 || size < length_ || std::memcmp(data, bytes_, length_) != 0) return 0;
  misses_ = 0;
  // The views point into `data`, not into `bytes_`, so they last only as long as the caller's
  // buffer.
  auto view = [&](std::size_t i) { return std::string_view(data + parts_[i].at, parts_[i].size); };
  req.method = view(0);
  req.target = view(1);
  req.scheme = view(2);
  req.authority = view(3);
  req.path = view(4);
  req.raw_path = view(5);
  req.query = view(6);
  req.host = view(7);
  req.connection = view(8);
  req.expect = view(9);
  req.major = major_;
  req.minor = minor_;
  req.has_query = has_query_;
  req.opaque = opaque_;
  req.path_clean = path_clean_;
  req.has_expect = has_expect_;
  req.close_requested = close_requested_;
  req.close_listed = close_listed_;
  req.framing_doubtful = framing_doubtful_;
  req.is_h2_preface = is_h2_preface_;
  req.body = body_;
  req.content_length = content_length_;
  return length_;
}

void ParsedHeadCache::keep(const char* head, std::size_t length, const Request& req,
                           bool rewritten) {
  // Past `kMissRun` misses only multiples of it go on; the calls between leave the older head in
  // place.
  if (++misses_ > kMissRun && misses_ % kMissRun != 0) return;
  // The entry is void while `parts_` is being overwritten, and `length_` is set again only after
  // the last copy.
  length_ = 0;
  if (rewritten || length == 0 || length > kMaxHead) return;
  auto views = views_of(req);
  for (std::size_t i = 0; i < kParts; ++i) {
    std::string_view v = *views[i];
    if (v.empty()) {
      // An empty view may point anywhere, even to null, so it is not tested against the head's
      // bounds.
      parts_[i] = {};
      continue;
    }
    // A view elsewhere points into the request's own strings.
    if (v.data() < head || v.data() + v.size() > head + length) return;
    parts_[i] = {static_cast<std::uint16_t>(v.data() - head), static_cast<std::uint16_t>(v.size())};
  }
  major_ = req.major;
  minor_ = req.minor;
  has_query_ = req.has_query;
  opaque_ = req.opaque;
  path_clean_ = req.path_clean;
  has_expect_ = req.has_expect;
  close_requested_ = req.close_requested;
  close_listed_ = req.close_listed;
  framing_doubtful_ = req.framing_doubtful;
  is_h2_preface_ = req.is_h2_preface;
  body_ = req.body;
  content_length_ = req.content_length;
  std::memcpy(bytes_, head, length);
  length_ = length;
}

ParsedHeadCache& parsed_head_cache() {
  thread_local ParsedHeadCache cache;
  return cache;
}

}  // namespace http
