#include "tests/support/scripted_peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

namespace tests {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class Peer {
 public:
  Peer(const PeerScript& script, PeerResult& result, const PeerTiming& timing)
      : script_(script), result_(result), timing_(timing) {}
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void start(std::uint16_t port, Clock::time_point now) {
    fd_ = connect_to(port);
    step_at_ = heard_at_ = now;
    if (fd_ < 0) finish(PeerEnd::reset);
  }

  bool done() const { return done_; }
  bool sending() const { return step_ < script_.steps.size(); }

  // What to wait for now; 0 with a peer that has nothing to do before a
  // step's pause is over, or that waits for a reset only (which poll reports
  // whatever it is asked for).
  short events(Clock::time_point now) const {
    short ev = 0;
    if (!ended_) ev |= POLLIN;
    if (sending() && now >= step_at_) ev |= POLLOUT;
    return ev;
  }
  int fd() const { return fd_; }

  void on_events(short revents, Clock::time_point now) {
    if (done_) return;
    if (revents & POLLOUT) send_some(now);
    if (!ended_ && (revents & (POLLIN | POLLERR | POLLHUP))) {
      receive(now);
    } else if (ended_ && (revents & (POLLERR | POLLHUP))) {
      // The peer has not shut down its own side, so after the end of stream
      // only a reset makes the socket hang up.
      result_.reset_after = std::chrono::duration_cast<milliseconds>(now - ended_at_);
      finish(PeerEnd::reset_after_end);
    }
  }

  void check_time(Clock::time_point now) {
    if (done_) return;
    if (!ended_ && !sending() && now - heard_at_ >= timing_.quiet) finish(PeerEnd::open);
    if (ended_ && now - ended_at_ >= timing_.reset_wait) finish(PeerEnd::end_of_stream);
  }

  // Out of time: the peer ends as far as it got.
  void give_up() {
    if (!done_) finish(ended_ ? PeerEnd::end_of_stream : PeerEnd::open);
  }

 private:
  void finish(PeerEnd end) {
    result_.end = end;
    done_ = true;
  }

  void send_some(Clock::time_point now) {
    while (sending() && now >= step_at_) {
      const std::string& step = script_.steps[step_];
      if (offset_ == step.size()) {
        ++step_;
        offset_ = 0;
        step_at_ = now + timing_.step_pause;
        if (!sending()) all_sent(now);
        continue;
      }
      ssize_t n =
          ::send(fd_, step.data() + offset_, step.size() - offset_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        offset_ += static_cast<std::size_t>(n);
        heard_at_ = now;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // The server has gone: nothing more goes out, and the reads show how.
      step_ = script_.steps.size();
      return;
    }
  }

  void all_sent(Clock::time_point now) {
    result_.sent_all = true;
    if (script_.shut_write) ::shutdown(fd_, SHUT_WR);
    if (ended_) send_probe(now);
  }

  void receive(Clock::time_point now) {
    char buf[65536];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        result_.received.append(buf, static_cast<std::size_t>(n));
        heard_at_ = now;
        continue;
      }
      if (n == 0) {
        ended_ = true;
        ended_at_ = now;
        // A peer that shut down its own side cannot tell a reset from there.
        if (script_.shut_write) {
          finish(PeerEnd::end_of_stream);
        } else if (!sending()) {
          send_probe(now);
        }
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      finish(PeerEnd::reset);
      return;
    }
  }

  void send_probe(Clock::time_point now) {
    if (!script_.probe || done_) return;
    if (::send(fd_, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) return;
    // Refused at once: the reset came before the probe could go.
    result_.reset_after = std::chrono::duration_cast<milliseconds>(now - ended_at_);
    finish(PeerEnd::reset_after_end);
  }

  const PeerScript& script_;
  PeerResult& result_;
  const PeerTiming& timing_;
  int fd_ = -1;
  std::size_t step_ = 0, offset_ = 0;
  Clock::time_point step_at_;   // when the current step may go out
  Clock::time_point heard_at_;  // the last byte sent or received
  Clock::time_point ended_at_;  // the server's end of stream
  bool ended_ = false;
  bool done_ = false;
};

}  // namespace

std::vector<PeerResult> run_peers(std::uint16_t port, const std::vector<PeerScript>& scripts,
                                  const PeerTiming& timing) {
  std::vector<PeerResult> results(scripts.size());
  std::vector<std::unique_ptr<Peer>> peers;
  auto start = Clock::now();
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    peers.push_back(std::make_unique<Peer>(scripts[i], results[i], timing));
    peers.back()->start(port, start);
  }
  std::vector<pollfd> polled;
  std::vector<Peer*> polled_peers;
  while (true) {
    auto now = Clock::now();
    polled.clear();
    polled_peers.clear();
    for (auto& p : peers) {
      if (p->done()) continue;
      polled.push_back({p->fd(), p->events(now), 0});
      polled_peers.push_back(p.get());
    }
    if (polled.empty()) break;
    if (now - start >= timing.limit) {
      for (Peer* p : polled_peers) p->give_up();
      break;
    }
    // Short waits: the step pauses and the quiet time are looked at between.
    int n = ::poll(polled.data(), polled.size(), 5);
    now = Clock::now();
    if (n > 0) {
      for (std::size_t i = 0; i < polled.size(); ++i)
        polled_peers[i]->on_events(polled[i].revents, now);
    }
    for (Peer* p : polled_peers) p->check_time(now);
  }
  return results;
}

std::string describe(const PeerResult& r) {
  switch (r.end) {
    case PeerEnd::open:
      return "open";
    case PeerEnd::end_of_stream:
      return "end of stream";
    case PeerEnd::reset_after_end:
      return "reset " + std::to_string(r.reset_after.count()) + " ms after the end of stream";
    case PeerEnd::reset:
      return "reset";
  }
  return "?";
}

void PrintTo(PeerEnd end, std::ostream* os) {
  PeerResult r;
  r.end = end;
  *os << (end == PeerEnd::reset_after_end ? "reset after the end of stream" : describe(r));
}

}  // namespace tests
