// What the server's accept thread sees of an event loop, whichever I/O engine
// runs it: start, stop, hand a socket over, and how busy the loop is.
#pragma once

#include <cstddef>

namespace http {

class Loop {
 public:
  virtual ~Loop() = default;
  // Runs on its own thread until `stop`; on return every connection it owned
  // is closed.
  virtual void run() = 0;
  // The rest are thread-safe.
  virtual void stop() = 0;
  // Hands an accepted, non-blocking socket to this loop.
  virtual void post(int fd) = 0;
  // True while the loop is blocked waiting; the accept thread prefers a loop
  // that is awake anyway.
  virtual bool sleeping() const = 0;
  // Connections owned plus sockets queued for it.
  virtual std::size_t load() const = 0;
};

}  // namespace http
