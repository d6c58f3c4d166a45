// Byte scans of the head parser: the stops in a request target and the
// control bytes of a field line, sixteen bytes at a time where the machine
// has SSE2, and field names compared eight bytes at a time in any case.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "server/http/chars.hpp"
#if defined(HELLO_SSE2)
#include <emmintrin.h>
#endif

namespace http {

// The first byte in [p, end) at which a request target stops: a control byte,
// a space, '?' or '%' (see kTargetStop), or `end`.
inline const char* find_target_stop(const char* p, const char* end) {
#if defined(HELLO_SSE2)
  const __m128i top = _mm_set1_epi8(0x1f);
  const __m128i del = _mm_set1_epi8(0x7f);
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i query = _mm_set1_epi8('?');
  const __m128i percent = _mm_set1_epi8('%');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, top), v), _mm_cmpeq_epi8(v, del)),
        _mm_or_si128(_mm_cmpeq_epi8(v, space),
                     _mm_or_si128(_mm_cmpeq_epi8(v, query), _mm_cmpeq_epi8(v, percent))));
    if (int m = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(m));
    p += 16;
  }
#endif
  while (p != end && !kTargetStop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The first byte in [p, end) that is a control byte (tab and the line ends
// included) or equal to `stop`, or `end`. Field lines are short and mostly
// plain bytes, so sixteen at a time where the machine has the instructions.
// The last few bytes of the head are looked at in the sixteen that end at
// `end`, when [`start`, end) holds that many, ignoring those before `p`; else
// byte by byte.
inline const char* find_control_or(const char* start, const char* p, const char* end, char stop) {
#if defined(HELLO_SSE2)
  const __m128i top = _mm_set1_epi8(0x1f);
  const __m128i del = _mm_set1_epi8(0x7f);
  const __m128i want = _mm_set1_epi8(stop);
  auto hits = [&](const char* at) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, top), v),  // v <= 0x1f
                               _mm_or_si128(_mm_cmpeq_epi8(v, del), _mm_cmpeq_epi8(v, want)));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  };
  while (end - p >= 16) {
    if (unsigned m = hits(p)) return p + __builtin_ctz(m);
    p += 16;
  }
  if (p != end && end - start >= 16) {
    const char* at = end - 16;
    unsigned m = hits(at) >> (p - at);
    return m != 0 ? p + __builtin_ctz(m) : end;
  }
#else
  (void)start;
#endif
  for (; p != end; ++p) {
    if (is_ctl(static_cast<unsigned char>(*p)) || *p == stop) return p;
  }
  return end;
}

// A lower-case field name made ready for a case-insensitive comparison eight
// bytes at a time: where the name has a letter, the byte ORed with 0x20 must
// give it, and elsewhere the bytes must be equal (ORed so, a carriage return
// would give '-').
struct FieldName {
  std::string_view text;
  std::uint64_t word[3];
  std::uint64_t fold[3];
};

consteval FieldName field_name(std::string_view lower) {
  FieldName f{lower, {}, {}};
  for (std::size_t i = 0; i < lower.size(); ++i) {
    unsigned shift = 8 * (i % 8);
    f.word[i / 8] |= std::uint64_t{static_cast<unsigned char>(lower[i])} << shift;
    if (lower[i] >= 'a' && lower[i] <= 'z') f.fold[i / 8] |= std::uint64_t{0x20} << shift;
  }
  return f;
}

// The N bytes at `name` are `f` in any case. N is fixed where it is called, so
// each load is a plain one.
template <std::size_t N>
[[gnu::always_inline]] inline bool is_name(const char* name, const FieldName& f) {
  static_assert(N <= 8 * std::size(FieldName{}.word));
  if constexpr (std::endian::native != std::endian::little) {
    return iequals({name, N}, f.text);
  } else {
    bool same = true;
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t x = 0;
      std::memcpy(&x, name + i, std::min<std::size_t>(8, N - i));
      same &= (x | f.fold[i / 8]) == f.word[i / 8];
    }
    return same;
  }
}

}  // namespace http
