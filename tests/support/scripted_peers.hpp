// Many loopback peers at once, each following a script: what it sends, in
// steps, and whether it sends one byte more once the server has ended its
// stream. One thread drives them all with poll and non-blocking sockets, so
// no peer waits on another and a server that stops reading blocks nobody.
//
// Each peer reports the bytes it received and how the connection ended, as a
// peer can tell: still open once the server has been quiet for a while, an
// end of stream alone, an end of stream and then a reset (and how long after
// the end it came), or a reset without an end of stream first. A probe byte
// sent after the end of stream tells a socket the server has closed (the
// kernel answers the byte with a reset at once) from one the server has only
// shut down for sending and keeps without reading (the byte stays unread, and
// the reset comes with the close) and from one where the byte was read (no
// reset at all).
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace tests {

struct PeerScript {
  std::string name;                // for messages
  std::vector<std::string> steps;  // sent in turn, with `PeerTiming::step_pause` between
  bool probe = false;              // one byte more after the server's end of stream
  bool shut_write = false;         // the peer shuts down its sending side after the last step
};

enum class PeerEnd : std::uint8_t {
  open,           // no end of stream: the server went quiet with the connection open
  end_of_stream,  // the server's end of stream, and no reset within the wait after it
  reset_after_end,
  reset,  // a reset with no end of stream before it
};

struct PeerResult {
  std::string received;
  PeerEnd end = PeerEnd::open;
  // From the end of stream to the reset, for `reset_after_end`.
  std::chrono::milliseconds reset_after{0};
  bool sent_all = false;  // every byte of the steps went out
};

struct PeerTiming {
  std::chrono::milliseconds step_pause{20};
  // Silence after the last step and the last byte received that counts as
  // a connection left open.
  std::chrono::milliseconds quiet{1500};
  // How long a peer waits for a reset after the end of stream.
  std::chrono::milliseconds reset_wait{1500};
  // The whole run, whatever the peers see.
  std::chrono::milliseconds limit{60000};
};

// Connects one peer per script to 127.0.0.1:`port`, all before any sends, and
// runs them all to their ends; the results are in script order. A peer that
// cannot connect ends as `reset` with nothing received.
std::vector<PeerResult> run_peers(std::uint16_t port, const std::vector<PeerScript>& scripts,
                                  const PeerTiming& timing = {});

// "open", "end of stream", "reset 503 ms after the end of stream", "reset".
std::string describe(const PeerResult& r);
// For gtest's messages.
void PrintTo(PeerEnd end, std::ostream* os);

}  // namespace tests
