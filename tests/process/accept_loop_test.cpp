// The accept loop's hand-off: the connections queued when it looks are taken
// together and given to the loops in one go, what it took is given before it
// backs off, and a loop given several sockets at once serves every one. The
// accept loop and the event loops run on threads of their own here, as under
// TestServer.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/io/log.hpp"
#include "server/io/socket.hpp"
#include "server/process/engine.hpp"
#include "server/process/listener.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/memory_stream.hpp"

namespace tests {
namespace {

// Connections the kernel holds completed in the listening socket's queue; for
// a listening socket TCP_INFO reports that count as `tcpi_unacked`.
unsigned queued(int listen_fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(listen_fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_unacked;
}

// Waits, bounded, until `n` connections are queued, so that the accept loop
// finds them all there when it first looks.
bool wait_queued(int listen_fd, unsigned n) {
  for (int i = 0; i < 500 && queued(listen_fd) < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return queued(listen_fd) == n;
}

// Runs the accept loop on a thread of its own and records each hand-off; the
// loop is stopped once `expected` sockets came, or after 10 s at the latest.
// Each socket handed over is closed at once.
class AcceptRun {
 public:
  AcceptRun(process::Listener& listener, std::size_t expected)
      : listener_(listener), expected_(expected) {}

  void run() {
    std::thread t([this] {
      result_ = process::accept_loop(
          listener_,
          [this](std::span<const int> fds) {
            std::lock_guard lock(mutex_);
            batches_.push_back(fds.size());
            for (int fd : fds) {
              if (inspect) inspect(fd);
              ::close(fd);
            }
            taken_ += fds.size();
            if (taken_ >= expected_) done_.notify_all();
          },
          stop_);
    });
    {
      std::unique_lock lock(mutex_);
      done_.wait_for(lock, std::chrono::seconds(10), [this] { return taken_ >= expected_; });
    }
    stop_.store(true, std::memory_order_release);
    ::shutdown(listener_.fd, SHUT_RDWR);  // wakes the loop, as Server::stop does
    t.join();
  }

  // Called with each socket handed over, before it is closed.
  std::function<void(int)> inspect;

  std::vector<std::size_t> batches() const { return batches_; }
  std::size_t taken() const { return taken_; }
  const std::optional<std::string>& result() const { return result_; }

 private:
  process::Listener& listener_;
  std::size_t expected_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::size_t> batches_;
  std::size_t taken_ = 0;
  std::optional<std::string> result_;
};

struct Opened {
  process::Listener listener;
  ~Opened() {
    if (listener.fd >= 0) ::close(listener.fd);
  }
};

TEST(AcceptLoop, TakesEveryQueuedConnectionInOneHandOffOfAtMost64) {
  struct Case {
    unsigned queued;
    std::vector<std::size_t> batches;
  };
  const Case cases[] = {
      {1, {1}},           {5, {5}},
      {64, {64}},         {70, {64, 6}},  // the first 64 are served while the rest are taken
      {130, {64, 64, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.queued) + " connections queued");
    Opened opened;
    ASSERT_FALSE(process::open_listener("127.0.0.1:0", opened.listener));
    std::vector<std::unique_ptr<Client>> clients;
    for (unsigned i = 0; i < c.queued; ++i) {
      clients.push_back(std::make_unique<Client>(opened.listener.port));
      ASSERT_TRUE(clients.back()->connected());
    }
    ASSERT_TRUE(wait_queued(opened.listener.fd, c.queued));
    AcceptRun run(opened.listener, c.queued);
    run.run();
    EXPECT_EQ(run.batches(), c.batches);
    EXPECT_FALSE(run.result()) << *run.result();
  }
}

// Every socket handed over has the accepted sockets' options (no Nagle delay,
// keep-alive probes): copied from the listener where the kernel copies them,
// set one by one where the first socket shows it did not (here: a listener
// whose options were taken away), or when the copy is turned off.
TEST(AcceptLoop, EverySocketHandedOverHasTheAcceptedOptions) {
  struct Case {
    const char* name;
    bool strip_listener;
    process::AcceptedOptions before, after;
  };
  const Case cases[] = {
      {"listener's options copied", false, process::AcceptedOptions::unchecked,
       process::AcceptedOptions::inherited},
      {"listener without them", true, process::AcceptedOptions::unchecked,
       process::AcceptedOptions::per_socket},
      {"copy turned off", false, process::AcceptedOptions::per_socket,
       process::AcceptedOptions::per_socket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opened opened;
    ASSERT_FALSE(process::open_listener("127.0.0.1:0", opened.listener));
    ASSERT_TRUE(io::has_accepted_options(opened.listener.fd));
    if (c.strip_listener) {
      int off = 0, other = 60;
      setsockopt(opened.listener.fd, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
      setsockopt(opened.listener.fd, SOL_SOCKET, SO_KEEPALIVE, &off, sizeof off);
      setsockopt(opened.listener.fd, IPPROTO_TCP, TCP_KEEPINTVL, &other, sizeof other);
      setsockopt(opened.listener.fd, IPPROTO_TCP, TCP_KEEPIDLE, &other, sizeof other);
      ASSERT_FALSE(io::has_accepted_options(opened.listener.fd));
    }
    opened.listener.accepted_options = c.before;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<Client>(opened.listener.port));
      ASSERT_TRUE(clients.back()->connected());
    }
    ASSERT_TRUE(wait_queued(opened.listener.fd, 3));
    AcceptRun run(opened.listener, 3);
    std::atomic<int> configured{0};
    run.inspect = [&](int fd) { configured += io::has_accepted_options(fd) ? 1 : 0; };
    run.run();
    EXPECT_EQ(run.taken(), 3u);
    EXPECT_EQ(configured.load(), 3);
    EXPECT_EQ(opened.listener.accepted_options, c.after);
  }
}

// Captures what the server log writes to standard error meanwhile.
class CapturedStderr {
 public:
  CapturedStderr() {
    int p[2];
    if (::pipe(p) != 0) return;
    read_ = p[0];
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(p[1], STDERR_FILENO);
    ::close(p[1]);
  }
  ~CapturedStderr() {
    restore();
    if (read_ >= 0) ::close(read_);
  }
  std::string take() {
    restore();
    std::string text;
    char buf[4096];
    ssize_t n;
    while (read_ >= 0 && (n = ::read(read_, buf, sizeof buf)) > 0)
      text.append(buf, static_cast<std::size_t>(n));
    return text;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int read_ = -1;
  int saved_ = -1;
};

// The open-file limit below which exactly `room` descriptor numbers are free.
rlim_t limit_leaving_room(std::size_t room) {
  std::set<int> open;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return RLIM_INFINITY;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') open.insert(std::atoi(e->d_name));
  }
  open.erase(dirfd(d));
  closedir(d);
  // Descriptors open at or above the limit stay usable; only new ones count.
  std::size_t free = 0;
  for (int n = 0;; ++n) {
    if (!open.contains(n) && ++free == room) return static_cast<rlim_t>(n) + 1;
  }
}

// A descriptor shortage in the middle of the queue: the connections taken
// before it are handed over before the back-off, so serving them (here:
// closing them) frees descriptors and the rest are taken after one wait of
// 5ms, logged in the exact line. Held back until the queue is empty, they would keep the shortage
// for ever.
TEST(AcceptLoop, HandsOverWhatItTookBeforeItBacksOff) {
  io::init_server_log();
  Opened opened;
  ASSERT_FALSE(process::open_listener("127.0.0.1:0", opened.listener));
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<Client>(opened.listener.port));
    ASSERT_TRUE(clients.back()->connected());
  }
  ASSERT_TRUE(wait_queued(opened.listener.fd, 6));

  CapturedStderr captured;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Room for four more descriptors: the accept loop takes four, then meets
  // EMFILE; after the back-off it takes the last two with room to spare, so
  // the queue runs empty before the limit is met again.
  rlimit low = saved;
  low.rlim_cur = limit_leaving_room(4);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  AcceptRun run(opened.listener, 6);
  run.run();
  setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(run.taken(), 6u);
  EXPECT_EQ(run.batches(), (std::vector<std::size_t>{4, 2}));
  std::string log = captured.take();
  std::string line = "http: Accept error: accept tcp " + opened.listener.bound +
                     ": accept4: too many open files; retrying in 5ms\n";
  ASSERT_GE(log.size(), line.size()) << log;
  EXPECT_EQ(log.substr(log.size() - line.size()), line) << log;
  EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line only: " << log;
}

class LoopPost : public EngineTest {};
INSTANTIATE_FOR_ENGINES(LoopPost);

// Sockets handed over in one post all start, on either engine.
TEST_P(LoopPost, ABatchPostedAtOnceIsServedWhole) {
  const http::Router& router = greeting_router();
  std::string why;
  auto loop = process::make_loop(GetParam(), router, {}, why);
  ASSERT_TRUE(loop) << why;
  std::thread t([&] { loop->run(); });

  Opened opened;
  ASSERT_FALSE(process::open_listener("127.0.0.1:0", opened.listener));
  constexpr int kSockets = 5;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<int> accepted;
  for (int i = 0; i < kSockets; ++i) {
    clients.push_back(std::make_unique<Client>(opened.listener.port));
    ASSERT_TRUE(clients.back()->connected());
    pollfd p{opened.listener.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    int fd = ::accept4(opened.listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    accepted.push_back(fd);
  }
  loop->post(accepted);
  for (int i = 0; i < kSockets; ++i) {
    SCOPED_TRACE("socket " + std::to_string(i + 1) + " of the batch");
    ASSERT_TRUE(clients[i]->send("GET /hello HTTP/1.0\r\n\r\n"));
    std::string reply = clients[i]->read_until_close();
    EXPECT_TRUE(reply.starts_with("HTTP/1.0 200 OK\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nhello from GO!!!\n")) << reply;
    EXPECT_TRUE(clients[i]->closed());
  }
  loop->stop();
  t.join();
}

}  // namespace
}  // namespace tests
