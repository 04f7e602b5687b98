// Many clients whose sessions expire and come back while traffic flows in both
// directions. Under ThreadSanitizer this is the relay's race detector.
#include <atomic>

#include "e2e/relay_fixture.hpp"

namespace e2e {
namespace {

class StressTest : public RelayTest {};

TEST_F(StressTest, SessionsExpireAndReturnWhileTrafficFlows) {
  startRelay();
  Peer server = upstream();
  EchoServer echo(server);
  constexpr int kClients = 64;
  std::vector<Peer> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(i % 2 ? client6() : client4());
  }
  // Half the clients talk all the time; the other half pause past the timeout and
  // the sweep, so that their sessions end and reopen while the rest flows.
  std::atomic<int> wrong{0};
  std::atomic<long> answered{0};
  auto drive = [&](int first, int step) {
    const auto until = std::chrono::steady_clock::now() + 9s;
    long n = 0;
    while (std::chrono::steady_clock::now() < until) {
      for (int i = first; i < kClients; i += step) {
        const bool pauses = i % 4 >= 2;
        const auto phase = (std::chrono::steady_clock::now().time_since_epoch() / 1ms) % 4000;
        if (pauses && phase > 500) {
          continue;
        }
        const std::string payload = std::to_string(i) + ":" + std::to_string(n);
        clients[i].trySendTo(i % 2 ? kRelay6 : kRelay4, payload);
        if (auto d = clients[i].receive(200ms)) {
          ++answered;
          // Replies may lag behind, but never belong to another client.
          if (d->payload.substr(0, d->payload.find(':')) != std::to_string(i)) {
            ++wrong;
          }
        }
      }
      ++n;
      std::this_thread::sleep_for(2ms);
    }
  };
  std::thread a(drive, 0, 2);
  std::thread b(drive, 1, 2);
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(answered, 1000);
  EXPECT_TRUE(relay_->running());
}

}  // namespace
}  // namespace e2e
