// The handler a path was dispatched to last, in a table where the path alone
// decides (Router::path_table): the same path again in the same table is the
// same handler, found without a search. Only a path that took no redirect is
// kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "server/http/chars.hpp"
#include "server/http/router.hpp"

namespace memo {

class RouteMemo {
 public:
  // Off: finds nothing and keeps nothing, so every request is matched.
  bool enabled = true;

  // `router.dispatch(w, req)`, from the memo when it holds the path.
  void dispatch(const http::Router& router, http::ResponseWriter& w, const http::Request& req) {
    std::uint64_t table = enabled ? router.path_table(req) : 0;
    if (table != 0) {
      if (http::Handler h = find(table, req.path)) {
        h(w, req);
        return;
      }
    }
    http::Handler h = router.route(w, req);
    if (h == nullptr) return;  // the router's own reply
    if (table != 0) keep(table, req.path, h);
    h(w, req);
  }

 private:
  http::Handler find(std::uint64_t table, std::string_view path) const {
    return table_ == table && size_ == path.size() &&
                   http::same_bytes(path_, path.data(), path.size())
               ? handler_
               : nullptr;
  }
  void keep(std::uint64_t table, std::string_view path, http::Handler h) {
    table_ = 0;
    if (path.size() > sizeof path_) return;
    if (!path.empty()) std::memcpy(path_, path.data(), path.size());
    size_ = path.size();
    handler_ = h;
    table_ = table;
  }

  std::uint64_t table_ = 0;  // 0: none
  std::size_t size_ = 0;
  char path_[64];
  http::Handler handler_ = nullptr;
};

}  // namespace memo
