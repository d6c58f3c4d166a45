// The I/O engines, listed once (`engines`), and the choice between them at
// start-up. An engine is a loop and a stream over some kernel interface; the
// connection rules meet it only in `open_loop` (engine.cpp).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/io/loop.hpp"
#include "server/io/memory_share.hpp"

namespace http {
class Router;
}  // namespace http

namespace process {

enum class Engine { epoll, io_uring };

struct EngineEntry {
  Engine engine;
  std::string_view name;
  // Whether the kernel and the sandbox let it run here: probed once.
  bool (*available)();
  // A loop that serves the sockets handed to it by `router`, its connections
  // sharing memory within `bounds`, with its descriptors open; nothing, with
  // `why` said, when they cannot be had.
  std::unique_ptr<io::Loop> (*open)(const http::Router& router, const io::ShareBounds& bounds,
                                    std::string& why);
};

// Every engine of this build, the default first: it is always available,
// and what serves where another is refused.
std::span<const EngineEntry> engines();
// The entry of `engine`; the default's where this build lacks it.
const EngineEntry& engine_entry(Engine engine);

std::string_view engine_name(Engine engine);
bool engine_available(Engine engine);

// The engine to serve with: `wanted` if given, else HELLO_IO_ENGINE (an
// engine's name; for tests only), else the default; the default where the
// one chosen is not available.
Engine choose_engine(std::optional<Engine> wanted);

// A loop of `engine` (engine_entry(engine).open).
std::unique_ptr<io::Loop> make_loop(Engine engine, const http::Router& router,
                                    const io::ShareBounds& bounds, std::string& why);

}  // namespace process
