/*
 * Answers requests that no handler serves, in two ways. A head that failed to parse gets a
 * complete reply, assembled at compile time and picked by its `HeadError`, which bypasses
 * `ResponseWriter`. The other functions fill a `ResponseWriter` as a handler would, leaving
 * framing and persistence to it, so they set their header fields before the status or the body.
 */
#include "server/http/replies.hpp"

#include <string>

namespace http {
namespace {

// Starts with the line break that ends the status line and ends with the blank line, so body text
// must follow directly. No length is declared: the close marks the end of the body.
#define ERROR_HEADERS "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
// The reason appears in both the status line and the body: "invalid header name" gives "400 Bad
// Request: invalid header name" twice.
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

// A change of wording must change these sizes too. For `kBadRequest`: 24 bytes of status line, 64
// of `ERROR_HEADERS` and 15 of body make 103.
static_assert(kTooLarge.size() == 143);
static_assert(kBadTransfer.size() == 121);
static_assert(kBadRequest.size() == 103);
static_assert(kMissingHost.size() == 163);
static_assert(kBadVersion.size() == 193);

}  // namespace

// The view points at static constants, so it never expires.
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
    case HeadError::malformed:
    case HeadError::none:
      break;
  }
  return kBadRequest;
}

// ---- the router's own replies -------------------------------------------

void not_found(ResponseWriter& w, const Request&) {
  HeaderSet& h = w.header();
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  // Fixes the header set that is sent; fields set after this call would not reach the reply.
  w.write_header(404);
  w.write("404 page not found\n");
}

// Only bytes from 0x80 up are encoded, so 0xC3 becomes "%c3"; escapes already in `target` pass
// through without being encoded twice.
void redirect(ResponseWriter& w, const Request& req, std::string_view target) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string location;
  location.reserve(target.size());
  for (char c : target) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      location.push_back('%');
      location.push_back(kHex[b >> 4]);
      location.push_back(kHex[b & 15]);
    } else {
      location.push_back(c);
    }
  }
  HeaderSet& h = w.header();
  // `location` ends with this function, so the writer takes it over.
  h.set("Location", w.keep(std::move(location)));
  bool get = req.method == "GET";
  if (get || req.method == "HEAD") h.set("Content-Type", "text/html; charset=utf-8");
  w.write_header(301);
  if (!get) return;
  std::string body = "<a href=\"";
  body.reserve(target.size() + 40);
  // The link shows `target` itself, not `location`; escaping these five characters keeps it from
  // ending the attribute or opening a tag.
  for (char c : target) {
    switch (c) {
      case '&':
        body += "&amp;";
        break;
      case '<':
        body += "&lt;";
        break;
      case '>':
        body += "&gt;";
        break;
      case '"':
        body += "&#34;";
        break;
      case '\'':
        body += "&#39;";
        break;
      default:
        body.push_back(c);
    }
  }
  body += "\">Moved Permanently</a>.\n\n";
  w.write(body);
}

// Leaves the status unset, so `begin_finish` makes it 200.
void server_options(ResponseWriter& w, bool body_too_large) {
  HeaderSet& h = w.header();
  h.set("Content-Length", "0");
  // The handler line alone closes the connection after the reply.
  if (body_too_large) h.set("Connection", "close");
}

void star_reply(ResponseWriter& w, const Request& req) {
  // For older versions the writer decides from the request whether the connection persists.
  if (req.at_least_11()) w.header().set("Connection", "close");
  w.write_header(400);
}

}  // namespace http
