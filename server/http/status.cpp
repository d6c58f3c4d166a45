/*
 * Finds the reason phrase of a status code in a table packed at compile time. `pack` turns the
 * readable list into sorted codes, end offsets and one run of text; `status_text` searches the
 * codes by halves and cuts the phrase out of the text between two neighbouring ends. A new phrase
 * goes into the list in code order, and the sizes and offsets follow from it.
 */
#include "server/http/status.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace http {
namespace {

struct Phrase {
  std::uint16_t code;
  std::string_view text;
};

// In code order. Only read while compiling: the table the server carries is
// the packed one below.
constexpr Phrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};
constexpr std::size_t kCount = std::size(kPhrases);

constexpr std::size_t total_length() {
  std::size_t n = 0;
  for (const auto& p : kPhrases) n += p.text.size();
  return n;
}

// The codes, where each phrase ends in one run of text, and the text: a
// fraction of what a switch or a table of views takes.
struct PackedPhrases {
  std::uint16_t code[kCount];
  // Offset just past each phrase, which is also where the next begins: 8 for "Continue", then 8 +
  // 19 = 27 for "Switching Protocols".
  std::uint16_t end[kCount];
  char text[total_length()];
};

constexpr PackedPhrases pack() {
  PackedPhrases packed{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < kCount; ++i) {
    packed.code[i] = kPhrases[i].code;
    for (char c : kPhrases[i].text) packed.text[at++] = c;
    packed.end[i] = static_cast<std::uint16_t>(at);
  }
  return packed;
}

constexpr PackedPhrases kPacked = pack();

// The search by halves relies on this order, so a misplaced entry stops the build.
static_assert(std::is_sorted(std::begin(kPacked.code), std::end(kPacked.code)));
// The ends are 16 bits wide; a longer text would wrap them in the cast in `pack`.
static_assert(total_length() < 65536);

}  // namespace

// The view points into static storage and stays valid, but no zero byte follows the phrase: the
// next one starts right there.
std::string_view status_text(int code) {
  auto* at = std::lower_bound(std::begin(kPacked.code), std::end(kPacked.code), code);
  // The search gives the first code not below the one asked for, so 299 lands on 300 and must be
  // turned away; a code above 511 lands on the end.
  if (at == std::end(kPacked.code) || *at != code) return {};
  auto i = static_cast<std::size_t>(at - std::begin(kPacked.code));
  // The first phrase has no end before it. For 101, i is 1, so the text runs from 8 for 27 - 8 =
  // 19 characters.
  std::size_t begin = i == 0 ? 0 : kPacked.end[i - 1];
  return {kPacked.text + begin, kPacked.end[i] - begin};
}

}  // namespace http
