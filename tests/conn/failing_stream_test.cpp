// Streams that fail part-way: the memory stream's failing calls themselves,
// and the rows that show how the connection takes a read that fails right
// after a POST. The tables fail every call of every row (see table.hpp).
#include <gtest/gtest.h>

#include <string>

#include "tests/support/table.hpp"

namespace tests {
namespace {

constexpr std::string_view kGet = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kPost = "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";

std::vector<std::size_t> every_byte(std::string_view input) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < input.size(); ++i) cuts.push_back(i);
  return cuts;
}

TEST(FailingStream, TheNthCallAndEveryLaterOneFail) {
  char c = 0;
  MemoryStream io({"ab"}, Peer::closes, 0, Faults{2, 1});
  EXPECT_EQ(io.write("x", 1), MemoryStream::kError);
  EXPECT_EQ(io.read(&c, 1), 1);
  EXPECT_EQ(io.read(&c, 1), MemoryStream::kError);
  EXPECT_EQ(io.read(&c, 1), MemoryStream::kError);
  EXPECT_EQ(io.write("x", 1), MemoryStream::kError);
  EXPECT_TRUE(io.output.empty());
  EXPECT_EQ(io.bytes_read, 1u);
  EXPECT_EQ(io.calls.reads, 3u);
  EXPECT_EQ(io.calls.writes, 2u);
  EXPECT_TRUE(io.calls.read_failed);
  EXPECT_TRUE(io.calls.write_failed);
  EXPECT_EQ(io.calls.after_read_failure, 1u);
  EXPECT_EQ(io.calls.after_write_failure, 4u);  // three reads and a write
}

TEST(FailingStream, FailingFromNowOn) {
  char c = 0;
  MemoryStream io({"ab"});
  EXPECT_EQ(io.write("xy", 2), 2);
  io.fail_writes();
  EXPECT_EQ(io.read(&c, 1), 1);
  io.fail_reads();
  EXPECT_EQ(io.read(&c, 1), MemoryStream::kError);
  EXPECT_EQ(io.write("z", 1), MemoryStream::kError);
  EXPECT_EQ(io.output, "xy");
  EXPECT_EQ(io.calls.output_at_failure, 2u);
}

// Fed one byte at a time, read N takes byte N; the reads after a complete head
// with nothing left buffered start the next one.
TEST(FailingStream, AFailedReadEndsTheConnectionWithNoReplyToAHeadItCut) {
  std::string input = std::string(kGet) + std::string(kGet);
  for (std::size_t nth = kGet.size() + 1; nth < input.size(); ++nth) {
    SCOPED_TRACE("read " + std::to_string(nth) + " fails");
    Outcome o =
        run_split(greeting_router(), input, every_byte(input), Peer::closes, 0, Faults{nth, 0});
    EXPECT_EQ(mask_date(o.output), greeting());
    EXPECT_EQ(ending_name(o.ending), "closed");
    EXPECT_EQ(o.calls.after_read_failure, 0u);
  }
}

TEST(FailingStream, AFailedWriteIsNeverRetried) {
  std::string input = std::string(kGet) + std::string(kGet);
  Outcome o = run_connection(greeting_router(), {input}, Peer::closes, 0, Faults{0, 1});
  EXPECT_EQ(o.output, "");
  EXPECT_EQ(ending_name(o.ending), "closed");
  EXPECT_EQ(o.calls.after_write_failure, 0u);
}

// A read failing after a POST, while the connection looks for the line breaks
// some clients send after a body. Read N+1 takes the first byte behind the
// POST's head of N bytes.
// A read after a failed one must fail too, not report end of stream: else a
// head begun before the failure is answered 400 Bad Request as if the peer had
// ended it, and a connection failing after the line breaks counts as ended
// idle.
TEST(FailingStream, AReadFailingInAHeadAfterAPostGetsNoReply) {
  std::string input = std::string(kPost) + std::string(kGet);
  Outcome o = run_split(greeting_router(), input, every_byte(input), Peer::closes, 0,
                        Faults{kPost.size() + 2, 0});
  EXPECT_EQ(mask_date(o.output), greeting());  // not followed by a 400 reply
  EXPECT_EQ(ending_name(o.ending), "closed");
}

TEST(FailingStream, AReadFailingAfterAPostAndItsLineBreakDoesNotEndIdle) {
  std::string input = std::string(kPost) + "\r\n" + std::string(kGet);
  Outcome o = run_split(greeting_router(), input, every_byte(input), Peer::closes, 0,
                        Faults{kPost.size() + 3, 0});
  EXPECT_EQ(mask_date(o.output), greeting());
  EXPECT_EQ(ending_name(o.ending), "closed");  // not counted as ended idle
}

// The same, as the table driver finds it.
TEST(FailingStream, RowsAfterAPost) {
  for (const Row& row : std::vector<Row>{
           {"POST, GET", std::string(kPost) + std::string(kGet), greeting() + greeting(),
            Ending::open},
           {"POST, CRLF, GET", std::string(kPost) + "\r\n" + std::string(kGet),
            greeting() + greeting(), Ending::open},
       })
    for (Caches caches : {Caches::off, Caches::on})
      check_failures(greeting_router(), row, Grind::every_offset, caches);
}

}  // namespace
}  // namespace tests
