#include "tests/support/memory_stream.hpp"

#include <cstdlib>
#include <map>

#include "tests/support/greeting.hpp"
#include "tests/support/test_root.hpp"

namespace http::testing {
namespace {

TestRoot drive(Connection<MemoryStream>& conn) {
  co_await conn.run();
}

}  // namespace

Outcome run_connection(const Router& router, std::vector<std::string_view> pieces, Peer peer,
                       std::uint64_t seed, Faults faults, Caches caches) {
  MemoryStream io(std::move(pieces), peer, seed, faults);
  std::unique_ptr<LoopContext> fresh;
  if (caches == Caches::off) fresh = fresh_context(router, Caches::off);
  Connection<MemoryStream> conn(io, fresh ? *fresh : shared_context(router));
  TestRoot root = drive(conn);
  if (!root.done()) {
    // Only a wait for input that will never come stays unfinished.
    if (!io.waiting) std::abort();
    root = TestRoot();  // its frames go, where they wait
    return {std::move(io.output), Ending::open, io.bytes_read, true, io.calls};
  }
  Ending ending = Ending::closed;
  if (io.shut_down) {
    ending = Ending::delayed_close;
  } else if (conn.ended_idle()) {
    ending = Ending::open;
  }
  return {std::move(io.output), ending, io.bytes_read, false, io.calls};
}

Outcome run_split(const Router& router, std::string_view input,
                  const std::vector<std::size_t>& cuts, Peer peer, std::uint64_t seed,
                  Faults faults, Caches caches) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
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

LoopContext& shared_context(const Router& router) {
  static auto* contexts = new std::map<const Router*, std::unique_ptr<LoopContext>>;
  auto& context = (*contexts)[&router];
  if (!context) context = fresh_context(router, Caches::on);
  return *context;
}

std::unique_ptr<LoopContext> fresh_context(const Router& router, Caches caches) {
  auto context = std::make_unique<LoopContext>(router, ShareBounds{}, &no_waits, nullptr);
  context->memos.set_enabled(caches == Caches::on);
  return context;
}

const Router& greeting_router() {
  static const Router* router = [] {
    auto* r = new Router;
    routes(*r);
    return r;
  }();
  return *router;
}

std::string mask_date(std::string s) {
  static constexpr std::string_view kMask = "Xxx, 00 Xxx 0000 00:00:00 GMT";
  std::size_t at = 0;
  while ((at = s.find("\r\nDate: ", at)) != std::string::npos) {
    at += 8;
    if (at + kMask.size() <= s.size()) s.replace(at, kMask.size(), kMask);
  }
  return s;
}

}  // namespace http::testing
