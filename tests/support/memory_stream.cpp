/*
 * Runs a connection over a MemoryStream to its end, or to where it waits for good, and turns the
 * state left in the stream and the connection into an Outcome. Split input is first cut into
 * pieces and then takes the same path. Runs with caches on share one loop context per router,
 * while runs with them off build their own.
 */
#include "tests/support/memory_stream.hpp"

#include <cstdlib>
#include <map>

#include "tests/support/greeting.hpp"
#include "tests/support/test_root.hpp"

namespace tests {
namespace {

TestRoot drive(conn::Connection<MemoryStream>& conn) {
  co_await conn.run();
}

}  // namespace

Outcome run_connection(const http::Router& router, std::vector<std::string_view> pieces, Peer peer,
                       std::uint64_t seed, Faults faults, Caches caches) {
  MemoryStream io(std::move(pieces), peer, seed, faults);
  // Declared before the connection that uses it, so it is destroyed after it.
  std::unique_ptr<conn::LoopContext> fresh;
  if (caches == Caches::off) fresh = fresh_context(router, Caches::off);
  conn::Connection<MemoryStream> conn(io, fresh ? *fresh : shared_context(router));
  TestRoot root = drive(conn);
  if (!root.done()) {
    // Only a wait for input that will never come stays unfinished.
    if (!io.waiting) std::abort();
    root = TestRoot();  // its frames go, where they wait
    return {std::move(io.output), Ending::open, io.bytes_read, true, io.calls};
  }
  Ending ending = Ending::closed;
  // The delayed close is tested first, so it wins even if the connection also ended idle.
  if (io.shut_down) {
    ending = Ending::delayed_close;
  } else if (conn.ended_idle()) {
    ending = Ending::open;
  }
  return {std::move(io.output), ending, io.bytes_read, false, io.calls};
}

Outcome run_split(const http::Router& router, std::string_view input,
                  const std::vector<std::size_t>& cuts, Peer peer, std::uint64_t seed,
                  Faults faults, Caches caches) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    // Skips cuts that would make an empty piece or go backwards: 10 bytes with cuts 3, 3, 7, 12
    // give pieces of 3, 4 and 3 bytes.
    if (cut <= at || cut >= input.size()) continue;
    pieces.push_back(input.substr(at, cut - at));
    at = cut;
  }
  pieces.push_back(input.substr(at));
  return run_connection(router, std::move(pieces), peer, seed, faults, caches);
}

namespace {
// No loop to run a waiter: nothing here waits for memory.
void no_waits(void*, std::coroutine_handle<>) {
  std::abort();
}
}  // namespace

conn::LoopContext& shared_context(const http::Router& router) {
  // Keyed by the router's address, so two routers with equal routes get separate contexts. The map
  // is never freed, which keeps returned references valid until the process ends.
  static auto* contexts = new std::map<const http::Router*, std::unique_ptr<conn::LoopContext>>;
  auto& context = (*contexts)[&router];
  if (!context) context = fresh_context(router, Caches::on);
  return *context;
}

std::unique_ptr<conn::LoopContext> fresh_context(const http::Router& router, Caches caches) {
  auto context = std::make_unique<conn::LoopContext>(router, io::ShareBounds{}, &no_waits, nullptr);
  context->memos.set_enabled(caches == Caches::on);
  return context;
}

const http::Router& greeting_router() {
  static const http::Router* router = [] {
    auto* r = new http::Router;
    routes(*r);
    return r;
  }();
  return *router;
}

std::string mask_date(std::string s) {
  static constexpr std::string_view kMask = "Xxx, 00 Xxx 0000 00:00:00 GMT";
  std::size_t at = 0;
  while ((at = s.find("\r\nDate: ", at)) != std::string::npos) {
    // Steps over the 8 characters of the search text to the value. A value with fewer than the
    // mask's 29 characters left in the string stays as it is.
    at += 8;
    if (at + kMask.size() <= s.size()) s.replace(at, kMask.size(), kMask);
  }
  return s;
}

}  // namespace tests
