// What comes between the head and the finish for a request with a body, an
// expectation, or the target "*" of OPTIONS: the Expect rules (a body gated
// until the client is told to continue, an expectation refused with 417)
// and the server-wide OPTIONS reply, which reads its own body.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/conn/body.hpp"
#include "server/conn/reply.hpp"
#include "server/conn/transport.hpp"
#include "server/http/chars.hpp"
#include "server/http/replies.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/io/stream.hpp"
#include "server/io/task.hpp"

namespace conn {

// Sets `r` and `w` up for the finish: where the server answers itself, the
// reply is made and the finish starts at framing it. A lazy task awaited
// where it is made: everything its references point to outlives it.
template <io::Stream S>
io::Task<void> expect_and_options(Transport<S>& t, http::ResponseWriter& w, Reply& r,
                                  BodyState& body, const http::Request& req) {
  if (req.has_expect) {
    if (http::has_token(req.expect, "100-continue")) {
      r.gated = req.at_least_11() && req.has_body();
    } else {
      r.refused = !req.expect.empty();
    }
  }

  if (r.refused) {
    t.in().consume(r.head_length);
    w.header().set("Connection", "close");
    w.write_header(417);
    r.step = Reply::Step::frame;
  } else if (http::is_server_options(req)) {
    t.in().consume(r.head_length);
    bool too_large = false;
    if (req.has_body()) {
      // Reading a body the client holds back until told to continue.
      if (r.gated) {
        t.out().append("HTTP/1.1 100 Continue\r\n\r\n");
        co_await t.flush();
      }
      std::uint64_t count = 0;
      too_large =
          co_await discard(t, body, http::kOptionsBodyLimit + 1, count) == BodyStatus::limit;
    }
    http::server_options(w, too_large);
    r.step = Reply::Step::frame;
  }
}

}  // namespace conn
