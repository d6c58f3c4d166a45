// The head budget over sockets, on each engine: more big heads at once than
// the budget holds are all answered in the end, and a small request on a new
// connection is answered while they wait.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "server/conn/conn.hpp"
#include "server/io/buffer.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/memory_stream.hpp"

namespace tests {
namespace {

class HeadMemoryLoopback : public EngineTest {};

constexpr std::string_view kHello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";

TEST_P(HeadMemoryLoopback, BigHeadsBeyondTheBudgetWaitAndAreAllAnswered) {
  constexpr std::size_t kLoops = 2;
  constexpr int kBigHeads = 8;
  const std::size_t one_head = io::Buffer::mapped_size(conn::kHeadBudget);
  // One head at a time on each loop.
  TestServer server(greeting_router(), kLoops, "127.0.0.1:0", GetParam(), kLoops * one_head);

  std::string head = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: ";
  head.append(300000, 'a');
  std::atomic<bool> go{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kBigHeads; ++i) {
    clients.emplace_back([&] {
      Client c(server.port());
      // Blocks while the server, waiting for budget, reads no more of it.
      c.send(head);
      for (int k = 0; k < 1000 && !go.load(); ++k) std::this_thread::sleep_for(10ms);
      c.send("\r\n\r\n");
      std::string reply = c.read_at_least(17, 30000ms);
      if (reply.starts_with("HTTP/1.1 200 OK\r\n")) answered.fetch_add(1);
    });
  }
  // While those hold or wait for the budget, the first block is enough here.
  for (int k = 0; k < 3; ++k) {
    Client small(server.port());
    ASSERT_TRUE(small.send(kHello));
    EXPECT_TRUE(small.read_at_least(17, 10000ms).starts_with("HTTP/1.1 200 OK\r\n"));
  }
  go.store(true);
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kBigHeads);
}

INSTANTIATE_FOR_ENGINES(HeadMemoryLoopback);

}  // namespace
}  // namespace tests
