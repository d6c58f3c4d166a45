// The route table and request dispatch: exact and subtree patterns, and
// redirects to the canonical path (path.hpp cleans it; the replies themselves
// are in replies.hpp).
#pragma once

#include <atomic>
#include <cstdint>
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
  // answers itself because it reads the request body: `route`, then the
  // handler it gives.
  void dispatch(ResponseWriter& w, const Request& req) const {
    if (Handler h = route(w, req)) h(w, req);
  }
  // The handler for `req` (the not-found reply among them), or null once the
  // router has written a reply of its own (the target "*", a redirect).
  Handler route(ResponseWriter& w, const Request& req) const;
  // Where the path alone decides the handler of `req`: a table without host
  // patterns or subtrees, and neither the target "*" nor CONNECT. Then the
  // table's id, unique for the process's life and never 0, under which the
  // handler `route` gives for a path may be kept and given again for the
  // same path; 0 otherwise. Asked of every request a memo sees: inline.
  std::uint64_t path_table(const Request& req) const {
    if ((req.target.size() == 1 && req.target[0] == '*') || req.method == "CONNECT") return 0;
    return path_table_.load(std::memory_order_acquire);
  }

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
  // The current table's id where the path alone decides in it, else 0;
  // published with the table.
  std::atomic<std::uint64_t> path_table_{0};
  std::mutex write_lock_;
  std::vector<std::unique_ptr<Table>> tables_;
};

}  // namespace http
