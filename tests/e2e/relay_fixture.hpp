#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/echo_server.hpp"
#include "support/netns.hpp"
#include "support/peers.hpp"

namespace e2e {

using namespace testsupport;

// The relay built with the configured settings, and a copy with short timeouts
// (Timeout 2 s, CleanupIntvl 1 s) for the timing behaviours.
inline const std::string kRelayBinary = RELAY_BINARY;
inline const std::string kConfiguredHost = RELAY_CONFIGURED_HOST;
inline const std::string kShortRelayBinary = RELAY_SHORT_BINARY;
inline const std::string kShortHost = RELAY_SHORT_HOST;
// A copy that takes at most kSessionsPerSource sessions of one source at a time.
inline const std::string kLimitedRelayBinary = RELAY_LIMITED_BINARY;
inline const std::string kLimitedHost = RELAY_LIMITED_HOST;
inline constexpr unsigned kSessionsPerSource = RELAY_LIMITED_PER_SOURCE;
// As kRelayBinary, with the metrics endpoint at 127.0.0.1:9100.
inline const std::string kMetricsRelayBinary = RELAY_METRICS_BINARY;
// In a build with the kernel's fast path, established sessions' datagrams pass the
// host's netfilter rules by (as with the kernel's own flow tables): a rule that drops
// them makes no failed send and no line. The tests that make sends fail by such a rule
// skip there, saying so.
inline constexpr bool kKernelCarriesEstablishedSessions = RELAY_FAST_PATH_BUILT;
#define SKIP_WHERE_THE_KERNEL_CARRIES_ESTABLISHED_SESSIONS()                                \
  do {                                                                                      \
    if (kKernelCarriesEstablishedSessions) {                                                \
      GTEST_SKIP() << "the kernel's fast path carries established sessions past netfilter"; \
    }                                                                                       \
  } while (false)
inline constexpr auto kShortTimeout = 2s;
inline constexpr auto kShortCleanup = 1s;

inline const platform::SocketAddress kRelay4 = ipv4("10.77.1.1", 1000);
inline const platform::SocketAddress kRelay6 = ipv6("fd77:1::1", 1000);

// A fresh topology per test, the relay started on demand in its namespace, and
// helpers for clients and the upstream server.
// Sockets that a test holds as the service manager holds them for the relay, made in
// the relay's namespace; closed with the object.
class HeldSockets {
 public:
  explicit HeldSockets(const std::string& ns) : ns_(ns) {}
  ~HeldSockets() {
    for (int fd : held_) {
      ::close(fd);
    }
  }
  HeldSockets(const HeldSockets&) = delete;
  HeldSockets& operator=(const HeldSockets&) = delete;

  int hold(int fd) {
    EXPECT_GE(fd, 0);
    held_.push_back(fd);
    return fd;
  }
  // The socket unit's: port 1000 on every address.
  int listening() {
    InNamespace inside(ns_);
    const int fd = hold(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    const platform::SocketAddress any = ipv6("::", 1000);
    EXPECT_EQ(::bind(fd, any.data(), any.size()), 0);
    return fd;
  }
  // The socket unit's with one socket per worker: count sockets on port 1000 of every
  // address in one SO_REUSEPORT group, steered by nothing but the kernel's own hash
  // until the relay steers them.
  std::vector<int> listeningGroup(int count) {
    InNamespace inside(ns_);
    std::vector<int> group;
    for (int i = 0; i < count; ++i) {
      const int fd = hold(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const int off = 0;
      const int on = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
      const platform::SocketAddress any = ipv6("::", 1000);
      EXPECT_EQ(::bind(fd, any.data(), any.size()), 0);
      group.push_back(fd);
    }
    return group;
  }
  // A session's upstream socket, as an earlier run of the relay opened it.
  int connected(const platform::SocketAddress& to) {
    InNamespace inside(ns_);
    const int fd = hold(::socket(to.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(fd, to.data(), to.size()), 0);
    return fd;
  }

 private:
  std::string ns_;
  std::vector<int> held_;
};

class RelayTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (relay_) {
      const std::string log = relay_->log();
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
      if (expectQuietLog_) {
        EXPECT_EQ(log, "") << "the relay logged unexpectedly";
      }
    }
  }

  // Upstream names resolve to the upstream host's IPv4 address unless told otherwise.
  // stderrPath, if given, takes the relay's standard error instead of its log file.
  void startRelay(const std::string& binary = kShortRelayBinary, const std::string& prefix = "",
                  std::vector<std::string> hosts = {}, const std::string& stderrPath = "") {
    if (hosts.empty()) {
      hosts = {"10.77.2.2 " + kConfiguredHost + " " + kShortHost + " " + kLimitedHost};
    }
    net_.setRelayHosts(hosts);
    relay_ = std::make_unique<RelayProcess>(net_.relay(), binary, prefix, stderrPath);
    relay_->waitUntilListening(net_.relay());
  }

  Peer client4() { return Peer(net_.client(), ipv4("10.77.1.2", 0)); }
  Peer client6() { return Peer(net_.client(), ipv6("fd77:1::2", 0)); }
  // The upstream server's port 1000, for IPv4 and IPv6 alike.
  Peer upstream() { return Peer(net_.upstream(), ipv6("::", 1000)); }

  // A datagram that reached peer, or a test failure.
  static Datagram mustReceive(const Peer& peer, std::chrono::milliseconds wait = 2000ms) {
    auto d = peer.receive(wait);
    if (!d) {
      ADD_FAILURE() << "no datagram arrived";
      return {};
    }
    return *d;
  }

  // Most tests expect the relay to write nothing; those that provoke failures say so.
  void expectLogLines() { expectQuietLog_ = false; }

  Topology net_;
  std::unique_ptr<RelayProcess> relay_;
  bool expectQuietLog_ = true;
};

}  // namespace e2e
