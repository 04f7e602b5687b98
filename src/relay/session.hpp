#pragma once

#include <cstdint>

#include "platform/clock.hpp"
#include "platform/datagram_batch.hpp"
#include "platform/event_loop.hpp"
#include "platform/socket_address.hpp"
#include "platform/udp_socket.hpp"

namespace relay {

class ServerToClientReader;

// One client's session, owned by its worker's session table. It is also what the
// worker's loop watches for the session: the upstream socket's replies and the
// reader's deadline, both handed to the worker's reader.
struct session final : platform::Watcher {
  session(const platform::SocketAddress& client, const platform::LocalAddress& local,
          platform::UdpSocket&& conn, platform::TimePoint active, ServerToClientReader* reader)
      : clientAddr(client),
        localAddr(local),
        serverConn(std::move(conn)),
        lastActive(active),
        openedAt(active),
        store{false, local, 0},
        reader_(reader) {}

  void onReadable() override;
  void onDeadline() override;
  void onDatagram(std::span<const std::byte> bytes) override;
  void onReceiveFailed() override;
  void onErrorReport() override;

  const platform::SocketAddress clientAddr;  // where replies go; never changes
  // Where the client's latest datagram was sent to: replies leave from it, so that they
  // follow a client that moves to another of the host's addresses (or off one that
  // went away).
  platform::LocalAddress localAddr;
  platform::UdpSocket serverConn;  // connected to the upstream server
  platform::TimePoint lastActive;  // the client's last datagram
  const platform::TimePoint openedAt;
  // serverConn's local port once asked of the kernel (0: not yet), so that it is asked once.
  std::uint16_t ownPort = 0;

  // The session store's bookkeeping of it (SessionStore alone).
  struct StoreRecord {
    bool held = false;  // the store keeps serverConn
    // The local address in the session's record (replies left from it when the session
    // opened), and serverConn's local port, which keys that record.
    platform::LocalAddress local;
    std::uint16_t port = 0;
  } store;
  // The kernel path's bookkeeping of it (the kernel path, and the reader that tells it
  // of replies).
  struct KernelEntry {
    int slot = -1;           // where the kernel carries its datagrams too (-1: nowhere)
    bool replied = false;    // listed by the reader for the kernel this round
    bool replyLost = false;  // a reply's send failed this round
  } kernel;

 private:
  ServerToClientReader* reader_;
};

}  // namespace relay
