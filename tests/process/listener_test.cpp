// The listen backlog, the accept back-off and the error texts of log lines.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/io/socket.hpp"
#include "server/process/listener.hpp"

namespace tests {
namespace {

struct BacklogCase {
  std::optional<std::string_view> somaxconn;
  std::string_view release;
  int backlog;
};

TEST(ListenBacklog, FromSomaxconnAndKernelRelease) {
  const BacklogCase cases[] = {
      {std::nullopt, "5.10.0", 128},  // the file could not be read
      {"0", "5.10.0", 128},           // zero means the default
      {"", "5.10.0", 128},            // no field at all
      {"\n", "5.10.0", 128},
      {"abc", "5.10.0", 128},  // does not begin with a digit
      {"-1", "5.10.0", 128},
      {"4096", "5.10.0", 4096},
      {"4096\n", "5.10.0", 4096},
      {" 4096\n", "5.10.0", 4096},    // separators before the first field
      {"\t4096 17", "5.10.0", 4096},  // only the first field counts
      {"4096abc", "5.10.0", 4096},    // the digits at its start
      {"1", "5.10.0", 1},
      {"65535", "3.10.0", 65535},
      {"65536", "3.10.0", 65535},  // cut on kernels below 4.1
      {"200000", "5.10.0", 200000},
      {"200000", "3.10.0", 65535},
      {"200000", "4.0.9", 65535},
      {"200000", "4.1.0", 200000},  // 4.1 is no longer cut
      {"200000", "4.1", 200000},
      {"200000", "4.10.0", 200000},  // minor compared as a number
      {"200000", "5.15.0-91-generic", 200000},
      {"200000", "6.1.0-rc1", 200000},
      {"16777214", "5.10.0", 16777214},
      {"16777215", "5.10.0", 128},  // at or above 2^24 - 1
      {"16777216", "5.10.0", 128},
      {"99999999999999999999999", "5.10.0", 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.somaxconn ? *c.somaxconn : "<missing>") + " on " +
                 std::string(c.release));
    EXPECT_EQ(process::listen_backlog(c.somaxconn, c.release), c.backlog);
  }
}

TEST(ListenBacklog, HostValueIsPositive) {
  EXPECT_GT(process::host_listen_backlog(), 0);
}

TEST(AcceptBackoff, DoublesFromFiveMillisecondsToOneSecond) {
  process::Backoff backoff;
  std::vector<std::string> seen;
  for (int i = 0; i < 11; ++i) seen.push_back(process::format_backoff(backoff.next()));
  const std::vector<std::string> want = {"5ms",   "10ms",  "20ms", "40ms", "80ms", "160ms",
                                         "320ms", "640ms", "1s",   "1s",   "1s"};
  EXPECT_EQ(seen, want);
}

TEST(AcceptBackoff, StartsAgainAfterASuccess) {
  process::Backoff backoff;
  backoff.next();
  backoff.next();
  backoff.ms = 0;  // what the accept loop does on a successful accept
  EXPECT_EQ(process::format_backoff(backoff.next()), "5ms");
}

// Only what cannot pass ends serving: a shortage of descriptors or of
// kernel memory backs off, whatever causes it.
TEST(AcceptBackoff, WhichFailuresBackOff) {
  struct Case {
    int error;
    process::AcceptFailure want;
  };
  const Case cases[] = {
      {EINTR, process::AcceptFailure::retry},        {ECONNABORTED, process::AcceptFailure::retry},
      {EMFILE, process::AcceptFailure::back_off},    {ENFILE, process::AcceptFailure::back_off},
      {ETIMEDOUT, process::AcceptFailure::back_off}, {ECONNRESET, process::AcceptFailure::back_off},
      {ENOMEM, process::AcceptFailure::back_off},    {ENOBUFS, process::AcceptFailure::back_off},
      {EBADF, process::AcceptFailure::fatal},        {EINVAL, process::AcceptFailure::fatal},
      {ENOTSOCK, process::AcceptFailure::fatal},     {EPERM, process::AcceptFailure::fatal},
  };
  for (const auto& c : cases)
    EXPECT_EQ(process::classify_accept_failure(c.error), c.want) << io::error_text(c.error);
  EXPECT_EQ(io::error_text(ENOMEM), "cannot allocate memory");
  EXPECT_EQ(io::error_text(ENOBUFS), "no buffer space available");
}

TEST(ErrorText, SystemTextInLowerCase) {
  EXPECT_EQ(io::error_text(EMFILE), "too many open files");
  EXPECT_EQ(io::error_text(ENFILE), "too many open files in system");
  EXPECT_EQ(io::error_text(ETIMEDOUT), "connection timed out");
  EXPECT_EQ(io::error_text(EADDRINUSE), "address already in use");
  EXPECT_EQ(io::error_text(EACCES), "permission denied");
}

}  // namespace
}  // namespace tests
