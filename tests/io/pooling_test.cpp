// Storage handed back by a buffer or a coroutine frame must be visible as freed
// to AddressSanitizer: a pool that keeps it would hide a view used too late.
#include <gtest/gtest.h>

#include <string_view>

#include "server/io/buffer.hpp"
#include "server/io/pooling.hpp"

namespace tests {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif

TEST(Pooling, OffUnderAddressSanitizer) {
  if (kAsan) {
    EXPECT_FALSE(io::kPooling);
  }
#ifdef HELLO_NO_POOLS
  EXPECT_FALSE(io::kPooling);
#endif
}

// Reads a byte through a pointer the caller says is stale.
char read_stale(const char* p) {
  return *static_cast<const volatile char*>(p);
}

TEST(Pooling, ABufferViewUsedAfterReleaseIsCaught) {
  if (!kAsan) GTEST_SKIP() << "needs AddressSanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        io::Buffer b;
        b.append("a request head");
        std::string_view view = b.view();
        b.clear();
        b.release();
        read_stale(view.data());
      },
      "use-after-free");
}

TEST(Pooling, AGrownBufferGivesItsFirstBlockBack) {
  if (!kAsan) GTEST_SKIP() << "needs AddressSanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        io::Buffer b;
        b.append("x");
        const char* first = b.data();
        b.reserve(2 * io::BlockPool::kBlockSize);
        read_stale(first);
      },
      "use-after-free");
}

}  // namespace
}  // namespace tests
