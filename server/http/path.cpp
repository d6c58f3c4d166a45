/*
 * Builds canonical and percent-encoded request paths in a string the caller owns.
 */
#include "server/http/path.hpp"

#include "server/http/chars.hpp"

namespace http {

// The result views `path` or `out`, so both must outlive it, and `path` must not point into `out`,
// which is cleared before `path` is read.
std::string_view clean_path(std::string_view path, std::string& out) {
  if (is_clean_path(path)) return path;
  out.clear();
  out.reserve(path.size() + 1);
  out.push_back('/');
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    i = end;
    if (seg == ".") continue;
    if (seg == "..") {
      // At the root ".." has nothing to remove and is dropped; otherwise "/a/b/" becomes "/a/b",
      // then "/a/".
      if (out.size() > 1) {
        out.pop_back();  // the "/" after the last segment
        out.erase(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(seg);
    out.push_back('/');
  }
  if (out.size() > 1) out.pop_back();
  if (path.ends_with('/') && out != "/") out.push_back('/');
  return out;
}

// Appends to `out` without clearing it.
void escape_path(std::string_view path, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : path) {
    auto b = static_cast<unsigned char>(c);
    if (kPathKeep[b]) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
}

}  // namespace http
