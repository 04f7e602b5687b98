#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/datagram_batch.hpp"
#include "platform/socket_address.hpp"
#include "platform/udp_socket.hpp"

namespace relay {

// A client datagram that waited in a listening socket that the service manager
// passed, from before this run steered their group: the kernel's own hash put it
// there, which need not be the socket, and so the worker, of the client's later
// datagrams. Given to the right worker, it opens no second session for its client.
struct WaitingDatagram {
  std::vector<std::byte> bytes;
  platform::SocketAddress from;
  platform::LocalAddress to;
  std::uint32_t mark = 0;
};

// Takes every datagram waiting in the group's sockets (*group[i] is worker i's) and
// gives each to its client's worker. A worker's list has those moved from other
// sockets first: they came before anything of their clients that waited in its own.
// At most what the sockets' receive buffers held. A failed receive writes its line
// and ends the taking from that socket.
std::vector<std::vector<WaitingDatagram>> takeWaiting(
    const std::vector<platform::UdpSocket*>& group);

}  // namespace relay
