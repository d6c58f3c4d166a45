// The route table and request dispatch: exact and subtree patterns, and
// redirects to the canonical path (path.hpp cleans it; the replies themselves
// are in replies.hpp).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/path.hpp"
#include "server/http/replies.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

namespace http {

using Handler = void (*)(ResponseWriter&, const Request&);

class RouteMemo;

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route. Throws std::logic_error with "http: invalid pattern",
  // "http: nil handler" or "http: multiple registrations for " + pattern.
  void handle(std::string_view pattern, Handler handler);

  // Everything but the server-wide OPTIONS "*" reply, which the connection
  // answers itself because it reads the request body. With a memo, a route
  // found before may be taken from it; without one every request is matched.
  void dispatch(ResponseWriter& w, const Request& req, RouteMemo* memo) const;
  // The same with this thread's memo (memo_loop.cpp).
  void dispatch(ResponseWriter& w, const Request& req) const;

 private:
  struct Table;
  struct Entry {
    std::string pattern;
    Handler handler;
  };
  const Entry* match(const Table& t, std::string_view host, std::string_view path) const;
  bool wants_trailing_slash(const Table& t, std::string_view host, std::string_view path) const;

  // Readers take the current table with one atomic load; registration, which
  // is rare and happens before serving, copies the table and publishes the
  // copy. Old tables live until the router goes, so a reader is never left
  // holding a freed one.
  std::atomic<const Table*> table_;
  std::mutex write_lock_;
  std::vector<std::unique_ptr<Table>> tables_;
};

}  // namespace http
