#pragma once

#include "platform/clock.hpp"
#include "platform/socket_address.hpp"
#include "platform/udp_socket.hpp"

namespace relay {

// One client's session. Shared by the table, the session's reader and the main loop
// while it handles one datagram; it lives until the last of them lets go.
struct session {
  session(const platform::SocketAddress& client, platform::UdpSocket&& conn,
          platform::TimePoint active)
      : clientAddr(client), serverConn(std::move(conn)), lastActive(active) {}

  const platform::SocketAddress clientAddr;  // where replies go; never changes
  platform::UdpSocket serverConn;            // connected to the upstream server
  platform::TimePoint lastActive;            // last client datagram; guarded by the table's lock
};

}  // namespace relay
