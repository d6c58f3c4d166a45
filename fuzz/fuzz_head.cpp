// Fuzz target for the incremental request-head parser: no crash, and the
// same verdict and request whether the head arrives in one piece, in two
// (moved to new storage between them) or byte by byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "server/http/parse.hpp"

namespace {

struct Verdict {
  http::ParseStatus status = http::ParseStatus::need_more;
  http::HeadError error = http::HeadError::none;
  std::size_t head_length = 0;
  http::Request req;
};

// Feeds growing prefixes of `input` ending at each of `stops`, then the whole
// input, as the connection does while bytes trickle in. Each run gets its own
// copy: the parser rewrites folded lines in place. With `move`, the head is
// moved to new storage between calls, as a connection compacting or growing
// its buffer does, and the old storage is scribbled over so that any view
// still pointing there shows. `v` is filled in place: its views may point
// into its own storage.
void parse(const std::string& input, const std::vector<std::size_t>& stops, bool move,
           std::vector<char>& copy, std::vector<std::vector<char>>& retired, Verdict& v) {
  copy.assign(input.begin(), input.end());
  http::HeadParser parser;
  std::vector<std::size_t> sizes = stops;
  sizes.push_back(input.size());
  bool fed = false;
  for (std::size_t size : sizes) {
    if (size == 0) continue;  // the connection never feeds an empty buffer
    if (move && fed) {
      std::vector<char> moved(copy);
      std::fill(copy.begin(), copy.end(), '\x7f');
      retired.push_back(std::move(copy));
      copy = std::move(moved);
    }
    fed = true;
    v.status = parser.feed(copy.data(), size, v.req);
    if (v.status != http::ParseStatus::need_more) break;
  }
  v.error = parser.error();
  if (v.status == http::ParseStatus::complete) {
    v.head_length = parser.head_length();
    FUZZ_CHECK(v.head_length <= input.size(), "head longer than input");
  }
}

// Every field of the request, views by their text.
void same_request(const http::Request& a, const http::Request& b) {
  http::for_each_view([](auto, std::string_view name, std::string_view x,
                         std::string_view y) { FUZZ_CHECK(x == y, std::string(name).c_str()); },
                      a, b);
  http::for_each_value([](auto, std::string_view name, const auto& x,
                          const auto& y) { FUZZ_CHECK(x == y, std::string(name).c_str()); },
                       a, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<char> whole_copy, split_copy, dribble_copy;
  std::vector<std::vector<char>> retired;
  Verdict whole, split, dribble;
  parse(input, {}, false, whole_copy, retired, whole);

  // A split point derived from the input, so every input tests its own split.
  std::size_t h = 2166136261u;
  for (unsigned char c : input) h = (h ^ c) * 16777619u;
  std::size_t cut = size == 0 ? 0 : h % (size + 1);
  parse(input, {cut}, true, split_copy, retired, split);

  FUZZ_CHECK(whole.status == split.status, "status differs when split");
  FUZZ_CHECK(whole.error == split.error, "error differs when split");
  FUZZ_CHECK(whole.head_length == split.head_length, "head length differs when split");
  if (whole.status == http::ParseStatus::complete) {
    same_request(whole.req, split.req);
    // The bytes behind the head are never touched.
    FUZZ_CHECK(std::equal(whole_copy.begin() + static_cast<long>(whole.head_length),
                          whole_copy.end(), input.begin() + static_cast<long>(whole.head_length)),
               "bytes behind the head rewritten");
  }
  if (whole.status == http::ParseStatus::failed)
    FUZZ_CHECK(whole.error != http::HeadError::none, "failure without an error");

  // Small heads also byte by byte, the worst trickle a peer can send.
  if (size <= 512) {
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < size; ++i) every.push_back(i);
    parse(input, every, false, dribble_copy, retired, dribble);
    FUZZ_CHECK(whole.status == dribble.status, "status differs byte by byte");
    FUZZ_CHECK(whole.error == dribble.error, "error differs byte by byte");
    FUZZ_CHECK(whole.head_length == dribble.head_length, "head length differs byte by byte");
    if (whole.status == http::ParseStatus::complete) same_request(whole.req, dribble.req);
  }
  return 0;
}
