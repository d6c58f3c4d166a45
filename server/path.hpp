// Whether a request path is already in its canonical form: "/" in front, no
// run of slashes, no "." or ".." segment. The router redirects any other path
// to its cleaned form; the parser notes the answer for the common target, so
// a head taken again from the cache needs no second look.
#pragma once

#include <string_view>

namespace http {

inline bool is_clean_path(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  // Only a slash followed by a slash or a dot can start what cleaning changes;
  // most paths have none, and are told so without a branch per byte.
  bool suspect = false;
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    suspect |= p[i] == '/' && (p[i + 1] == '/' || p[i + 1] == '.');
  }
  if (!suspect) return true;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    std::string_view rest = p.substr(i + 1);
    if (rest.starts_with('/')) return false;
    if (rest == "." || rest.starts_with("./")) return false;
    if (rest == ".." || rest.starts_with("../")) return false;
  }
  return true;
}

}  // namespace http
