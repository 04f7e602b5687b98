#include "relay/startup.hpp"

#include <algorithm>
#include <memory>
#include <thread>

#include "platform/event_loop.hpp"
#include "platform/process.hpp"
#include "platform/resolver.hpp"
#include "platform/spare_sockets.hpp"
#include "platform/udp_socket.hpp"
#include "relay/client_to_server.hpp"
#include "relay/idle_sweeper.hpp"
#include "relay/session_table.hpp"

namespace relay {

namespace {
constexpr std::size_t kSpareSockets = 32;
}

void runRelay(const Settings& settings) {
  platform::raiseOpenFileLimit();
  platform::Error err;

  std::string relayAddrText = ":";
  relayAddrText += std::to_string(RelayPort);
  const platform::HostPort relayAddr = platform::splitHostPort(relayAddrText, err);
  if (err) {
    platform::fatal("Resolve relay addr error: %v", err.text());
  }
  // runRelay never returns: what it makes here lives as long as the process.
  platform::UdpSocket relayConn = platform::UdpSocket::listenAll(relayAddr.port, err);
  if (err) {
    platform::fatal("Listen relay UDP error: %v", err.text());
  }

  const std::string upstream = settings.upstreamHost + ":" + std::to_string(UpstreamPort);
  const platform::HostPort upstreamEndpoint = platform::splitHostPort(upstream, err);
  platform::SocketAddress serverAddr;
  if (!err) {
    serverAddr = platform::resolveUdp(upstreamEndpoint, err);
  }
  if (err) {
    platform::fatal("Resolve server addr error: %v", err.text());
  }

  SessionTable sessions(settings.Timeout);
  // The timer is made here, before any client can use up the descriptors.
  auto ticker = std::make_unique<platform::PeriodicTimer>(settings.CleanupIntvl);
  std::thread(cleanupIdleSessions, std::ref(sessions), std::move(ticker)).detach();

  // Sockets for new sessions, made ahead by the reader loops after their rounds.
  platform::SpareSockets spares(serverAddr.family(), kSpareSockets);

  // The readers: one event loop per core but the one the main loop keeps busy, and
  // at least one, so that replies never wait for the client direction.
  const unsigned cores = std::thread::hardware_concurrency();
  platform::EventLoopGroup readers(cores > 2 ? cores - 1 : 1, [&spares] { spares.refill(); });
  spares.refill();  // after everything else that start-up opens

  ClientToServerLoop loop(relayConn, serverAddr, sessions, readers, settings.Timeout, spares);
  loop.run();
}

}  // namespace relay
