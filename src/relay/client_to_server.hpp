#pragma once

#include <cstddef>

#include "platform/datagram_batch.hpp"
#include "platform/event_loop.hpp"
#include "platform/socket_address.hpp"
#include "platform/spare_sockets.hpp"
#include "platform/udp_socket.hpp"
#include "relay/session_table.hpp"
#include "relay/settings.hpp"

namespace relay {

// The main loop: receives every client datagram on the listening socket, finds or
// opens the client's session, and sends the datagram upstream on the session's own
// socket. Datagrams are handled one at a time, in the order they arrive.
class ClientToServerLoop {
 public:
  ClientToServerLoop(platform::UdpSocket& relayConn, const platform::SocketAddress& serverAddr,
                     SessionTable& sessions, platform::EventLoopGroup& readers,
                     platform::Duration timeout, platform::SpareSockets& spares);

  [[noreturn]] void run();
  // Receives what the clients have sent (waiting for the first datagram) and relays
  // each datagram in arrival order.
  void relayReceived();

 private:
  // The session of a client seen for the first time, with its reader started; null
  // when its upstream socket cannot be opened.
  std::shared_ptr<session> openSession(const platform::SocketAddress& clientAddr,
                                       std::string_view key);
  void relayDatagram(const std::byte* data, std::size_t n,
                     const platform::SocketAddress& clientAddr);

  platform::UdpSocket& relayConn_;
  const platform::SocketAddress& serverAddr_;
  SessionTable& sessions_;
  platform::EventLoopGroup& readers_;
  const platform::Duration timeout_;
  platform::SpareSockets& spares_;
  // Receive buffers, BufferSize bytes each: several datagrams per system call.
  platform::DatagramBatch received_;
};

}  // namespace relay
