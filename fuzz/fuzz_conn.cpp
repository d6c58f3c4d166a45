// Fuzz target for the whole connection loop over the in-memory transport,
// with the real router and `hello`. Beyond "no crash" it checks that
//  - the output is a sequence of well-formed HTTP/1.x responses;
//  - the input fed whole, fed in pieces, and fed in pieces over a hostile
//    stream (short reads and writes, "try again") gives the same output and
//    ending, and so does the input fed whole with the caches off, the message
//    rules answering every request themselves;
//  - a peer that keeps the connection open after the input changes nothing
//    the server did without waiting for more: it gets the same output and
//    ending, or, where the server waits, a beginning of that output;
//  - no more is read than the head budget and the discard limits allow, with
//    the input followed by endless bytes that never end a head.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "fuzz/responses.hpp"
#include "server/conn/conn.hpp"
#include "server/http/replies.hpp"
#include "tests/support/memory_stream.hpp"

namespace {

using tests::Ending;
using tests::Outcome;

// Long enough to outlast the head budget plus both discard limits. No head
// can end within it, so at most one body and one head take bytes from it.
constexpr std::size_t kTailSize = 2 << 20;
// Most bytes one request may take from a peer that never stops: a head, a
// body discarded before the reply and more after it, the OPTIONS body read,
// and what each read may take beyond its need into the 4 KiB read buffer.
constexpr std::size_t kMostPerRequest =
    conn::kHeadBudget + (conn::kBodyDiscardLimit + 1) + conn::kBodyDiscardLimit + 8 * 4096;

// Two endless peers: one sending letters without a line feed (an endless head
// line, or body data), one sending well-formed chunks (an endless chunked body).
std::string_view endless_tail(bool chunks) {
  static const std::string letters(kTailSize, 'a');
  static const std::string chunked = [] {
    std::string chunk = "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
    std::string s;
    while (s.size() < kTailSize) s += chunk;
    return s;
  }();
  return chunks ? chunked : letters;
}

// A small deterministic generator seeded from the input, so every input
// chooses its own cuts and a crash replays exactly.
using Rng = tests::XorShift;
using tests::seed_of;

void check_ending(const fuzz::Responses& r, const Outcome& o, std::size_t input_size) {
  if (o.ending == Ending::open) {
    FUZZ_CHECK(o.bytes_read == input_size, "open connection left input unread");
    FUZZ_CHECK(!r.last_fixed_error && !r.last_closes, "open after a closing response");
  }
  if (r.last_fixed_error)
    FUZZ_CHECK(o.ending != Ending::open, "still open after a malformed-request reply");
  if (r.last == http::error_reply(http::HeadError::too_large))
    FUZZ_CHECK(o.ending == Ending::delayed_close, "431 without the delayed close");
}

// Says where two outputs part, to make a failed comparison readable.
void show_difference(std::string_view a, std::string_view b, const std::vector<std::size_t>& cuts) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  std::size_t from = at > 200 ? at - 200 : 0;
  std::fprintf(stderr, "cuts:");
  for (std::size_t c : cuts) std::fprintf(stderr, " %zu", c);
  std::fprintf(stderr,
               "\nwhole (%zu bytes) and split (%zu bytes) part at %zu:\n--- whole\n%.*s\n--- "
               "split\n%.*s\n---\n",
               a.size(), b.size(), at,
               static_cast<int>(std::min<std::size_t>(a.size() - from, 400)), a.data() + from,
               static_cast<int>(std::min<std::size_t>(b.size() - from, 400)), b.data() + from);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& router = tests::greeting_router();
  std::string_view input(reinterpret_cast<const char*>(data), size);

  Outcome whole = tests::run_connection(router, {input});
  FUZZ_CHECK(whole.bytes_read <= size, "read more than was sent");
  fuzz::Responses responses = fuzz::check_responses(whole.output);
  check_ending(responses, whole, size);

  // The caches off: what earlier inputs left in them changed nothing.
  Outcome uncached =
      tests::run_connection(router, {input}, tests::Peer::closes, 0, {}, tests::Caches::off);
  if (tests::mask_date(uncached.output) != tests::mask_date(whole.output))
    show_difference(whole.output, uncached.output, {});
  FUZZ_CHECK(tests::mask_date(uncached.output) == tests::mask_date(whole.output),
             "output differs with the caches off");
  FUZZ_CHECK(uncached.ending == whole.ending, "ending differs with the caches off");

  // The same bytes in pieces: a few random cuts, or byte by byte when short.
  Rng rng{seed_of(input)};
  std::vector<std::size_t> cuts;
  if (size > 1 && size <= 256 && rng.next() % 4 == 0) {
    for (std::size_t i = 1; i < size; ++i) cuts.push_back(i);
  } else if (size > 1) {
    std::size_t n = 1 + rng.next() % 8;
    for (std::size_t i = 0; i < n; ++i) cuts.push_back(1 + rng.next() % (size - 1));
    std::sort(cuts.begin(), cuts.end());
  }
  Outcome split = tests::run_split(router, input, cuts);
  if (tests::mask_date(split.output) != tests::mask_date(whole.output))
    show_difference(whole.output, split.output, cuts);
  FUZZ_CHECK(tests::mask_date(split.output) == tests::mask_date(whole.output),
             "output differs when the input is split");
  FUZZ_CHECK(split.ending == whole.ending, "ending differs when the input is split");

  // The same pieces over a hostile stream: short reads and writes, and "try
  // again" between pieces and anywhere else.
  Outcome hostile = tests::run_split(router, input, cuts, rng.next() | 1);
  if (tests::mask_date(hostile.output) != tests::mask_date(whole.output))
    show_difference(whole.output, hostile.output, cuts);
  FUZZ_CHECK(tests::mask_date(hostile.output) == tests::mask_date(whole.output),
             "output differs over a hostile stream");
  FUZZ_CHECK(hostile.ending == whole.ending, "ending differs over a hostile stream");

  // The peer keeps the connection open instead of closing it after the input.
  Outcome held = tests::run_connection(router, {input}, tests::Peer::holds_open);
  std::string held_output = tests::mask_date(held.output);
  std::string whole_output = tests::mask_date(whole.output);
  if (held.waiting) {
    FUZZ_CHECK(whole_output.starts_with(held_output), "output while waiting is not a beginning");
  } else {
    FUZZ_CHECK(held_output == whole_output, "output differs when the peer holds on");
    FUZZ_CHECK(held.ending == whole.ending, "ending differs when the peer holds on");
  }

  // Then a peer that never stops sending. Costly, so for some inputs only,
  // and always for a head that never ends.
  bool no_line_feed = input.find('\n') == std::string_view::npos;
  if (no_line_feed || rng.next() % 8 == 0) {
    bool chunks = !no_line_feed && rng.next() % 2 == 0;
    Outcome endless = tests::run_connection(router, {input, endless_tail(chunks)});
    fuzz::Responses r = fuzz::check_responses(endless.output);
    FUZZ_CHECK(endless.ending != Ending::open, "an endless input ended idle");
    FUZZ_CHECK(endless.bytes_read <= size + kMostPerRequest, "read past the limits");
    if (no_line_feed) {
      FUZZ_CHECK(endless.bytes_read == conn::kHeadBudget, "an endless head not read to the budget");
      FUZZ_CHECK(r.count == 1 && r.last == http::error_reply(http::HeadError::too_large),
                 "an endless head not answered 431");
      FUZZ_CHECK(endless.ending == Ending::delayed_close, "an endless head not closed late");
    }
  }
  return 0;
}
