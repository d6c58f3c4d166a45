#include "server/process/engine.hpp"

#include <cstdlib>
#include <string_view>

#include "server/conn/connection_root.hpp"
#include "server/io/epoll/epoll_loop.hpp"
#include "server/io/epoll/epoll_stream.hpp"
#if HELLO_HAVE_URING
#include "server/io/uring/uring_loop.hpp"
#include "server/io/uring/uring_stream.hpp"
#endif
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define HELLO_UNDER_VALGRIND() RUNNING_ON_VALGRIND
#else
#define HELLO_UNDER_VALGRIND() 0
#endif

namespace http {
namespace {

// The engine a plain start-up serves with. In the same benchmark runs
// io_uring is ahead of epoll on one core (keep-alive, pipelining and a new
// connection per request, by a tenth to a fifth) and level on seven, but at
// a fixed rate it takes up to 15 per cent more CPU per request, as a bare
// io_uring server does beside a bare epoll one. Until it is ahead or level
// everywhere, epoll serves and io_uring is there to be chosen.
constexpr Engine kDefaultEngine = Engine::epoll;

}  // namespace

std::string_view engine_name(Engine engine) {
  return engine == Engine::io_uring ? "io_uring" : "epoll";
}

bool io_uring_available() {
#if HELLO_HAVE_URING
  // Valgrind (3.19) does not run the io_uring engine: with a raised
  // descriptor limit its loop threads stall and nothing is served. Under it,
  // the server runs epoll, as a profiler or leak check expects.
  static const bool available = !HELLO_UNDER_VALGRIND() && UringLoop::supported();
  return available;
#else
  return false;
#endif
}

Engine choose_engine(std::optional<Engine> wanted) {
  Engine engine = kDefaultEngine;
  if (wanted) {
    engine = *wanted;
  } else if (const char* forced = std::getenv("HELLO_IO_ENGINE")) {
    // For tests only: users never need it.
    std::string_view name = forced;
    if (name == "epoll") engine = Engine::epoll;
    if (name == "io_uring") engine = Engine::io_uring;
  }
  if (engine == Engine::io_uring && !io_uring_available()) engine = Engine::epoll;
  return engine;
}

namespace {

// A loop of type L, open, whose sockets are each served by the
// connection rules over the engine's stream S, with a context of its own;
// or nothing with `why` said. This is the one place where the rules meet an
// engine: the engines know sockets, not HTTP.
template <class L, class S>
std::unique_ptr<Loop> open_loop(const Router& router, const ShareBounds& bounds, std::string& why) {
  auto loop = std::make_unique<L>(
      [](L& l, int fd) { start_connection<S>(l, fd, static_cast<LoopContext&>(l.shared())); });
  LoopCore& core = *loop;
  auto context = std::make_unique<LoopContext>(router, bounds, &LoopCore::defer, &core);
  MemoryShare& memory = context->memory;
  loop->attach(std::move(context), memory);
  if (auto failure = loop->open()) {
    why = *failure;
    return nullptr;
  }
  return loop;
}

}  // namespace

// Every member of the rules, compiled once per engine.
template class Connection<EpollStream>;
#if HELLO_HAVE_URING
template class Connection<UringStream>;
#endif

std::unique_ptr<Loop> make_loop(Engine engine, const Router& router, const ShareBounds& bounds,
                                std::string& why) {
#if HELLO_HAVE_URING
  if (engine == Engine::io_uring) return open_loop<UringLoop, UringStream>(router, bounds, why);
#else
  (void)engine;
#endif
  return open_loop<EpollLoop, EpollStream>(router, bounds, why);
}

}  // namespace http
