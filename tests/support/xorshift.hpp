// A small deterministic generator for tests and fuzz targets: xorshift64,
// the same sequence for a seed on every machine, so whatever chooses by it
// (a hostile stream's short reads, a fuzz input's cuts) replays exactly.
#pragma once

#include <cstdint>
#include <string_view>

namespace tests {

struct XorShift {
  std::uint64_t state;  // never 0: 0 stays 0
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

// A seed from bytes (FNV-1a), never 0.
inline std::uint64_t seed_of(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h | 1;
}

}  // namespace tests
