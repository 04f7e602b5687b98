#pragma once

#include <atomic>
#include <thread>

#include "support/peers.hpp"

namespace testsupport {

// An upstream server that sends every datagram back to where it came from.
class EchoServer {
 public:
  explicit EchoServer(const Peer& socket) : socket_(socket), thread_([this] { run(); }) {}
  ~EchoServer() {
    stop_ = true;
    thread_.join();
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  int echoed() const { return echoed_; }

 private:
  void run() {
    while (!stop_) {
      if (auto d = socket_.receive(50ms)) {
        if (socket_.trySendTo(d->from, d->payload)) {
          ++echoed_;
        }
      }
    }
  }

  const Peer& socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> echoed_{0};
  std::thread thread_;
};

}  // namespace testsupport
