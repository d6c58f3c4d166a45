#include "tests/support/memory_stream.hpp"

#include <cstdlib>
#include <map>
#include "tests/support/greeting.hpp"

namespace http::testing {
namespace {

// The root of a connection run. Its frame frees itself when the connection
// ends; one left waiting is destroyed through `handle`.
struct Root {
  struct promise_type {
    Root get_return_object() noexcept {
      return {std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

Root drive(Connection<MemoryStream>& conn, bool& done) {
  co_await conn.run();
  done = true;
}

}  // namespace

Outcome run_connection(const Router& router, std::vector<std::string_view> pieces, Peer peer,
                       std::uint64_t seed, Faults faults, Caches caches) {
  MemoryStream io(std::move(pieces), peer, seed, faults);
  std::unique_ptr<LoopContext> fresh;
  if (caches == Caches::off) fresh = fresh_context(router, Caches::off);
  Connection<MemoryStream> conn(io, fresh ? *fresh : shared_context(router));
  bool done = false;
  Root root = drive(conn, done);
  if (!done) {
    // Only a wait for input that will never come stays unfinished.
    if (!io.waiting) std::abort();
    root.handle.destroy();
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
