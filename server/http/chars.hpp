// Character classes and small byte-string helpers shared by the parser, the
// router and the response writer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// Scans take sixteen bytes at a time where the machine has SSE2 (every
// x86-64), unless HELLO_NO_SIMD asks for the plain loops, which the clang
// test build runs so that both ways stay tested.
#if defined(__SSE2__) && !defined(HELLO_NO_SIMD)
#define HELLO_SSE2 1
#endif

namespace http {

namespace detail {
constexpr std::array<bool, 256> make_table(std::string_view extra, bool alnum) {
  std::array<bool, 256> t{};
  if (alnum) {
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  }
  for (char c : extra) t[static_cast<unsigned char>(c)] = true;
  return t;
}
}  // namespace detail

// tchar: letters, digits and !#$%&'*+-.^_`|~
inline constexpr auto kToken = detail::make_table("!#$%&'*+-.^_`|~", true);
// Bytes allowed in a Host field value.
inline constexpr auto kHostByte = detail::make_table("!$%&'()*+,-.:;=[]_~", true);
// Bytes a redirect target keeps unescaped in its path.
inline constexpr auto kPathKeep = detail::make_table("-._~$&+,/:;=@", true);

// Field-value bytes by what a one-pass scan must do with them.
enum ValueClass : std::uint8_t {
  kValuePlain = 0,    // kept; moves the end of the trimmed value
  kValueBlank = 1,    // space or tab: trimmed at either end
  kValueControl = 2,  // any other control byte, line ends included
};
inline constexpr auto kValueClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kValueControl;
  t[0x7f] = kValueControl;
  t[' '] = t['\t'] = kValueBlank;
  return t;
}();

// Request-target bytes a one-pass scan stops at: control bytes, the space
// that ends the target, and the bytes that split or escape it.
inline constexpr auto kTargetStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t[0x7f] = t[' '] = t['?'] = t['%'] = true;
  return t;
}();

// Whether every byte of [p, p + n) is in `table`. No branch per byte (a byte
// outside is rare), four bytes a step.
inline bool all_in(const std::array<bool, 256>& table, const char* p, std::size_t n) {
  auto at = [&](std::size_t i) { return unsigned{table[static_cast<unsigned char>(p[i])]}; };
  unsigned ok = 1;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) ok &= at(i) & at(i + 1) & at(i + 2) & at(i + 3);
  for (; i < n; ++i) ok &= at(i);
  return ok != 0;
}

// Whether the n bytes at a and b are the same. For the short strings compared
// on every request (route patterns, cached header values): eight bytes a step,
// the last eight overlapping the step before, so no loop over single bytes.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  auto load = [](const char* p, auto word) {
    std::memcpy(&word, p, sizeof word);
    return word;
  };
  if (n >= 8) {
    std::uint64_t diff = 0;
    for (std::size_t i = 0; i + 8 < n; i += 8) diff |= load(a + i, diff) ^ load(b + i, diff);
    return (diff | (load(a + n - 8, diff) ^ load(b + n - 8, diff))) == 0;
  }
  if (n >= 4) {
    std::uint32_t w = 0;
    return ((load(a, w) ^ load(b, w)) | (load(a + n - 4, w) ^ load(b + n - 4, w))) == 0;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

inline bool is_token_char(unsigned char c) {
  return kToken[c];
}
inline bool is_ctl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

inline unsigned char ascii_lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c | 0x20) : c;
}

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) !=
        ascii_lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

inline std::string_view trim(std::string_view s, std::string_view set) {
  auto b = s.find_first_not_of(set);
  // Empty, but still pointing into `s`: callers take offsets from the result.
  if (b == std::string_view::npos) return s.substr(s.size());
  auto e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}
inline std::string_view trim_ows(std::string_view s) {
  return trim(s, " \t");
}

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The token test: `token` occurs case-insensitively in `value`, bounded on each
// side by the value's start or end, a space, a comma or a tab.
inline bool has_token(std::string_view value, std::string_view token) {
  auto boundary = [](char c) { return c == ' ' || c == ',' || c == '\t'; };
  if (token.empty() || token.size() > value.size()) return false;
  for (std::size_t at = 0; at + token.size() <= value.size(); ++at) {
    if (at > 0 && !boundary(value[at - 1])) continue;
    std::size_t end = at + token.size();
    if (end != value.size() && !boundary(value[end])) continue;
    if (iequals(value.substr(at, token.size()), token)) return true;
  }
  return false;
}

// The element test for one value: some comma-separated element, trimmed of
// spaces and tabs, equals `token` case-insensitively.
inline bool has_element(std::string_view value, std::string_view token) {
  while (true) {
    auto comma = value.find(',');
    if (iequals(trim_ows(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace http
