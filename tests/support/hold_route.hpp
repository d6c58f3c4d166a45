// A route whose handler keeps its loop's thread for a while, as a handler
// that blocks would: input that comes meanwhile piles up for the loop's next
// passes.
#pragma once

#include <chrono>
#include <string_view>
#include <thread>

#include "server/http/router.hpp"
#include "tests/support/greeting.hpp"

namespace tests {

inline constexpr std::string_view kHold = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";

inline void hold_the_loop(http::ResponseWriter& w, const http::Request&) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  w.write("held\n");
}

// The greeting's routes and /hold.
inline const http::Router& hold_router() {
  struct Hold {
    http::Router router;
    Hold() {
      routes(router);
      router.handle("/hold", hold_the_loop);
    }
  };
  static const Hold hold;
  return hold.router;
}

}  // namespace tests
