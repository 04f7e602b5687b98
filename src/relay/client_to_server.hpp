#pragma once

#include <cstddef>
#include <limits>
#include <vector>

#include "platform/batch_sender.hpp"
#include "platform/datagram_batch.hpp"
#include "platform/event_loop.hpp"
#include "platform/socket_address.hpp"
#include "platform/udp_socket.hpp"
#include "relay/server_to_client.hpp"
#include "relay/session_table.hpp"
#include "relay/settings.hpp"
#include "relay/source_policy.hpp"
#include "relay/waiting_datagrams.hpp"

namespace relay {

// The client-to-server loop of one worker: receives the client datagrams that reach
// its listening socket, finds or opens each client's session, and sends each datagram
// upstream on the session's own socket. Datagrams are handled in the order they
// arrive; a run of datagrams of one client leaves in one system call.
class ClientToServerLoop final : public platform::Watcher {
 public:
  ClientToServerLoop(platform::EventLoop& loop, platform::UdpSocket& relayConn,
                     const platform::SocketAddress& serverAddr, SessionTable& sessions,
                     WorkerCounters& counters, ServerToClientReader& reader, SourcePolicy& sources,
                     unsigned maxSessionsPerSource, platform::BatchSender* sender = nullptr,
                     int descriptorCeiling = std::numeric_limits<int>::max());

  // Receives what the clients have sent, a bounded number of batches a round, so that
  // replies get their turn, and relays each datagram in arrival order.
  void onReadable() override;
  // Relays datagrams that waited in the listening group before this run steered it,
  // as if they had just arrived, in their order; before the loop runs.
  void relayWaiting(const std::vector<WaitingDatagram>& waiting);
  // Takes up a session that an earlier run of the relay left in the service manager's
  // store, as if its client had just sent; the error of a failed watch.
  platform::Error adoptSession(const platform::SocketAddress& clientAddr,
                               const platform::LocalAddress& sentTo, platform::UdpSocket serverConn,
                               platform::TimePoint now);

 private:
  // Relays the datagrams of the batch: sessions found or opened, sent, the kernel told.
  void relayReceived();
  // Finds or opens the session of each datagram of the batch, or null where none.
  void findSessions(platform::TimePoint now);
  // The session of a client seen for the first time, with its reader started; null
  // when it cannot be opened.
  session* openSession(const platform::SocketAddress& clientAddr,
                       const platform::LocalAddress& sentTo, const SessionTable::Key& key,
                       platform::TimePoint now);
  // How many datagrams from slot first on are of first's session.
  std::size_t runLength(std::size_t first) const;
  // Calls each(session, first, n) for every run of one session's datagrams in the
  // batch, in order, past the datagrams that have no session.
  template <typename Each>
  void forEachRun(Each each);
  // Tells the kernel's fast path, if any, of the batch's datagrams that came up.
  void tellKernel();
  // Sends every datagram of the batch upstream, a run of one session's at a time.
  void forwardBatch();
  // The same, the lone datagrams of many sessions in one system call.
  void forwardBatchTogether();
  // Sends what forwardBatchTogether queued, logging each failure.
  void sendQueued();
  // Sends the n datagrams from slot first on on the session's socket, logging each
  // failure; failedWith: the error of the first one's send just made in a batch.
  void sendRun(session& sess, std::size_t first, std::size_t n, int failedWith = 0);

  platform::EventLoop& loop_;
  platform::UdpSocket& relayConn_;
  const platform::SocketAddress serverAddr_;
  SessionTable& sessions_;
  WorkerCounters& counters_;  // the datagrams it relays and loses
  ServerToClientReader& reader_;
  SourcePolicy& sources_;
  const unsigned maxSessionsPerSource_;  // 0: no limit
  platform::BatchSender* const sender_;  // null: one system call per session
  const int descriptorCeiling_;          // no session socket is numbered this or above
  // Receive buffers, BufferSize bytes each: several datagrams per system call.
  platform::DatagramBatch received_;
  std::vector<session*> sessionOf_;  // by slot of received_
  std::vector<bool> lost_;           // by slot of received_: its send failed
  std::vector<std::size_t> queued_;  // slots of received_ queued on sender_, in order
};

}  // namespace relay
