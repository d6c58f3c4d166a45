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

namespace process {
namespace {

// A loop of type L, open, whose sockets are each served by the
// connection rules over the engine's stream S, with a context of its own;
// or nothing with `why` said. This is the one place where the rules meet an
// engine: the engines know sockets, not HTTP.
template <class L, class S>
std::unique_ptr<io::Loop> open_loop(const http::Router& router, const io::ShareBounds& bounds,
                                    std::string& why) {
  auto loop = std::make_unique<L>([](L& l, int fd) { conn::start_connection<S>(l, fd); });
  io::LoopCore& core = *loop;
  auto context = std::make_unique<conn::LoopContext>(router, bounds, &io::LoopCore::defer, &core);
  io::MemoryShare& memory = context->memory;
  loop->attach(std::move(context), memory);
  if (auto failure = loop->open()) {
    why = *failure;
    return nullptr;
  }
  return loop;
}

bool always() {
  return true;
}

#if HELLO_HAVE_URING
bool io_uring_runs() {
  // Valgrind (3.19) does not run the io_uring engine: with a raised
  // descriptor limit its loop threads stall and nothing is served. Under it,
  // the server runs epoll, as a profiler or leak check expects. The kernel
  // offers all it needs, or the probe says no (UringLoop::supported): a
  // kernel or sandbox that refuses any step (ENOSYS, EPERM from a seccomp
  // filter, EINVAL for an unknown flag, ENOMEM from a locked-memory limit)
  // makes it unavailable, silently.
  static const bool available = !HELLO_UNDER_VALGRIND() && io::UringLoop::supported();
  return available;
}
#endif

// epoll is the default: io_uring serves more on one core, but at a fixed
// rate it takes more CPU per request, as a bare io_uring server does beside
// a bare epoll one (bench scenario (f)); and container runtimes' default
// seccomp profiles refuse io_uring. io_uring is there to be chosen.
constexpr EngineEntry kEngines[] = {
    {Engine::epoll, "epoll", &always, &open_loop<io::EpollLoop, io::EpollStream>},
#if HELLO_HAVE_URING
    {Engine::io_uring, "io_uring", &io_uring_runs, &open_loop<io::UringLoop, io::UringStream>},
#endif
};

}  // namespace

std::span<const EngineEntry> engines() {
  return kEngines;
}

const EngineEntry& engine_entry(Engine engine) {
  for (const EngineEntry& e : kEngines) {
    if (e.engine == engine) return e;
  }
  return kEngines[0];
}

std::string_view engine_name(Engine engine) {
  for (const EngineEntry& e : kEngines) {
    if (e.engine == engine) return e.name;
  }
  // An engine this build lacks still has a name: tests name what they skip.
  return engine == Engine::io_uring ? "io_uring" : "epoll";
}

bool engine_available(Engine engine) {
  for (const EngineEntry& e : kEngines) {
    if (e.engine == engine) return e.available();
  }
  return false;
}

Engine choose_engine(std::optional<Engine> wanted) {
  Engine engine = kEngines[0].engine;
  if (wanted) {
    engine = *wanted;
  } else if (const char* forced = std::getenv("HELLO_IO_ENGINE")) {
    // For tests only: users never need it.
    for (const EngineEntry& e : kEngines) {
      if (e.name == forced) engine = e.engine;
    }
  }
  return engine_available(engine) ? engine : kEngines[0].engine;
}

}  // namespace process

// Every member of the rules, compiled once per engine.
namespace conn {
template class Connection<io::EpollStream>;
#if HELLO_HAVE_URING
template class Connection<io::UringStream>;
#endif
}  // namespace conn

namespace process {

std::unique_ptr<io::Loop> make_loop(Engine engine, const http::Router& router,
                                    const io::ShareBounds& bounds, std::string& why) {
  return engine_entry(engine).open(router, bounds, why);
}

}  // namespace process
