// The chunked decoder on its own: where a body ends, where it breaks, and that
// neither depends on how the bytes were cut, on how much data each call may
// take, or on anything behind the point where the verdict falls.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "server/http/chunked.hpp"

namespace tests {
namespace {

using Status = http::ChunkedDecoder::Status;

// What a run of the decoder comes to, and what a case expects. All three fields are compared, so a
// run that ends with the right status still fails its case if it stops at another offset or has
// counted another number of data bytes.
struct Verdict {
  Status status;
  // With need_more it is the number of bytes consumed before the input ran out.
  std::size_t at;  // done: bytes the body took; failed: offset of the byte that broke it
  std::uint64_t data;
};

bool operator==(const Verdict& a, const Verdict& b) {
  return a.status == b.status && a.at == b.at && a.data == b.data;
}

std::ostream& operator<<(std::ostream& os, const Verdict& v) {
  // Indexed by the enum's numeric value, so the order here has to follow the order of the
  // enumerators in ChunkedDecoder, and a status added there needs a name here, or the index runs
  // past the array.
  const char* names[] = {"need_more", "done", "failed"};
  return os << names[static_cast<int>(v.status)] << " at " << v.at << " with " << v.data
            << " data bytes";
}

// Feeds `input` in pieces cut at `cuts` the way the connection does: bytes not
// consumed stay in front of the next piece. Each call may take at most
// `data_per_call` more data bytes.
Verdict decode(const std::string& input, const std::vector<std::size_t>& cuts,
               std::uint64_t data_per_call = std::numeric_limits<std::uint64_t>::max()) {
  http::ChunkedDecoder d;
  std::string pending;
  std::size_t taken = 0;  // offset of pending[0] in the input
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  // The end of the input is the last cut, so whatever the cuts leave over is still fed; with no
  // cuts the whole input is one piece.
  ends.push_back(input.size());
  for (std::size_t end : ends) {
    // Cuts are expected in ascending order. One that lies behind the bytes already fed, or beyond
    // the input, is skipped, because the length `end - from` below is unsigned and would wrap.
    if (end < from || end > input.size()) continue;
    pending.append(input, from, end - from);
    from = end;
    while (true) {
      // feed takes its limit as a total over the whole body, not per call, so the allowance is
      // added to the count so far. The min keeps the sum from wrapping: with 5 bytes counted and
      // the default allowance, it adds max - 5 and the limit is exactly max.
      std::uint64_t limit =
          d.data_bytes() +
          std::min(data_per_call, std::numeric_limits<std::uint64_t>::max() - d.data_bytes());
      auto r = d.feed(pending.data(), pending.size(), limit);
      // Dropping the consumed bytes and adding them to `taken` together keeps `taken` the input
      // offset of pending[0]. A failing feed does not consume the byte that broke the body, so on
      // failure `taken` is that byte's offset.
      pending.erase(0, r.consumed);
      taken += r.consumed;
      if (r.status != Status::need_more) return {r.status, taken, d.data_bytes()};
      // Stopped by the data limit: call again, as the connection does.
      if (r.consumed == 0 || pending.empty()) break;
    }
  }
  // Every piece was fed without a decision. Bytes still in `pending` are not part of `taken`.
  return {Status::need_more, taken, d.data_bytes()};
}

// One row of the tables below, built by ends, breaks or incomplete, which work out the expected
// offset from the lengths of their parts so that no row has to count bytes by hand.
struct Case {
  std::string name;
  std::string input;
  Verdict want;
};

// A body that ends: `body` is taken whole and `after` is left alone.
Case ends(std::string name, std::string body, std::uint64_t data, std::string after = "GET /") {
  std::size_t n = body.size();
  return {std::move(name), body + after, {Status::done, n, data}};
}
// A body that breaks at the first byte of `bad`, whatever comes after it.
Case breaks(std::string name, std::string good, std::string bad, std::uint64_t data = 0) {
  // The expected offset is the length of the good part: "5\r" followed by "X" must fail at 2. The
  // last chunk appended behind the bad bytes shows that a proper ending further on does not rescue
  // the body.
  std::size_t at = good.size();
  return {std::move(name), good + bad + "\r\n0\r\n\r\n", {Status::failed, at, data}};
}
// A valid beginning: everything is taken, and more is wanted.
Case incomplete(std::string name, std::string input, std::uint64_t data = 0) {
  // Taken before the return, since the initializers there run from left to right and `input` has
  // been moved from by the time the verdict is built.
  std::size_t n = input.size();
  return {std::move(name), std::move(input), {Status::need_more, n, data}};
}

// Decodes each input whole first, then cut and limited in several ways that must all give the same
// verdict, then shortened around the deciding byte to show that the verdict falls neither earlier
// nor later.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    Verdict whole = decode(c.input, {});
    EXPECT_EQ(whole, c.want);
    // If the whole input already gives the wrong verdict, the cut runs would mostly repeat the
    // same failure, so the case ends here.
    if (!(whole == c.want)) continue;
    std::size_t n = c.input.size();
    std::vector<std::size_t> bytes;
    // Each offset strictly inside the input gets a run with that single cut, while `bytes` gathers
    // the same offsets for the runs that feed one byte at a time. The end itself is added by
    // decode.
    for (std::size_t i = 1; i < n; ++i) {
      bytes.push_back(i);
      Verdict split = decode(c.input, {i});
      if (!(split == c.want)) {
        ADD_FAILURE() << "cut at " << i << ": " << split;
        break;
      }
    }
    EXPECT_EQ(decode(c.input, bytes), c.want) << "one byte at a time";
    // The limit rises by one data byte per call, so "hello" needs several calls although all its
    // bytes are already there.
    EXPECT_EQ(decode(c.input, {}, 1), c.want) << "one data byte per call";
    EXPECT_EQ(decode(c.input, bytes, 1), c.want) << "one byte and one data byte per call";
    if (c.want.status == Status::failed) {
      // The verdict falls at the breaking byte: the bytes before it alone
      // leave the body open, and nothing behind it is needed.
      std::string before = c.input.substr(0, c.want.at);
      EXPECT_EQ(decode(before, {}).status, Status::need_more);
      // One byte more than the prefix above, the breaking byte itself, must be enough for the full
      // verdict, data count included.
      EXPECT_EQ(decode(c.input.substr(0, c.want.at + 1), {}), c.want);
    }
    if (c.want.status == Status::done) {
      EXPECT_EQ(decode(c.input.substr(0, c.want.at), {}), c.want);
      // Without its last byte, the LF of the closing empty line, the body must still be open.
      EXPECT_EQ(decode(c.input.substr(0, c.want.at - 1), {}).status, Status::need_more);
    }
  }
}

// Completes a size line whose value is 5: the line end, five data bytes and the last chunk. Rows
// that use it therefore expect 5 data bytes.
const std::string kRest = "\r\nhello\r\n0\r\n\r\n";

// The largest size is 2^63 - 1, and a larger one fails at the digit that passes it, not at the
// line end: fifteen f are accepted and the sixteenth breaks. Leading zeros do not count towards
// this, however many there are.
TEST(ChunkedDecoder, ChunkSizes) {
  // In the row with data shorter than its size, "hell" and the CR make up the five data bytes, so
  // the break falls at the LF, where the CR after the data is due, and the data count is 5.
  check({
      ends("one chunk", "5\r\nhello\r\n0\r\n\r\n", 5),
      ends("upper- and lower-case hex", "a\r\n0123456789\r\nA\r\n0123456789\r\n0\r\n\r\n", 20),
      ends("several chunks", "1\r\na\r\n2\r\nbc\r\n3\r\ndef\r\n0\r\n\r\n", 6),
      ends("no chunk before the last", "0\r\n\r\n", 0),
      ends("zeros as the last chunk", "0000\r\n\r\n", 0),
      ends("seventeen digits, the value small", "00000000000000005" + kRest, 5),
      ends("leading zeros without bound", std::string(1000, '0') + "5" + kRest, 5),
      ends("chunk data holding CRLF and a last chunk", "7\r\n0\r\n\r\n\r\n\r\n0\r\n\r\n", 7),
      incomplete("2^63 - 1 is a size", "7fffffffffffffff\r\nabc", 3),
      incomplete("2^63 - 1 behind zeros", "0007FFFFFFFFFFFFFFF\r\n"),
      breaks("2^63", "800000000000000", "0"),
      breaks("2^64 - 1", "fffffffffffffff", "f"),
      breaks("a digit beyond 63 bits behind zeros", "001000000000000000", "0"),
      breaks("an empty size line", "", "\r"),
      breaks("a word", "", "hello"),
      breaks("a blank first", "", " 5"),
      breaks("a sign", "", "+5"),
      breaks("minus", "", "-5"),
      breaks("0x", "0", "x5"),
      breaks("';' first", "", ";a"),
      breaks("a lone LF", "5", "\nhello"),
      breaks("CR CR", "5\r", "\r\n"),
      breaks("a bare CR", "5\r", "X"),
      breaks("a blank, then the line end", "5 ", "\r\n"),
      breaks("a blank, then a digit", "5 ", "5"),
      breaks("the last chunk ended by a lone LF", "0", "\n\n"),
      breaks("data longer than its size", "5\r\nhello", "X", 5),
      breaks("data shorter than its size", "5\r\nhell\r", "\n", 5),
      breaks("data ended by a lone LF", "5\r\nhello", "\n", 5),
      breaks("data ended by a bare CR", "5\r\nhello\r", "X", 5),
      incomplete("within chunk data", "5\r\nhel", 3),
      incomplete("at the CR after data", "5\r\nhello\r", 5),
  });
}

// Blanks may stand around ';' and '=' but not before the line end. After "5;a " a ';' or '=' could
// still follow, so the break falls at the CR and not at the blank.
TEST(ChunkedDecoder, Extensions) {
  // The 4096-byte limit on a size line includes its CRLF: "5;", 4092 letters and CRLF just fit.
  // With 4093 letters the 4096th byte would have to be the LF, so a CR there fails as surely as
  // another letter. Rows with a NUL pass a length, because a plain literal would end at the NUL.
  check({
      ends("a name", "5;a" + kRest, 5),
      ends("a name and a token value", "5;a=b" + kRest, 5),
      ends("blanks around ';' and '='", "5 ; a = b" + kRest, 5),
      ends("tabs and blanks mixed", "5 \t; \ta\t =\t b" + kRest, 5),
      ends("several", "5;a;b=c ; d = e;f" + kRest, 5),
      ends("every token character", "5;!#$%&'*+-.^_`|~09AZaz=!#$%&'*+-.^_`|~09AZaz" + kRest, 5),
      ends("a quoted value", "5;c=\"d;e\"" + kRest, 5),
      ends("an empty quoted value", "5;c=\"\"" + kRest, 5),
      ends("quoted text of every kind", "5;c=\"\t !#[]~\x80\xff\"" + kRest, 5),
      ends("quoted pairs", "5;c=\"\\\"\\\\\\\t\\ \\a\\\xff\"" + kRest, 5),
      ends("a blank after a quoted value, then ';'", "5;c=\"x\" ;d" + kRest, 5),
      ends("on the last chunk", "0;a=b;c=\"d\"\r\n\r\n", 0),
      ends("a size line of 4096 bytes", "5;" + std::string(4092, 'e') + kRest, 5),
      breaks("an empty name", "5;", "\r\n"),
      breaks("a name of '='", "5;", "=x"),
      breaks("two ';' in a row", "5;", ";a"),
      breaks("'[' in a name", "5;bad", "[=x"),
      breaks("NUL in a name", "5;a", std::string("\0b", 2)),
      breaks("a bare CR in a name", "5;a\r", "X"),
      breaks("a blank, then the line end", "5;a ", "\r\n"),
      breaks("a blank after a token value, then the line end", "5;a=b ", "\r\n"),
      breaks("an empty value", "5;a=", "\r\n"),
      breaks("an empty value and a blank", "5;a= ", "\r\n"),
      breaks("a name after a value without ';'", "5;a=b ", "c"),
      breaks("'=' twice", "5;a=b", "=c"),
      breaks("'/' in a token value", "5;a=b", "/c"),
      breaks("a line end inside a quoted value", "5;a=\"b", "\r\n"),
      breaks("a lone LF inside a quoted value", "5;a=\"b", "\n"),
      breaks("DEL inside a quoted value", "5;a=\"", "\x7f\""),
      breaks("NUL inside a quoted value", "5;a=\"", std::string("\0\"", 2)),
      breaks("a quoted pair with a control byte", "5;a=\"\\", "\x01\""),
      breaks("a quoted pair with DEL", "5;a=\"\\", "\x7f\""),
      breaks("a token glued to a quoted value", "5;a=\"b\"", "c"),
      breaks("a quote inside a token value", "5;a=b", "\"c\""),
      breaks("a size line of 4097 bytes", "5;" + std::string(4093, 'e'), "\r\n"),
      breaks("a long line fails at its 4096th byte", "5;" + std::string(4093, 'e'), "eeee"),
      incomplete("inside a quoted value", "5;a=\"b;c"),
      incomplete("after a blank", "5 ; a = "),
  });
}

// The section's 4096 bytes start after the last chunk's size line and include the closing empty
// line: "X: ", 4089 letters and two CRLFs make 3 + 4089 + 4 = 4096. One letter more and the final
// CR is the 4096th byte, with no room left for its LF.
TEST(ChunkedDecoder, Trailers) {
  // A line that starts with a blank or tab continues the field before it, which is why the same
  // start fails on the first line, where there is no field to continue.
  check({
      ends("one field", "0\r\nX: y\r\n\r\n", 0),
      ends("two fields", "0\r\nX: y\r\nZ:w\r\n\r\n", 0),
      ends("blanks, tabs and obs-text in a value", "0\r\nX: \t a\xe9\x80 b \t\r\n\r\n", 0),
      ends("an empty value", "0\r\nX:\r\n\r\n", 0),
      ends("every token character in a name", "0\r\n!#$%&'*+-.^_`|~09AZaz: v\r\n\r\n", 0),
      ends("folded lines continue a field, as in the head", "0\r\nX: a\r\n b\r\n\tc\r\n\r\n", 0),
      ends("a fold of blanks only", "0\r\nX: a\r\n \r\n\r\n", 0),
      ends("a trailer section of 4096 bytes", "0\r\nX: " + std::string(4089, 'a') + "\r\n\r\n", 0),
      breaks("a lone LF as the last line", "0\r\n", "\n"),
      breaks("a bare CR as the last line", "0\r\n\r", "X"),
      breaks("a last line of CR CR", "0\r\n\r", "\r\n"),
      breaks("a field line ended by a lone LF", "0\r\nX: y", "\n\r\n"),
      breaks("a bare CR in a value", "0\r\nX: y\r", "Z: w\r\n"),
      breaks("NUL in a value", "0\r\nX: a", std::string("\0", 1)),
      breaks("DEL in a value", "0\r\nX: a", "\x7f"),
      breaks("an escape byte in a value", "0\r\nX: a", "\x1b"),
      breaks("an empty name", "0\r\n", ": v\r\n"),
      breaks("a blank before the colon", "0\r\nX", " : v\r\n"),
      breaks("a line without a colon", "0\r\nbad", "\r\n\r\n"),
      breaks("a non-token byte in a name", "0\r\nX", "@Y: v\r\n"),
      breaks("a first line starting with a blank", "0\r\n", " X: y\r\n"),
      breaks("a first line starting with a tab", "0\r\n", "\tX: y\r\n"),
      breaks("a section of 4097 bytes", "0\r\nX: " + std::string(4090, 'a') + "\r\n", "\r\n"),
      breaks("a line not ended within 4096 bytes", "0\r\nX: " + std::string(4092, 'a'), "a"),
      incomplete("inside a value", "0\r\nX: y"),
      incomplete("after a field line", "0\r\nX: y\r\n"),
  });
}

// The data limit stops the decoder inside chunk data and nowhere else.
TEST(ChunkedDecoder, DataLimitStopsOnlyInsideData) {
  http::ChunkedDecoder d;
  std::string body = "5\r\nhello\r\n0\r\n\r\n";
  auto r = d.feed(body.data(), body.size(), 2);
  EXPECT_EQ(r.status, Status::need_more);
  EXPECT_EQ(r.consumed, 5u);  // "5\r\n" and two data bytes
  EXPECT_EQ(d.data_bytes(), 2u);
  // The limit of 5 is again a total, so three more data bytes are allowed. That is the whole
  // chunk, and the framing behind it does not count, so the decoder runs on to the end.
  r = d.feed(body.data() + 5, body.size() - 5, 5);
  EXPECT_EQ(r.status, Status::done);
  EXPECT_EQ(r.consumed, body.size() - 5);
  EXPECT_TRUE(d.done());
  // Once decided, the verdict stays and nothing more is taken.
  r = d.feed(body.data(), body.size(), 100);
  EXPECT_EQ(r.status, Status::done);
  EXPECT_EQ(r.consumed, 0u);

  http::ChunkedDecoder bad;
  // No hex digit, so the first byte breaks the body and is left unconsumed.
  r = bad.feed("x", 1, 100);
  EXPECT_EQ(r.status, Status::failed);
  EXPECT_EQ(r.consumed, 0u);
  EXPECT_TRUE(bad.failed());
  // A well-formed body does not revive a failed decoder; a new body needs a new one.
  r = bad.feed("0\r\n\r\n", 5, 100);
  EXPECT_EQ(r.status, Status::failed);
  EXPECT_EQ(r.consumed, 0u);
}

}  // namespace
}  // namespace tests
