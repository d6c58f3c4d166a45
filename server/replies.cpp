/*
 * Builds each error response as one complete string at compile time, status line, headers and body
 * together, and picks one by the kind of parse error. Nothing is formatted or allocated per
 * request, and the returned views point at literals that live as long as the program.
 */
#include "server/replies.hpp"

namespace http {
namespace {

// There is no Content-Length, so the body ends where the connection does; a reply built with this
// must be followed by a close.
#define ERROR_HEADERS "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
// The arguments must be string literals, since adjacent literals are what joins them. The reason
// appears in both status line and body.
#define STATUS_ERROR(code, phrase, reason) \
  "HTTP/1.1 " code " " phrase ": " reason ERROR_HEADERS code " " phrase ": " reason

constexpr std::string_view kTooLarge = "HTTP/1.1 431 Request Header Fields Too Large" ERROR_HEADERS
                                       "431 Request Header Fields Too Large";
constexpr std::string_view kBadTransfer =
    "HTTP/1.1 501 Not Implemented" ERROR_HEADERS "Unsupported transfer encoding";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request" ERROR_HEADERS "400 Bad Request";
constexpr std::string_view kBadVersion =
    STATUS_ERROR("505", "HTTP Version Not Supported", "unsupported protocol version");
constexpr std::string_view kMissingHost =
    STATUS_ERROR("400", "Bad Request", "missing required Host header");
constexpr std::string_view kTooManyHosts =
    STATUS_ERROR("400", "Bad Request", "too many Host headers");
constexpr std::string_view kBadHost = STATUS_ERROR("400", "Bad Request", "malformed Host header");
constexpr std::string_view kBadName = STATUS_ERROR("400", "Bad Request", "invalid header name");
constexpr std::string_view kBadValue = STATUS_ERROR("400", "Bad Request", "invalid header value");

#undef STATUS_ERROR
#undef ERROR_HEADERS

// Pins wire sizes, so a changed wording fails the build: kMissingHost is 54 bytes of status line,
// 64 of headers and 45 of body, 163 in all.
static_assert(kTooLarge.size() == 143);
static_assert(kBadTransfer.size() == 121);
static_assert(kBadRequest.size() == 103);
static_assert(kMissingHost.size() == 163);
static_assert(kBadVersion.size() == 193);

}  // namespace

std::string_view error_reply(HeadError error) {
  switch (error) {
    case HeadError::too_large:
      return kTooLarge;
    case HeadError::bad_transfer:
      return kBadTransfer;
    case HeadError::bad_version:
      return kBadVersion;
    case HeadError::missing_host:
      return kMissingHost;
    case HeadError::too_many_hosts:
      return kTooManyHosts;
    case HeadError::bad_host:
      return kBadHost;
    case HeadError::bad_header_name:
      return kBadName;
    case HeadError::bad_header_value:
      return kBadValue;
    // Even `none` yields the plain 400, so the result cannot tell whether an error occurred.
    case HeadError::malformed:
    case HeadError::none:
      break;
  }
  return kBadRequest;
}

}  // namespace http
