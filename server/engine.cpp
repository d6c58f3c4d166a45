/*
 * Picks the I/O engine and builds the loop that runs on it. `choose_engine` settles a caller's
 * wish, the environment or the default into an engine this build and kernel can run. `make_loop`
 * does not check that again, so its argument should come from there.
 */
#include "server/engine.hpp"

#include <cstdlib>
#include <string_view>

#include "server/event_loop.hpp"
#include "server/listener.hpp"
#include "server/socket_stream.hpp"
#if HELLO_HAVE_URING
#include "server/uring_loop.hpp"
#include "server/uring_stream.hpp"
#endif

namespace http {
namespace {

// The engine a plain start-up serves with, where the kernel allows.
constexpr Engine kDefaultEngine = Engine::epoll;

}  // namespace

std::string_view engine_name(Engine engine) {
  return engine == Engine::io_uring ? "io_uring" : "epoll";
}

bool io_uring_available() {
#if HELLO_HAVE_URING
  // Probed once, on the first call; later calls reuse the answer.
  static const bool available = UringLoop::supported();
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
    // Any other name leaves the default in place.
    if (name == "epoll") engine = Engine::epoll;
    if (name == "io_uring") engine = Engine::io_uring;
  }
  // Comes last so that an explicit wish is checked too: io_uring without support quietly becomes
  // epoll.
  if (engine == Engine::io_uring && !io_uring_available()) engine = Engine::epoll;
  return engine;
}

// The accept callbacks hold `router` by reference, so it must outlive the returned loop.
std::unique_ptr<Loop> make_loop(Engine engine, const Router& router) {
#if HELLO_HAVE_URING
  if (engine == Engine::io_uring) {
    return std::make_unique<UringLoop>([&router](UringLoop& loop, int fd) {
      configure_accepted(fd);
      serve_uring_socket(loop, fd, router);
    });
  }
#else
  (void)engine;
#endif
  return std::make_unique<EventLoop>([&router](EventLoop& loop, int fd) {
    configure_accepted(fd);
    serve_socket(loop, fd, router);
  });
}

}  // namespace http
