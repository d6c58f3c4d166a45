// The two I/O engines and the choice between them at start-up.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/io/loop.hpp"
#include "server/io/memory_share.hpp"

namespace http {

class Router;

enum class Engine { epoll, io_uring };

std::string_view engine_name(Engine engine);

// True when this build has the io_uring engine and the kernel offers all it
// needs: a ring with the flags the loop uses, the operations it submits, and
// a provided-buffer ring. Probed once; a kernel or sandbox that refuses any
// step (ENOSYS, EPERM from a seccomp filter, EINVAL for an unknown flag,
// ENOMEM from a locked-memory limit) makes it false, silently.
bool io_uring_available();

// The engine to serve with: `wanted` if given, else HELLO_IO_ENGINE ("epoll"
// or "io_uring"; for tests only), else the default. io_uring falls back to
// epoll where it is not available.
Engine choose_engine(std::optional<Engine> wanted);

// A loop of `engine` that serves the sockets handed to it by `router`, its
// connections sharing memory within `bounds`, with its descriptors open;
// nothing, with `why` said, when they cannot be had.
std::unique_ptr<Loop> make_loop(Engine engine, const Router& router, const ShareBounds& bounds,
                                std::string& why);

}  // namespace http
