// Fuzz target for the chunked decoder on its own. Beyond "no crash" it checks
// that the verdict (done, failed or more wanted, and where)
//  - does not depend on how the input is cut, nor on how many data bytes each
//    call may take;
//  - falls at the first byte that decides it: the bytes before a failure leave
//    the body open, and the bytes behind a failure or an end change nothing;
//  - agrees with a second decoder written plainly from the grammar, which reads
//    the whole input at once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "server/http/chars.hpp"
#include "server/http/chunked.hpp"
#include "tests/support/xorshift.hpp"

namespace {

using http::ChunkedDecoder;
using Status = http::ChunkedDecoder::Status;

struct Verdict {
  Status status;
  std::size_t at;  // done: bytes taken; failed: offset of the breaking byte; else all
  std::uint64_t data;
  bool operator==(const Verdict&) const = default;
};

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Feeds the pieces of `input` cut at `cuts` (sorted) as the connection does:
// bytes not taken stay in front of the next piece.
Verdict decode(std::string_view input, const std::vector<std::size_t>& cuts,
               std::uint64_t data_per_call = kNoLimit) {
  http::ChunkedDecoder d;
  std::string pending;
  std::size_t taken = 0, from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t end = i < cuts.size() ? cuts[i] : input.size();
    if (end < from || end > input.size()) continue;
    pending.append(input.substr(from, end - from));
    from = end;
    while (true) {
      std::uint64_t room = std::min(data_per_call, kNoLimit - d.data_bytes());
      auto r = d.feed(pending.data(), pending.size(), d.data_bytes() + room);
      FUZZ_CHECK(r.consumed <= pending.size(), "took more than it was given");
      pending.erase(0, r.consumed);
      taken += r.consumed;
      if (r.status != Status::need_more) return {r.status, taken, d.data_bytes()};
      if (r.consumed == 0 || pending.empty()) break;
    }
  }
  FUZZ_CHECK(pending.empty(), "wants more while holding bytes back");
  return {Status::need_more, taken, d.data_bytes()};
}

// The grammar read plainly, over the whole input: where the body ends, where
// it breaks, or that it wants more. A size line, and the trailer section, with
// their CRLF may take 4096 bytes: a 4096th byte that does not end them breaks.
class Reference {
 public:
  explicit Reference(std::string_view s) : s_(s) {}

  Verdict run() {
    try {
      while (true) {
        std::uint64_t size = size_line();
        if (size == 0) break;
        unbound();
        std::uint64_t have = s_.size() - i_;
        if (have < size) {
          data_ += have;
          throw Stop{Status::need_more, s_.size()};
        }
        data_ += size;
        i_ += static_cast<std::size_t>(size);
        expect('\r');
        expect('\n');
      }
      trailer();
      return {Status::done, i_, data_};
    } catch (const Stop& stop) {
      return {stop.status, stop.at, data_};
    }
  }

 private:
  struct Stop {
    Status status;
    std::size_t at;
  };

  static bool blank(int c) { return c == ' ' || c == '\t'; }
  static bool tchar(int c) { return c >= 0 && http::is_token_char(static_cast<unsigned char>(c)); }
  static bool text(int c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

  // Starts a bounded stretch (a size line or the trailer section), or data.
  void bound() {
    at_bound_ = i_ + http::ChunkedDecoder::kMaxLine <= s_.size();
    end_ = at_bound_ ? i_ + http::ChunkedDecoder::kMaxLine : s_.size();
  }
  void unbound() {
    at_bound_ = false;
    end_ = s_.size();
  }
  int peek() {
    if (i_ < end_) return static_cast<unsigned char>(s_[i_]);
    // Out of bytes: out of input, or at the bound, where the stretch breaks
    // at the last byte it may have.
    if (at_bound_) throw Stop{Status::failed, end_ - 1};
    throw Stop{Status::need_more, s_.size()};
  }
  [[noreturn]] void bad() { throw Stop{Status::failed, i_}; }
  void expect(int c) {
    if (peek() != c) bad();
    ++i_;
  }
  bool skip_blanks() {
    bool any = false;
    while (blank(peek())) {
      ++i_;
      any = true;
    }
    return any;
  }
  void token() {
    if (!tchar(peek())) bad();
    while (tchar(peek())) ++i_;
  }
  void quoted_string() {
    expect('"');
    while (true) {
      int c = peek();
      if (c == '"') break;
      if (c == '\\') {
        ++i_;
        if (!text(peek())) bad();
      } else if (!text(c)) {  // qdtext: text but '"' and '\\', taken above
        bad();
      }
      ++i_;
    }
    ++i_;
  }

  std::uint64_t size_line() {
    bound();
    std::uint64_t size = 0;
    if (http::hex_value(static_cast<unsigned char>(peek())) < 0) bad();
    while (true) {
      int h = http::hex_value(static_cast<unsigned char>(peek()));
      if (h < 0) break;
      if (size > (std::numeric_limits<std::uint64_t>::max() >> 1) >> 4) bad();
      size = size * 16 + static_cast<std::uint64_t>(h);
      ++i_;
    }
    // *( BWS ";" BWS name [ BWS "=" BWS value ] ), then CRLF with no BWS.
    while (true) {
      bool blanks = skip_blanks();
      if (peek() == '\r' && !blanks) break;
      expect(';');
      skip_blanks();
      token();
      blanks = skip_blanks();
      if (peek() == '=') {
        ++i_;
        skip_blanks();
        if (peek() == '"') {
          quoted_string();
        } else {
          token();
        }
        continue;
      }
      if (peek() == '\r' && !blanks) break;
      if (peek() != ';') bad();
    }
    expect('\r');
    expect('\n');
    return size;
  }

  void trailer() {
    bound();
    bool any = false;
    while (true) {
      int c = peek();
      if (c == '\r') {
        ++i_;
        expect('\n');
        return;
      }
      if (!(any && blank(c))) {  // a folded line continues the one before
        token();
        expect(':');
      }
      while (text(peek())) ++i_;
      expect('\r');
      expect('\n');
      any = true;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t end_ = 0;
  bool at_bound_ = false;
  std::uint64_t data_ = 0;
};

using Rng = tests::XorShift;
using tests::seed_of;

const char* name(Status s) {
  return s == Status::done ? "done" : s == Status::failed ? "failed" : "need_more";
}

void show(const char* what, const Verdict& v) {
  std::fprintf(stderr, "%s: %s at %zu, %llu data bytes\n", what, name(v.status), v.at,
               static_cast<unsigned long long>(v.data));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Verdict whole = decode(input, {});
  if (whole.status == Status::need_more)
    FUZZ_CHECK(whole.at == size, "wants more without taking everything");

  Verdict plain = Reference(input).run();
  if (!(plain == whole)) {
    show("decoder", whole);
    show("grammar", plain);
  }
  FUZZ_CHECK(plain == whole, "the decoder and the grammar disagree");

  // Other cuts and data limits: byte by byte when short, else a few random cuts.
  Rng rng{seed_of(input)};
  std::vector<std::size_t> cuts;
  if (size > 1 && size <= 512 && rng.next() % 2 == 0) {
    for (std::size_t i = 1; i < size; ++i) cuts.push_back(i);
  } else if (size > 1) {
    std::size_t n = 1 + rng.next() % 16;
    for (std::size_t i = 0; i < n; ++i) cuts.push_back(1 + rng.next() % (size - 1));
    std::sort(cuts.begin(), cuts.end());
  }
  std::uint64_t per_call = rng.next() % 3 == 0 ? 1 + rng.next() % 7 : kNoLimit;
  FUZZ_CHECK(decode(input, cuts, per_call) == whole, "the verdict depends on the cuts");

  // The deciding byte: nothing behind it matters, and the bytes before a
  // failure leave the body open.
  if (whole.status != Status::need_more) {
    std::size_t decided = whole.status == Status::failed ? whole.at + 1 : whole.at;
    std::string other(input.substr(0, decided));
    FUZZ_CHECK(decode(other, {}) == whole, "the verdict needs bytes behind it");
    for (std::size_t i = decided; i < size; ++i)
      other.push_back(static_cast<char>(input[i] ^ 0x55));
    FUZZ_CHECK(decode(other, {}) == whole, "bytes behind the verdict change it");
    if (decided > 0) {
      Verdict before = decode(input.substr(0, decided - 1), {});
      FUZZ_CHECK(before.status == Status::need_more, "decided before the deciding byte");
    }
  }
  return 0;
}
