// What the connections of one event loop share, handed to each of them: the
// route table (by reference), the loop's memos, and its memory share. Made
// where a loop is opened and owned by the loop (LoopCore::attach), so it
// lives exactly as long as the loop; nothing a connection shares belongs to
// a thread, and a test decides what carries over between its cases by the
// context it hands them.
#pragma once

#include "server/conn/filled_request.hpp"
#include "server/http/router.hpp"
#include "server/io/loop_core.hpp"
#include "server/io/memory_share.hpp"
#include "server/memo/loop_memo.hpp"

namespace conn {

struct LoopContext final : io::LoopShared {
  // `defer` and `loop`: how the memory share lets a waiter through (a loop's
  // LoopCore::defer and the loop).
  LoopContext(const http::Router& routes, const io::ShareBounds& bounds,
              io::MemoryShare::Defer defer, void* loop)
      : router(routes), memory(bounds, defer, loop) {}

  const http::Router& router;
  memo::LoopMemo memos;
  io::MemoryShare memory;
  // The request a wake's heads are taken into when it needs no wait
  // (Connection::serve_now): one loop runs one wake at a time, and a wake
  // that needs no wait holds it only while it runs. Kept from wake to wake,
  // the head the cache holds, from any connection, moves only its views.
  FilledRequest ready;
};

}  // namespace conn
