// What the server's accept thread sees of an event loop, whichever I/O engine
// runs it: start, stop, hand a socket over, how busy the loop is, and its
// memory.
#pragma once

#include <cstddef>
#include <span>

namespace io {

class Loop {
 public:
  virtual ~Loop() = default;
  // Runs on its own thread until `stop`; on return every connection it owned
  // is closed.
  virtual void run() = 0;
  // The rest are thread-safe.
  virtual void stop() = 0;
  // Hands accepted, non-blocking sockets to this loop, waking it at most once
  // for all of them.
  virtual void post(std::span<const int> fds) = 0;
  // True while the loop is blocked waiting; the accept thread prefers a loop
  // that is awake anyway.
  virtual bool sleeping() const = 0;
  // Connections owned plus sockets queued for it.
  virtual std::size_t load() const = 0;
  // Connections owned.
  virtual std::size_t connections() const = 0;

  // Its memory share (memory_share.hpp), for the process's measure of its
  // memory: what its connections hold now beyond what idle ones do; a new
  // limit to that, with up to `shed` of its idle connections to close to
  // make room; and how many it has closed so.
  virtual std::size_t memory_held() const = 0;
  virtual void limit_memory(std::size_t bytes, std::size_t shed) = 0;
  virtual std::size_t idle_shed() const = 0;
};

}  // namespace io
