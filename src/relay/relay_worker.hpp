#pragma once

#include <memory>

#include "platform/batch_sender.hpp"
#include "platform/event_loop.hpp"
#include "platform/periodic_timer.hpp"
#include "platform/socket_address.hpp"
#include "platform/udp_socket.hpp"
#include "relay/client_to_server.hpp"
#include "relay/idle_sweeper.hpp"
#include "relay/server_to_client.hpp"
#include "relay/session_table.hpp"
#include "relay/settings.hpp"
#include "relay/source_policy.hpp"

namespace relay {

// One thread's share of the relay: a listening socket of port 1000's group, the
// sessions of the clients that the kernel steers to it, and everything that works on
// them, on one event loop. A client's datagrams and its session's replies are handled
// on this one thread from start to end: no lock, no hand-off between threads.
//
// Per loop round: client datagrams in (ClientToServerLoop), replies read from the
// sessions' sockets (ServerToClientReader), deadlines, then the round's replies out
// through the listening socket in one system call (ReplyBatch::flush). On io_uring,
// the sessions' sockets deliver their replies without a system call each, and a
// batch of client datagrams leaves on all its sessions' sockets in one (sender).
class RelayWorker {
 public:
  // The loop and the ticker are made by start-up, where their failure is fatal.
  // sources: the workers' shared count of sessions per source, where settings limit it.
  RelayWorker(std::unique_ptr<platform::EventLoop> loop, platform::UdpSocket relayConn,
              const platform::SocketAddress& serverAddr, const Settings& settings,
              std::unique_ptr<platform::PeriodicTimer> ticker, SourceCounts* sources = nullptr,
              std::unique_ptr<platform::BatchSender> sender = nullptr,
              SessionStore* store = nullptr, KernelPath* kernel = nullptr);
  // A session that an earlier run left in the store, for a client of this worker.
  platform::Error adoptSession(const platform::SocketAddress& clientAddr,
                               const platform::LocalAddress& sentTo,
                               platform::UdpSocket serverConn) {
    return clientToServer_.adoptSession(clientAddr, sentTo, std::move(serverConn),
                                        platform::BootClock::now());
  }
  // The worker's socket of the listening group.
  platform::UdpSocket& listeningSocket() { return relayConn_; }
  // Client datagrams of this worker's clients that waited in the listening group
  // before it was steered; relayed before the loop runs.
  void relayWaiting(const std::vector<WaitingDatagram>& waiting) {
    clientToServer_.relayWaiting(waiting);
  }
  RelayWorker(const RelayWorker&) = delete;
  RelayWorker& operator=(const RelayWorker&) = delete;

  // Watches the listening socket and the ticker; the error of a failed watch.
  platform::Error start();
  // Runs the loop on the calling thread; returns with the error of a failed wait, or
  // with none once drained.
  platform::Error run();
  void stop() { loop_->stop(); }
  // Any thread, as the process is asked to end (a restart): the worker stops taking
  // datagrams out of its sockets, relays every one that it took, both ways, and puts
  // its newest sessions into the store, so that the next run of the relay finds every
  // session and, in their sockets, every datagram still to relay. Then run() returns.
  void drain() { loop_->drain(); }
  // What the worker has done so far; readable from any thread.
  const WorkerCounters& counters() const { return counters_; }

 private:
  const std::unique_ptr<platform::EventLoop> loop_;
  const std::unique_ptr<platform::BatchSender> sender_;  // io_uring only
  platform::UdpSocket relayConn_;
  WorkerCounters counters_;  // counted by the parts below, each its own
  SessionTable sessions_;
  SourcePolicy sources_;
  ReplyBatch replies_;
  ServerToClientReader reader_;
  ClientToServerLoop clientToServer_;
  IdleSweeper sweeper_;
};

}  // namespace relay
