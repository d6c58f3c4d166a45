#include "server/http/target.hpp"

#include "server/http/chars.hpp"
#include "server/http/path.hpp"

namespace http {
namespace {

bool valid_escapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (hex_value(static_cast<unsigned char>(s[i + 1])) < 0 ||
        hex_value(static_cast<unsigned char>(s[i + 2])) < 0)
      return false;
    i += 2;
  }
  return true;
}

// Decodes `raw` into `req.path`, using the request's own storage only when
// there is an escape to decode.
void decode_path(std::string_view raw, Request& req) {
  req.raw_path = raw;
  if (raw.find('%') == std::string_view::npos) {
    req.path = raw;
    return;
  }
  std::string& out = req.decoded_path_;
  out.clear();
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%') {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(raw[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(raw[i + 2]))));
      i += 2;
    } else {
      out.push_back(raw[i]);
    }
  }
  req.path = out;
}

// Length of the scheme of an absolute-form target, 0 when it has none, -1 when
// it starts with ':'.
int scheme_length(std::string_view t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter) continue;
    if (other) {
      if (i == 0) return 0;
      continue;
    }
    if (c == ':') return i == 0 ? -1 : static_cast<int>(i);
    return 0;
  }
  return 0;
}

// Splits "rest" of a hierarchical target into authority and path.
bool split_authority(std::string_view rest, Request& req) {
  auto slash = rest.find('/', 2);
  std::string_view authority =
      rest.substr(2, slash == std::string_view::npos ? rest.npos : slash - 2);
  if (!valid_escapes(authority)) return false;
  req.authority = authority;
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (!valid_escapes(path)) return false;
  decode_path(path, req);
  return true;
}

}  // namespace

bool parse_scanned_target(std::string_view method, std::string_view target, std::size_t query_at,
                          bool escape, Request& req) {
  req.target = target;
  if (target == "*") {
    req.path = req.raw_path = target;
    return true;
  }

  // The query is split off first, so a '?' never belongs to authority or path.
  std::string_view before_query = target;
  if (query_at != std::string_view::npos) {
    req.has_query = true;
    req.query = target.substr(query_at + 1);
    before_query = target.substr(0, query_at);
  }

  if (target[0] == '/' && !escape) {
    // Origin form without escapes, the common case: nothing to check or decode.
    req.path = req.raw_path = before_query;
    req.path_clean = is_clean_path(req.path);
    return true;
  }
  if (method == "CONNECT" && target[0] != '/') {
    // Authority form: all of it is host and port, and the path is empty, so a
    // slash inside ("x:1/hello") can never reach a route.
    if (!valid_escapes(before_query)) return false;
    req.authority = before_query;
    req.path = req.raw_path = {};
    req.host = req.authority;
    return true;
  }

  if (target[0] == '/') {
    if (!valid_escapes(before_query)) return false;
    decode_path(before_query, req);
    return true;
  }

  int n = scheme_length(before_query);
  if (n <= 0) return false;
  std::string_view scheme = target.substr(0, static_cast<std::size_t>(n));
  bool upper = false;
  for (char c : scheme) upper |= (c >= 'A' && c <= 'Z');
  if (upper) {
    req.scheme_lower_.assign(scheme);
    for (char& c : req.scheme_lower_)
      c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
    req.scheme = req.scheme_lower_;
  } else {
    req.scheme = scheme;
  }
  std::size_t rest_at = static_cast<std::size_t>(n) + 1;
  std::string_view rest = before_query.substr(rest_at);
  if (!rest.starts_with('/')) {
    // Rootless: opaque, with an empty path.
    if (!valid_escapes(rest)) return false;
    req.opaque = true;
    req.path = req.raw_path = {};
    return true;
  }
  if (rest.starts_with("//")) {
    if (!split_authority(rest, req)) return false;
    req.host = req.authority;
    return true;
  }
  if (!valid_escapes(rest)) return false;
  decode_path(rest, req);
  return true;
}

bool parse_target(std::string_view method, std::string_view target, Request& req) {
  if (target.empty()) return false;
  std::size_t query_at = std::string_view::npos;
  bool escape = false;
  for (std::size_t i = 0; i < target.size(); ++i) {
    auto c = static_cast<unsigned char>(target[i]);
    if (!kTargetStop[c]) continue;
    if (c == '?') {
      if (query_at == std::string_view::npos) query_at = i;
    } else if (c == '%') {
      escape |= query_at == std::string_view::npos;
    } else if (is_ctl(c)) {
      return false;
    }
  }
  return parse_scanned_target(method, target, query_at, escape, req);
}

}  // namespace http
