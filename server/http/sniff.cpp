/*
 * Guesses the media type of a body by running a fixed sequence of tests on its leading bytes,
 * where the first hit decides. Markup is tried first, past any leading whitespace; then come the
 * signature tables and the MP4 box check, both anchored at byte 0. What is left is split into
 * binary or text by a scan for control bytes. The order matters: many binary formats contain zero
 * bytes, so the scan would claim them if it ran earlier. The code keeps no mutable state, and each
 * result views a string literal, so it never dangles.
 */
#include "server/http/sniff.hpp"

#include <array>
#include <cstddef>
#include <cstring>

#include "server/http/chars.hpp"
#if defined(HELLO_SSE2)
#include <emmintrin.h>
#endif

namespace http {
namespace {

using namespace std::string_view_literals;

bool is_ws(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// An HTML opener matches case-insensitively and must be followed by a space or '>'.
bool html_match(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    unsigned char t = static_cast<unsigned char>(tag[i]);
    // Clearing bit 0x20 folds 'h' (0x68) to 'H' (0x48). Only letters of the tag fold, so tags must
    // be listed in upper case, while '!' and '1' must match exactly.
    if (t >= 'A' && t <= 'Z') c = static_cast<unsigned char>(c & 0xDF);
    if (c != t) return false;
  }
  // The terminator keeps "<B" from claiming "<BODY>", where the next byte is 'O'. The size check
  // above guarantees this byte exists.
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

// Pattern with a mask: data[i] & mask[i] == pattern[i].
bool masked_match(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i]))
      return false;
  }
  return true;
}

struct Exact {
  std::string_view prefix;
  std::string_view type;
};

struct Masked {
  std::string_view pattern, mask, type;
};

constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

// The `sv` suffix keeps embedded zeros: the icon prefix is four bytes long, where a plain C string
// would end at its first.
constexpr Exact kExact[] = {
    {"%PDF-"sv, "application/pdf"sv},
    {"%!PS-Adobe-"sv, "application/postscript"sv},
    {"\xFE\xFF"sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE"sv, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"sv},
    {"\x00\x00\x01\x00"sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, "image/x-icon"sv},
    {"BM"sv, "image/bmp"sv},
    {"GIF87a"sv, "image/gif"sv},
    {"GIF89a"sv, "image/gif"sv},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, "image/jpeg"sv},
    {"ID3"sv, "audio/mpeg"sv},
    {"OggS\x00"sv, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
    {"\x1A\x45\xDF\xA3"sv, "video/webm"sv},
    {"\x00\x01\x00\x00"sv, "font/ttf"sv},
    {"OTTO"sv, "font/otf"sv},
    {"ttcf"sv, "font/collection"sv},
    {"wOFF"sv, "font/woff"sv},
    {"wOF2"sv, "font/woff2"sv},
    {"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    {"\x00\x61\x73\x6D"sv, "application/wasm"sv},
};

// The zero mask bytes skip the four-byte chunk size. 'A' is spelled \x41 because a literal A would
// be read as another digit of the preceding hex escape.
constexpr Masked kMasked[] = {
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"sv},
    {"FORM\x00\x00\x00\x00\x41IFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/aiff"sv},
    {"RIFF\x00\x00\x00\x00\x41VI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "video/avi"sv},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"sv},
};

// Indexes by the unmasked first byte, so a masked entry needs 0xFF as its first mask byte.
constexpr std::array<bool, 256> make_signature_start() {
  std::array<bool, 256> t{};
  for (const auto& e : kExact) t[static_cast<unsigned char>(e.prefix[0])] = true;
  for (const auto& m : kMasked) t[static_cast<unsigned char>(m.pattern[0])] = true;
  return t;
}
constexpr auto kSignatureStart = make_signature_start();

// ISO base media: a box of declared size whose type is "ftyp" with an mp4 brand.
bool is_mp4(std::string_view d) {
  if (d.size() < 12) return false;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(d[i]); };
  // The size is big-endian: 00 00 00 18 gives 24, so brands are read at 8, 16 and 20. Requiring
  // the whole box to be present keeps those reads in bounds.
  std::size_t box = (std::size_t{b(0)} << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  if (d.size() < box || box % 4 != 0 || d.substr(4, 4) != "ftyp") return false;
  for (std::size_t i = 8; i + 3 <= box; i += 4) {
    if (i == 12) continue;  // the minor version
    if (d.substr(i, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) count as text.
bool is_binary_byte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Whether `s` holds a binary control byte. Every such byte is below 0x20, so
// with SSE2 sixteen bytes at a time are checked for any byte that low, and
// only those few (line ends and tabs, in text) are looked at one by one.
bool has_binary_byte(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
#if defined(HELLO_SSE2)
  const __m128i top = _mm_set1_epi8(0x1f);
  for (; end - p >= 16; p += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // The minimum equals the byte only when it is at most 0x1F, unsigned; a signed compare would
    // also flag UTF-8 bytes from 0x80 up.
    auto low = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, top), v)));
    // Each round clears the lowest set bit: a tab at 3 and 0x01 at 5 give 0x28, then 0x20, whose
    // index 5 is binary.
    for (; low != 0; low &= low - 1) {
      if (is_binary_byte(static_cast<unsigned char>(p[__builtin_ctz(low)]))) return true;
    }
  }
#endif
  for (; p != end; ++p) {
    if (is_binary_byte(static_cast<unsigned char>(*p))) return true;
  }
  return false;
}

// The content type of `data`, at most the first 512 bytes.
std::string_view detect(std::string_view data) {
  std::size_t first = 0;
  while (first < data.size() && is_ws(static_cast<unsigned char>(data[first]))) ++first;
  std::string_view from_text = data.substr(first);

  if (from_text.starts_with('<')) {
    for (auto tag : kHtmlTags) {
      if (html_match(from_text, tag)) return "text/html; charset=utf-8";
    }
    if (from_text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  }
  // Only a few bytes can start a binary signature; plain text skips them all.
  if (!data.empty() && kSignatureStart[static_cast<unsigned char>(data[0])]) {
    for (const auto& e : kExact) {
      if (data.starts_with(e.prefix)) return e.type;
    }
    for (const auto& m : kMasked) {
      if (masked_match(data, m.pattern, m.mask)) return m.type;
    }
  }
  if (data.size() >= 8 && data.substr(4, 4) == "ftyp" && is_mp4(data)) return "video/mp4";
  // Skipped whitespace is never binary, so starting after it misses nothing. An empty body ends up
  // as text.
  if (has_binary_byte(from_text)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace

std::string_view detect_content_type(std::string_view data) {
  // The cut also bounds the MP4 test: an "ftyp" box declaring over 512 bytes is not recognised.
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);
  return detect(data);
}

}  // namespace http
