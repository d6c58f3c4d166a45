// Request paths in their canonical form: "/" in front, no run of slashes, no
// "." or ".." segment; whether a path is so, how to make it so, and how to
// escape it for a redirect. The router redirects any other path to its
// cleaned form; the parser notes the answer for the common target, so a head
// taken again from the cache needs no second look.
#pragma once

#include <string>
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

// Lexical path cleaning: "/" in front, runs of "/" as one, "." and ".."
// resolved, a trailing "/" kept. Returns `path` itself when already clean.
std::string_view clean_path(std::string_view path, std::string& storage);
// Percent-encodes a path for a redirect target.
void escape_path(std::string_view path, std::string& out);

}  // namespace http
